// The window shell's narrow interface to the platform: a window with a web view, scripts
// injected into every page load, the serving of the host's own origin, the message channel
// from page script to native code, main-thread posting and the close hook. One backend per
// platform implements it: gtk/ (GTK 3 + WebKitGTK 4.1) on Linux, webview2/ (Win32 +
// WebView2) on Windows; everything above it is portable.
//
// The interface is split by job: the event loop and its threading (EventLoop), the
// windows (WindowHost), and what the desktop offers besides them: the message box, external
// open and the status icon (DesktopServices). What is alike on every platform is kept by
// Backend itself: the registrations made before run(), the host's origin and the page's
// posting function, the windows by label, the single copy, the status icon, and what is done
// with a page whose process keeps failing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "shell/launch_wish.h"
#include "shell/reload_limit.h"
#include "shell/single_copy.h"
#include "shell/status_icon.h"

namespace kestrava::shell {

struct Size {
  int width = 0;
  int height = 0;
};

// What the backend needs to create one window.
struct WindowSpec {
  std::string label;
  std::string page;  // path below the host's origin, e.g. "index.html"
  std::string title;
  Size inner_size;
  Size min_inner_size;
  bool resizable = true;
  bool decorations = true;              // the system's frame and title bar
  std::vector<std::uint8_t> icon_rgba;  // square, `icon_side` pixels, 4 bytes each
  int icon_side = 0;
  bool developer_tools = false;
  // False: the window is made but not shown until something shows it (Window::show).
  bool shown = true;
  std::string identifier;  // names the per-user folder where the web view keeps its storage
};

// The answer to one request for the host's origin.
struct Response {
  int status = 200;
  std::string media_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using RequestHandler = std::function<Response(const std::string& path)>;

// Who sent a message: the label of the window and the origin of the document that the
// backend itself saw in that web view. Never taken from the message.
struct Caller {
  std::string window_label;
  std::string origin;
};

// Settles the page's pending promise with a JSON envelope; main thread only, exactly once.
using Settle = std::function<void(const std::string& envelope_json)>;
using MessageHandler =
    std::function<void(const Caller& caller, std::string message_json, Settle settle)>;

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Size inner_size() const = 0;
  virtual Size outer_size() const = 0;
  virtual double scale_factor() const = 0;
  virtual std::string title() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_resizable() const = 0;
  virtual bool hide() = 0;  // false when the window could not be hidden
  virtual void show() = 0;
  virtual void toggle_maximize() = 0;
};

// Returns true to cancel the close.
using CloseHandler = std::function<bool(Window& window)>;

// The event loop on the main thread, and the way other threads reach it.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Prepares the platform's toolkit, before anything else.
  virtual Status init() = 0;
  // First of all: true when a copy of the program already runs in this user session and has
  // been handed `wish`; this process then ends with status 0 without starting anything. In
  // the running copy a kQuit arrives as a quit request (Backend::on_quit_request) and a
  // kShow shows, restores and raises its windows. The copy that answers false is the one
  // later launches hand over to. A platform that keeps no single copy answers false every
  // time.
  virtual bool hand_over_to_running_copy(LaunchWish wish) {
    (void)wish;
    return false;
  }
  // Runs the event loop on the calling (main) thread; `ready` runs once the loop runs.
  // Returns the status given to quit().
  virtual int run(std::function<void()> ready) = 0;
  // Main thread: run() returns `exit_status` soon, once the task at hand is done.
  virtual void quit(int exit_status) = 0;
  // Any thread: runs `task` on the main thread; always queued, never run on the caller.
  virtual void post(std::function<void()> task) = 0;
};

// The windows; main thread, after init().
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual Status create_window(const WindowSpec& window_spec) = 0;
  virtual Window* window(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Hands one host event, a JSON object's text, to the page shown in the window: the bridge
  // script dispatches it (page_scripts.h: host_event_script). Nothing when there is no such
  // window or no page of the host's own in it.
  virtual void send_event(const std::string& window_label, const std::string& event_json) = 0;
};

// What the desktop offers besides the windows; main thread, after init().
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // Does not wait for the user. `closed`, unless empty, runs on the main thread once the user
  // has closed the box.
  virtual void show_message_box(const std::string& title, const std::string& text,
                                std::function<void()> closed) = 0;
  // Hands the address to the system's browser or handler.
  virtual Status open_external(const std::string& address) = 0;
  // Adds the status icon: a click on it and the show entry show, restore and raise the
  // windows; the quit entry is a quit request. A platform or desktop without one does
  // nothing; then a later launch is the way back to a hidden window.
  virtual Status add_status_icon(const StatusIconSetup& setup) {
    (void)setup;
    return Status::OK();
  }
  // The icon's state line, and its look while connected; nothing without an icon.
  virtual void show_status(const StatusLine& line) { (void)line; }
};

