// The GTK 3 + WebKitGTK 4.1 backend of the window shell. The host's origin is the custom
// scheme "kestrava" ("kestrava://localhost"), CORS-enabled and not secure, so the page can
// reach http services like any http origin.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/backend.h"

namespace kestrava::shell {

class GtkShellWindow;

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Status init() override;
  int run(std::function<void()> ready) override;
  void quit(int exit_status) override;
  void post(std::function<void()> task) override;

  Status create_window(const WindowSpec& window_spec) override;
  void send_event(const std::string& window_label, const std::string& event_json) override;

  void show_message_box(const std::string& title, const std::string& text,
                        std::function<void()> closed) override;
  Status open_external(const std::string& address) override;

  // For in-process tooling of the test build.
  GtkWindow* gtk_window(const std::string& label) const;
  WebKitWebView* web_view(const std::string& label) const;
  // Loads `url` into the window as the host's own load, which may leave the host's origin.
  void load(const std::string& label, const std::string& url);

 private:
  // The windows' signal handlers reach the backend through these.
  friend class GtkShellWindow;

  void answer_scheme_request(WebKitURISchemeRequest* request);
  void receive_message(const GtkShellWindow& window, JSCValue* message,
                       WebKitScriptMessageReply* reply);
  WebKitUserContentManager* content_manager_for_window();
  // True when `uri` is an address of the host's own origin.
  bool own_address(const char* uri) const;

  WebKitWebContext* context_ = nullptr;
  int exit_status_ = 0;
};

}  // namespace kestrava::shell
