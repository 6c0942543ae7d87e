// The GTK 3 + WebKitGTK 4.1 backend of the window shell. The host's origin is the custom
// scheme "kestrava" ("kestrava://localhost"), CORS-enabled and not secure, so the page can
// reach http services like any http origin. One copy runs per user session: a GtkApplication
// named by the program's identifier on the session bus; without a session bus, a lock and a
// socket in the user's runtime folder.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>

#include "shell/backend.h"

namespace kestrava::shell {

class GtkShellStatusIcon;
class GtkShellWindow;

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Status init() override;
  bool hand_over_to_running_copy(LaunchWish wish) override;
  int run(std::function<void()> ready) override;
  void quit(int exit_status) override;
  void post(std::function<void()> task) override;

  Status create_window(const WindowSpec& window_spec) override;
  Window* window(const std::string& label) override;
  std::vector<std::string> window_labels() const override;
  void send_event(const std::string& window_label, const std::string& event_json) override;

  void show_message_box(const std::string& title, const std::string& text) override;
  Status open_external(const std::string& address) override;
  Status add_status_icon(const StatusIconSetup& setup) override;
  void show_status(const StatusLine& line) override;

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
  bool hand_over_without_bus(LaunchWish wish);
  void show_windows();  // shown, restored and raised
  // What a later launch handed over: its windows shown, or a quit request.
  void take_wish(LaunchWish wish);
  struct WishRead;
  static gboolean read_wish(GSocketService* service, GSocketConnection* connection, GObject* source,
                            gpointer self);
  // True when `uri` is an address of the host's own origin.
  bool own_address(const char* uri) const;
  // Where a navigation away from the page goes instead: the system's browser, or nowhere.
  void leave_for(const char* uri);

  // Holds the program's name on the session bus while this copy runs.
  GtkApplication* application_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkShellWindow>> windows_;
  std::unique_ptr<GtkShellStatusIcon> status_icon_;
  int exit_status_ = 0;
};

}  // namespace kestrava::shell
