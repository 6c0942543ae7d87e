// The window shell's one narrow interface: a window with a web view, scripts injected
// into every page load, the serving of the host's own origin, the message channel from
// page script to native code, main-thread posting and the close hook. One backend per
// platform implements it (gtk/ on Linux); everything above it is portable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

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
  bool decorations = true;  // the system's frame and title bar
  std::vector<std::uint8_t> icon_rgba;  // square, `icon_side` pixels, 4 bytes each
  int icon_side = 0;
  bool developer_tools = false;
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

class Backend {
 public:
  virtual ~Backend() = default;

  // Set-up, before run(). Scripts run before any page script, in the order added, in the
  // host's own pages only.
  virtual void add_init_script(const std::string& source) = 0;
  virtual void serve(RequestHandler handler) = 0;
  virtual void on_message(MessageHandler handler) = 0;
  virtual void on_close_request(CloseHandler handler) = 0;

  // The page-side expression of a function that posts one message object to the host and
  // returns a promise of the reply envelope.
  virtual std::string post_message_expression() const = 0;
  // The host's own origin, e.g. "kestrava://localhost".
  virtual std::string host_origin() const = 0;

  // Prepares the platform's toolkit.
  virtual Status init() = 0;
  // Runs the event loop on the calling (main) thread; `ready` runs once the loop runs.
  virtual int run(std::function<void()> ready) = 0;

  // Main thread, after init().
  virtual Status create_window(const WindowSpec& window_spec) = 0;
  virtual Window* window(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual void show_message_box(const std::string& title, const std::string& text) = 0;
  virtual Status open_external(const std::string& address) = 0;

  // Any thread: runs `task` on the main thread.
  virtual void post(std::function<void()> task) = 0;
};

// This platform's backend.
std::unique_ptr<Backend> make_backend();

}  // namespace kestrava::shell
