// The Windows backend of the window shell: Win32 windows holding Microsoft Edge WebView2
// controls. The host's origin is "http://kestrava.localhost": every request to it is
// answered from the request handler through WebResourceRequested, never from the network;
// the page reaches the host through chrome.webview's message channel.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "shell/backend.h"
#include "shell/webview2/callback.h"
#include "shell/webview2/loader.h"

namespace kestrava::shell {

class WebView2Window;

class WebView2Backend final : public Backend {
 public:
  WebView2Backend();
  ~WebView2Backend() override;

  void add_init_script(const std::string& source) override;
  void serve(RequestHandler handler) override;
  void on_message(MessageHandler handler) override;
  void on_close_request(CloseHandler handler) override;
  std::string post_message_expression() const override;
  std::string host_origin() const override;

  Status init() override;
  int run(std::function<void()> ready) override;

  Status create_window(const WindowSpec& window_spec) override;
  Window* window(const std::string& label) override;
  std::vector<std::string> window_labels() const override;
  void show_message_box(const std::string& title, const std::string& text) override;
  Status open_external(const std::string& address) override;
  void post(std::function<void()> task) override;

 private:
  // The windows' event handlers reach the backend through these.
  friend class WebView2Window;

  Status prepare_environment(const WindowSpec& window_spec);
  void receive_message(WebView2Window& window, ICoreWebView2WebMessageReceivedEventArgs* args);
  void answer_request(ICoreWebView2WebResourceRequestedEventArgs* args);
  void navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  void new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args);
  bool close_requested(WebView2Window& window);
  // A document that is not the host's own is not shown in the window: an http or https
  // address that passes the address check goes to the system's browser instead.
  void leave_for(const std::string& address);

  std::vector<std::string> scripts_;
  RequestHandler request_handler_;
  MessageHandler message_handler_;
  CloseHandler close_handler_;
  HWND task_window_ = nullptr;
  std::optional<WebView2Runtime> runtime_;
  ComPtr<ICoreWebView2Environment> environment_;
  std::map<std::string, std::unique_ptr<WebView2Window>> windows_;
};

}  // namespace kestrava::shell
