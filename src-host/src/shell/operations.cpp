#include "shell/operations.h"

namespace kestrava::shell {
namespace {

nlohmann::json size_json(Size size) { return {{"width", size.width}, {"height", size.height}}; }

// Wraps an operation on the caller's own window.
Operation on_window(WindowHost& windows, std::function<nlohmann::json(Window&)> body) {
  return [&windows, body = std::move(body)](const Caller& caller, const nlohmann::json&) {
    Window* window = windows.window(caller.window_label);
    if (window == nullptr) {
      return Result<nlohmann::json>(
          Status::Error("window \"" + caller.window_label + "\" not found"));
    }
    return Result<nlohmann::json>(body(*window));
  };
}

}  // namespace

void add_window_operations(Operations& operations, WindowHost& windows) {
  operations.add("window:all-labels", [&windows](const Caller&, const nlohmann::json&) {
    return Result<nlohmann::json>(windows.window_labels());
  });
  operations.add("window:inner-size",
                 on_window(windows, [](Window& w) { return size_json(w.inner_size()); }));
  operations.add("window:outer-size",
                 on_window(windows, [](Window& w) { return size_json(w.outer_size()); }));
  operations.add("window:scale-factor",
                 on_window(windows, [](Window& w) { return nlohmann::json(w.scale_factor()); }));
  operations.add("window:title",
                 on_window(windows, [](Window& w) { return nlohmann::json(w.title()); }));
  operations.add("window:is-visible",
                 on_window(windows, [](Window& w) { return nlohmann::json(w.is_visible()); }));
  operations.add("window:is-maximized",
                 on_window(windows, [](Window& w) { return nlohmann::json(w.is_maximized()); }));
  operations.add("window:is-resizable",
                 on_window(windows, [](Window& w) { return nlohmann::json(w.is_resizable()); }));
  operations.add("window:internal-toggle-maximize", on_window(windows, [](Window& w) {
                   w.toggle_maximize();
                   return nlohmann::json(nullptr);
                 }));
  operations.add("window:show", on_window(windows, [](Window& w) {
                   w.show();
                   return nlohmann::json(nullptr);
                 }));
  operations.add("window:hide", on_window(windows, [](Window& w) {
                   w.hide();
                   return nlohmann::json(nullptr);
                 }));
}

void add_app_operations(Operations& operations, const AppInfo& info) {
  auto constant = [](std::string text) {
    return [text = std::move(text)](const Caller&, const nlohmann::json&) {
      return Result<nlohmann::json>(text);
    };
  };
  operations.add("app:name", constant(info.name));
  operations.add("app:version", constant(info.version));
  operations.add("app:identifier", constant(info.identifier));
}

}  // namespace kestrava::shell
