// One top-level Win32 window whose client area is filled by one WebView2 control.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/backend.h"
#include "shell/webview2/callback.h"

namespace kestrava::shell {

class WebView2Backend;

class WebView2Window final : public Window {
 public:
  WebView2Window(WebView2Backend& backend, const WindowSpec& window_spec);
  ~WebView2Window() override;
  WebView2Window(const WebView2Window&) = delete;
  WebView2Window& operator=(const WebView2Window&) = delete;

  // Registers the windows' class, once before the first window.
  static Status register_class();
  // Creates and shows the window, sized for the DPI of the monitor it lands on.
  Status create();
  // Takes the control created for this window: settings, handlers, the filter for the
  // host's origin and the scripts; navigates once every script is registered.
  Status attach(ComPtr<ICoreWebView2Controller> controller, const std::vector<std::string>& scripts,
                const std::string& host_origin);

  std::string label() const override { return spec_.label; }
  Size inner_size() const override;
  Size outer_size() const override;
  double scale_factor() const override;
  std::string title() const override;
  bool is_visible() const override;
  bool is_maximized() const override;
  bool is_resizable() const override;
  bool hide() override;
  // Shown, restored when minimised, and brought to the foreground.
  void show() override;
  void toggle_maximize() override;

  HWND hwnd() const { return hwnd_; }
  ICoreWebView2* web_view() const { return web_view_.Get(); }
  // The identity the host gave the document now shown; empty before it has asked for one.
  const std::string& document() const { return document_; }
  void set_document(std::string document) { document_ = std::move(document); }

 private:
  // The window class's procedure.
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  DWORD style() const;
  UINT dpi() const;
  // The outer size of a client area of `logical` pixels at the window's DPI.
  SIZE outer_for(Size logical) const;
  void fit_control();
  Status add_handlers();

  WebView2Backend& backend_;
  WindowSpec spec_;
  HWND hwnd_ = nullptr;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> web_view_;
  std::string document_;
};

// Runs the thread's message loop until `done` holds; false when the loop was told to quit
// first (the quit is passed on to the outer loop).
bool pump_until(const std::function<bool()>& done);

}  // namespace kestrava::shell
