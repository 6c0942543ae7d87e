// A message from a page, as the window shell's router receives it: the first byte picks
// who sent it (the host's page, another origin, another window, an opaque origin), the rest
// is the message text. The router is set up as the program sets it up (compiled-in
// permission set, facilities, window and app operations) over a backend whose window and
// effects only record, and a command bridge that answers from a worker thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/manifest.h"
#include "shell/address_check.h"
#include "shell/facilities.h"
#include "shell/router.h"

namespace {

using namespace kestrava;
using namespace kestrava::shell;
using nlohmann::json;

constexpr const char* kOrigin = "kestrava://localhost";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "router_message: %s\n", what.c_str());
  std::abort();
}

class RecordingWindow final : public Window {
 public:
  std::string label() const override { return "main"; }
  Size inner_size() const override { return {920, 620}; }
  Size outer_size() const override { return {920, 650}; }
  double scale_factor() const override { return 1.25; }
  std::string title() const override { return "Kestrava"; }
  bool is_visible() const override { return visible_; }
  bool is_maximized() const override { return maximized_; }
  bool is_resizable() const override { return true; }
  bool hide() override {
    visible_ = false;
    return true;
  }
  void show() override { visible_ = true; }
  void toggle_maximize() override { maximized_ = !maximized_; }

 private:
  bool visible_ = true;
  bool maximized_ = false;
};

// Tasks posted from any thread run when the fuzzer's loop (the "main thread") asks.
class RecordingBackend final : public Backend {
 public:
  void add_init_script(const std::string&) override {}
  void serve(RequestHandler) override {}
  void on_message(MessageHandler) override {}
  void on_close_request(CloseHandler) override {}
  std::string post_message_expression() const override { return "undefined"; }
  std::string host_origin() const override { return kOrigin; }
  Status init() override { return Status::OK(); }
  int run(std::function<void()>) override { return 0; }
  Status create_window(const WindowSpec&) override { return Status::OK(); }
  Window* window(const std::string& label) override { return label == "main" ? &window_ : nullptr; }
  std::vector<std::string> window_labels() const override { return {"main"}; }
  void show_message_box(const std::string&, const std::string&) override { ++effects; }
  Status open_external(const std::string& address) override {
    if (!address_allowed(address)) fail("opened a refused address: " + address);
    ++effects;
    return Status::OK();
  }
  void post(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
  }

  // Runs posted tasks until `done` holds; a message that is never settled is a hang.
  void run_until(const std::function<bool()>& done) {
    while (!done()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!posted_.wait_for(lock, std::chrono::seconds(20), [this] { return !tasks_.empty(); }))
        fail("a message was never settled");
      lock.unlock();
      run_pending();
    }
  }

  void run_pending() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  int effects = 0;  // message boxes shown, addresses opened

 private:
  RecordingWindow window_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

// Answers every command at once, on the router's own thread (not the main thread), as the
// host's pool answers on its workers.
class RecordingCommands final : public CommandBridge {
 public:
  void invoke(const std::string& command, const nlohmann::json& args, Responder respond) override {
    ++calls;
    if (!args.is_object()) fail("command " + command + " reached the host with arguments " + args.dump());
    respond(StatusReply{false, false});
  }
  std::atomic<int> calls{0};
};

struct Shell {
  Shell() {
    Result<Manifest> made = materialise_manifest();
    if (!made.ok()) fail(made.message());
    manifest = std::move(made).value();
    const AppInfo info{manifest.identity.product_name, manifest.identity.version,
                       manifest.identity.identifier};
    for (const Facility& facility : {external_open_facility(), dialog_facility()})
      facility.install(operations, backend, info);
    add_app_operations(operations, info);
    add_window_operations(operations, backend);
    router = std::make_unique<Router>(backend, manifest.permissions, operations, commands);
  }

  Manifest manifest;
  RecordingBackend backend;
  RecordingCommands commands;
  Operations operations;
  std::unique_ptr<Router> router;
};

void check_envelope(const std::string& envelope) {
  const json e = json::parse(envelope, nullptr, false);
  if (!e.is_object() || !e.contains("ok") || !e["ok"].is_boolean())
    fail("settled with no envelope: " + envelope);
  if (e["ok"].get<bool>() ? !e.contains("value") : !(e.contains("error") && e["error"].is_string()))
    fail("envelope without its value or error: " + envelope);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Shell* shell = new Shell();
  if (size == 0) return -1;
  static const Caller kCallers[] = {
      {"main", kOrigin}, {"main", "https://example.com"}, {"second", kOrigin}, {"main", "null"}};
  const Caller& caller = kCallers[data[0] % 4];
  const std::string message(reinterpret_cast<const char*>(data + 1), size - 1);

  const int calls_before = shell->commands.calls;
  const int effects_before = shell->backend.effects;
  int settled = 0;
  std::string envelope;
  shell->router->handle(caller, message, [&](const std::string& e) {
    ++settled;
    envelope = e;
  });
  shell->backend.run_until([&] { return settled > 0; });
  // Anything else already posted would settle a second time.
  shell->backend.run_pending();
  if (settled != 1) fail("settled " + std::to_string(settled) + " times");
  check_envelope(envelope);

  if (&caller != &kCallers[0] && (shell->commands.calls != calls_before ||
                                  shell->backend.effects != effects_before)) {
    fail("a message from " + caller.window_label + " " + caller.origin + " had an effect");
  }
  return 0;
}
