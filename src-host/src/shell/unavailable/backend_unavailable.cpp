// The window shell of a build that has no web view backend (the Windows cross build of
// this tree carries no WebView2 layer): the set-up runs up to the window, which cannot be
// created.
#include "shell/backend.h"

namespace kestrava::shell {
namespace {

class UnavailableBackend final : public Backend {
 public:
  void add_init_script(const std::string&) override {}
  void serve(RequestHandler) override {}
  void on_message(MessageHandler) override {}
  void on_close_request(CloseHandler) override {}
  std::string post_message_expression() const override { return "() => Promise.reject()"; }
  std::string host_origin() const override { return "http://kestrava.localhost"; }
  Status init() override { return Status::OK(); }
  int run(std::function<void()> ready) override {
    ready();
    return 0;
  }
  Status create_window(const WindowSpec&) override {
    return Status::Error("this build has no WebView2 window shell");
  }
  Window* window(const std::string&) override { return nullptr; }
  std::vector<std::string> window_labels() const override { return {}; }
  void show_message_box(const std::string&, const std::string&) override {}
  Status open_external(const std::string&) override {
    return Status::Error("this build has no window shell");
  }
  void post(std::function<void()> task) override { task(); }
};

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<UnavailableBackend>(); }

}  // namespace kestrava::shell