// One platform's backend: the jobs above, and the set-up every platform keeps alike.
class Backend : public EventLoop, public WindowHost, public DesktopServices {
 public:
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Set-up, before run(). Scripts run before any page script, in the order added, in the
  // host's own pages only.
  void add_init_script(std::string source) { init_scripts_.push_back(std::move(source)); }
  void serve(RequestHandler handler) { request_handler_ = std::move(handler); }
  void on_message(MessageHandler handler) { message_handler_ = std::move(handler); }
  void on_close_request(CloseHandler handler) { close_handler_ = std::move(handler); }
  // Runs on the main thread whenever the platform asks the program to end: a later launch's
  // kQuit, the status icon's quit entry, the end of the user's session, a termination signal
  // or a page that keeps failing. Without one, a quit request ends the loop with status 0.
  void on_quit_request(std::function<void()> handler) { quit_handler_ = std::move(handler); }

  // The host's own origin, e.g. "kestrava://localhost".
  const std::string& host_origin() const { return host_origin_; }
  // The page-side expression of a function that posts one message (JSON text) to the host
  // and returns a promise of the reply envelope.
  const std::string& post_message_expression() const { return post_message_expression_; }

  // The single copy of the platform (single_copy.h); a later launch's wish is taken as
  // take_wish() takes it.
  bool hand_over_to_running_copy(LaunchWish wish) override;

  Window* window(const std::string& label) final;
  std::vector<std::string> window_labels() const final;

  // The platform's status icon (status_icon.h): its click and show entry show the windows
  // (show_windows), its quit entry is a quit request.
  Status add_status_icon(const StatusIconSetup& setup) override;
  void show_status(const StatusLine& line) override;

 protected:
  Backend(std::string host_origin, std::string post_message_expression)
      : host_origin_(std::move(host_origin)),
        post_message_expression_(std::move(post_message_expression)) {}

  // For the platform's code: what was registered, each with its answer when nothing was.
  const std::vector<std::string>& init_scripts() const { return init_scripts_; }
  // The answer to a request for `path` below the host's origin.
  Response answer_request(const std::string& path) const;
  // Hands a message from a page on; `settle` is called exactly once, on the main thread.
  void deliver_message(const Caller& caller, std::string message_json, Settle settle) const;
  // True to cancel the close.
  bool close_requested(Window& window) const;
  // Main thread: the platform asks the program to end.
  void quit_requested();
  // Main thread: what a later launch handed over: the windows shown, or a quit request.
  void take_wish(LaunchWish wish);

  // The windows, kept under their labels. An error when `label` is taken.
  Status label_free(const std::string& label) const;
  // Keeps `window` under its label, which must be free; returns it.
  template <class PlatformWindow>
  PlatformWindow& keep_window(std::unique_ptr<PlatformWindow> window) {
    PlatformWindow& kept = *window;
    windows_[kept.label()] = std::move(window);
    return kept;
  }
  void forget_window(const std::string& label) { windows_.erase(label); }
  // Every window goes, before the platform's own resources do.
  void close_windows() { windows_.clear(); }
  // The window labelled `label` as the platform made it; null when there is none. A backend
  // keeps windows of its own type only.
  template <class PlatformWindow>
  PlatformWindow* window_as(const std::string& label) const {
    const auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : static_cast<PlatformWindow*>(found->second.get());
  }
  // The first window in label order; null when there is none.
  template <class PlatformWindow>
  PlatformWindow* first_window() const {
    return windows_.empty() ? nullptr
                            : static_cast<PlatformWindow*>(windows_.begin()->second.get());
  }
  // Shows, restores and raises every window.
  void show_windows();

  // A navigation of a window away from the host's page, refused: an http or https address
  // that passes the address check goes to the system's browser instead, anything else
  // nowhere. A failure to open is the browser's business; the window stays as it is.
  void leave_for(const std::string& address);

  // Main thread: the process behind the page in `window` ended or stopped answering. The
  // page is loaded again through `reload` (false when it could not be), at most 3 times in
  // any minute for the window. Past that, or when it cannot be, the user is told in a
  // message box that the window's page keeps failing, and once the box is closed the program
  // quits as when asked to (quit_requested). Later failures are not answered.
  void page_process_failed(Window& window, const std::function<bool()>& reload);

 private:
  const std::string host_origin_;
  const std::string post_message_expression_;
  std::vector<std::string> init_scripts_;
  RequestHandler request_handler_;
  MessageHandler message_handler_;
  CloseHandler close_handler_;
  std::function<void()> quit_handler_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::map<std::string, ReloadLimit> page_reloads_;  // by window label
  bool page_given_up_ = false;
  SingleCopy single_copy_;
  std::unique_ptr<StatusIcon> status_icon_;
};

// The answer to a request that the host does not serve.
Response not_found();

// This platform's backend.
std::unique_ptr<Backend> make_backend();

}  // namespace kestrava::shell
