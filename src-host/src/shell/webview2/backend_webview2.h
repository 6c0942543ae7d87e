// The Windows backend of the window shell: Win32 windows holding Microsoft Edge WebView2
// controls. The host's origin is "http://kestrava.localhost": every request to it is
// answered from the request handler through WebResourceRequested, never from the network;
// the page reaches the host through chrome.webview's message channel.
#pragma once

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

  Status init() override;
  int run(std::function<void()> ready) override;
  void quit(int exit_status) override;
  void post(std::function<void()> task) override;

  Status create_window(const WindowSpec& window_spec) override;
  void send_event(const std::string& window_label, const std::string& event_json) override;

  void show_message_box(const std::string& title, const std::string& text,
                        std::function<void()> closed) override;
  Status open_external(const std::string& address) override;

 private:
  // The windows' event handlers reach the backend through these.
  friend class WebView2Window;

  Status prepare_environment(const WindowSpec& window_spec);
  Status open_window(const WindowSpec& window_spec);
  // Shows a failure that ends the process, and waits until the user has closed it.
  static void show_failure(const std::string& title, const std::string& text);
  void receive_message(WebView2Window& window, ICoreWebView2WebMessageReceivedEventArgs* args);
  void answer_resource_request(ICoreWebView2WebResourceRequestedEventArgs* args);
  void navigation_starting(WebView2Window& window, ICoreWebView2NavigationStartingEventArgs* args);
  void new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args);
  void process_failed(WebView2Window& window, ICoreWebView2ProcessFailedEventArgs* args);
  // Shows a failure of the running window, then ends the process with a failure status.
  [[noreturn]] static void end_after_failure(const std::string& title, const std::string& text);
  // The user's session is ending (`ended`: it ends now): the program quits as when asked to.
  void session_ending(bool ended);

  HWND task_window_ = nullptr;
  std::optional<WebView2Runtime> runtime_;
  ComPtr<ICoreWebView2Environment> environment_;
  // Set by quit(): run() returns it once the task at hand is done.
  std::optional<int> exit_status_;
};

}  // namespace kestrava::shell
