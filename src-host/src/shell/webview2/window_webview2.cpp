#include "shell/webview2/window_webview2.h"

#include <memory>
#include <utility>

#include "platform/system_error.h"
#include "platform/win_text.h"
#include "shell/webview2/backend_webview2.h"
#include "shell/webview2/window_class_win.h"

namespace kestrava::shell {
namespace {

constexpr wchar_t kWindowClass[] = L"KestravaWindow";
constexpr UINT kDefaultDpi = 96;

std::string hresult_text(HRESULT result) {
  return platform::system_error_text(static_cast<int>(result));
}

int to_logical(int physical, UINT dpi) { return MulDiv(physical, kDefaultDpi, dpi); }
int to_physical(int logical, UINT dpi) { return MulDiv(logical, dpi, kDefaultDpi); }

// The script runs in the host's own top-level document only: other documents get neither
// the bridge nor the dialog and link replacements.
std::wstring own_page_only(const std::string& source, const std::string& host_origin) {
  return platform::widen("if (window === window.top && window.location.origin === '" + host_origin +
                         "') {\n" + source + "\n}\n");
}

}  // namespace

bool pump_until(const std::function<bool()>& done) {
  while (!done()) {
    MSG message;
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) PostQuitMessage(static_cast<int>(message.wParam));
      return false;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return true;
}

WebView2Window::WebView2Window(WebView2Backend& backend, const WindowSpec& window_spec)
    : backend_(backend), spec_(window_spec) {}

Status WebView2Window::register_class() {
  return register_window_class(kWindowClass, &WebView2Window::window_proc, WindowLook::kFramed);
}

WebView2Window::~WebView2Window() {
  if (controller_) controller_->Close();
  if (hwnd_ != nullptr) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

DWORD WebView2Window::style() const {
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!spec_.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  return style;
}

UINT WebView2Window::dpi() const {
  const UINT dpi = hwnd_ != nullptr ? GetDpiForWindow(hwnd_) : 0;
  return dpi != 0 ? dpi : kDefaultDpi;
}

SIZE WebView2Window::outer_for(Size logical) const {
  const UINT window_dpi = dpi();
  RECT rect{0, 0, to_physical(logical.width, window_dpi), to_physical(logical.height, window_dpi)};
  AdjustWindowRectExForDpi(&rect, style(), FALSE, 0, window_dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

Status WebView2Window::create() {
  // Created hidden at the place and on the monitor Windows chooses, then sized for that
  // monitor's DPI and shown.
  hwnd_ = CreateWindowExW(0, kWindowClass, platform::widen(spec_.title).c_str(), style(),
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                          nullptr, GetModuleHandleW(nullptr), this);
  if (hwnd_ == nullptr) return Status::Error(platform::last_system_error_text());
  // The icons drawn at this monitor's scale, where the class has the system's default sizes.
  const UINT window_dpi = dpi();
  for (const auto& [which, metric] :
       {std::pair{ICON_SMALL, SM_CXSMICON}, std::pair{ICON_BIG, SM_CXICON}}) {
    const int side = GetSystemMetricsForDpi(metric, window_dpi);
    if (HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIcon),
                                 IMAGE_ICON, side, side, LR_DEFAULTCOLOR))
      SendMessageW(hwnd_, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
  }
  const SIZE outer = outer_for(spec_.inner_size);
  SetWindowPos(hwnd_, nullptr, 0, 0, outer.cx, outer.cy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  if (spec_.shown) {
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
  }
  return Status::OK();
}

Status WebView2Window::attach(ComPtr<ICoreWebView2Controller> controller,
                              const std::vector<std::string>& scripts,
                              const std::string& host_origin) {
  controller_ = std::move(controller);
  HRESULT result = controller_->get_CoreWebView2(&web_view_);
  if (FAILED(result))
    return Status::Error("no web view in its controller: " + hresult_text(result));
  fit_control();

  ComPtr<ICoreWebView2Settings> settings;
  result = web_view_->get_Settings(&settings);
  if (FAILED(result)) return Status::Error("no web view settings: " + hresult_text(result));
  settings->put_IsScriptEnabled(TRUE);
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_AreDevToolsEnabled(spec_.developer_tools ? TRUE : FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  // An application window, not a browser: no link status bar, and no default context menu,
  // whose Reload and Back would leave the page (copy and paste stay on the keyboard).
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  // Nor the browser's own keys (reload, find, print; editing keys stay) or a swipe through the
  // history. F12 is among those keys, so a build with the developer tools keeps them. A
  // runtime too old to offer these settings has neither switch, and the window opens as is.
  ComPtr<ICoreWebView2Settings3> keys;
  if (SUCCEEDED(settings.As(&keys)))
    keys->put_AreBrowserAcceleratorKeysEnabled(spec_.developer_tools ? TRUE : FALSE);
  ComPtr<ICoreWebView2Settings6> swipes;
  if (SUCCEEDED(settings.As(&swipes))) swipes->put_IsSwipeNavigationEnabled(FALSE);

  if (Status s = add_handlers(); !s.ok()) return s;
  result = web_view_->AddWebResourceRequestedFilter(platform::widen(host_origin + "/*").c_str(),
                                                    COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(result))
    return Status::Error("cannot serve the host's origin: " + hresult_text(result));

  // The page's first statement needs the bridge: navigate only once the runtime has taken
  // every script. The count outlives this call should a registration fail half-way.
  struct Registrations {
    std::size_t pending = 0;
    HRESULT result = S_OK;
  };
  auto registrations = std::make_shared<Registrations>();
  registrations->pending = scripts.size();
  for (const std::string& source : scripts) {
    auto registered = callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                               HRESULT, LPCWSTR>([registrations](HRESULT error, LPCWSTR) {
      if (FAILED(error)) registrations->result = error;
      --registrations->pending;
      return S_OK;
    });
    result = web_view_->AddScriptToExecuteOnDocumentCreated(
        own_page_only(source, host_origin).c_str(), registered.Get());
    if (FAILED(result)) return Status::Error("cannot add a page script: " + hresult_text(result));
  }
  if (!pump_until([&registrations] { return registrations->pending == 0; }))
    return Status::Error("the event loop ended before the page scripts were added");
  if (FAILED(registrations->result))
    return Status::Error("cannot add a page script: " + hresult_text(registrations->result));

  result = web_view_->Navigate(platform::widen(host_origin + "/" + spec_.page).c_str());
  if (FAILED(result)) return Status::Error("cannot open the page: " + hresult_text(result));
  controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  return Status::OK();
}

namespace {

// Registers `on_event` for the web view's event that `add` subscribes to.
template <class Handler, class Args>
HRESULT listen(ICoreWebView2* web_view,
               HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(Handler*, EventRegistrationToken*),
               std::function<void(Args*)> on_event) {
  EventRegistrationToken token{};
  auto handler = callback<Handler, ICoreWebView2*, Args*>(
      [on_event = std::move(on_event)](ICoreWebView2*, Args* args) {
        on_event(args);
        return S_OK;
      });
  return (web_view->*add)(handler.Get(), &token);
}

}  // namespace

Status WebView2Window::add_handlers() {
  WebView2Backend& backend = backend_;
  ICoreWebView2* view = web_view_.Get();
  HRESULT result =
      listen<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
          view, &ICoreWebView2::add_WebMessageReceived,
          [this](ICoreWebView2WebMessageReceivedEventArgs* args) {
            backend_.receive_message(*this, args);
          });
  if (SUCCEEDED(result))
    result = listen<ICoreWebView2WebResourceRequestedEventHandler,
                    ICoreWebView2WebResourceRequestedEventArgs>(
        view, &ICoreWebView2::add_WebResourceRequested,
        [&backend](ICoreWebView2WebResourceRequestedEventArgs* args) {
          backend.answer_resource_request(args);
        });
  if (SUCCEEDED(result))
    result = listen<ICoreWebView2NavigationStartingEventHandler,
                    ICoreWebView2NavigationStartingEventArgs>(
        view, &ICoreWebView2::add_NavigationStarting,
        [this](ICoreWebView2NavigationStartingEventArgs* args) {
          backend_.navigation_starting(*this, args);
        });
  if (SUCCEEDED(result))
    result = listen<ICoreWebView2NewWindowRequestedEventHandler,
                    ICoreWebView2NewWindowRequestedEventArgs>(
        view, &ICoreWebView2::add_NewWindowRequested,
        [&backend](ICoreWebView2NewWindowRequestedEventArgs* args) {
          backend.new_window_requested(args);
        });
  if (SUCCEEDED(result))
    result = listen<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>(
        view, &ICoreWebView2::add_ProcessFailed, [this](ICoreWebView2ProcessFailedEventArgs* args) {
          backend_.process_failed(*this, args);
        });
  if (FAILED(result))
    return Status::Error("cannot listen to the web view: " + hresult_text(result));
  return Status::OK();
}

void WebView2Window::fit_control() {
  if (!controller_) return;
  RECT client{};
  GetClientRect(hwnd_, &client);
  controller_->put_Bounds(client);
}

LRESULT CALLBACK WebView2Window::window_proc(HWND hwnd, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* window = static_cast<WebView2Window*>(create->lpCreateParams);
    window->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  }
  auto* window = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return window->handle(message, wparam, lparam);
}

LRESULT WebView2Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      // The minimum is the client area's, in logical pixels at the window's DPI.
      const SIZE minimum = outer_for(spec_.min_inner_size);
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize = {minimum.cx, minimum.cy};
      return 0;
    }
    case WM_SIZE:
      // A minimised window's client area is empty: the control keeps its bounds for the
      // restore.
      if (wparam != SIZE_MINIMIZED) fit_control();
      return 0;
    case WM_MOVE:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_CLOSE:
      if (!backend_.close_requested(*this)) DestroyWindow(hwnd_);
      return 0;
    case WM_QUERYENDSESSION:
      backend_.session_ending(false);
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) backend_.session_ending(true);
      return 0;
    case WM_DESTROY:
      if (controller_) controller_->Close();
      controller_.Reset();
      web_view_.Reset();
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

Size WebView2Window::inner_size() const {
  RECT client{};
  GetClientRect(hwnd_, &client);
  const UINT window_dpi = dpi();
  return {to_logical(client.right - client.left, window_dpi),
          to_logical(client.bottom - client.top, window_dpi)};
}

Size WebView2Window::outer_size() const {
  RECT outer{};
  GetWindowRect(hwnd_, &outer);
  const UINT window_dpi = dpi();
  return {to_logical(outer.right - outer.left, window_dpi),
          to_logical(outer.bottom - outer.top, window_dpi)};
}

double WebView2Window::scale_factor() const { return static_cast<double>(dpi()) / kDefaultDpi; }

std::string WebView2Window::title() const {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd_)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd_, text.data(), static_cast<int>(text.size()))));
  return platform::narrow(text);
}

bool WebView2Window::is_visible() const { return IsWindowVisible(hwnd_) != FALSE; }
bool WebView2Window::is_maximized() const { return IsZoomed(hwnd_) != FALSE; }
bool WebView2Window::is_resizable() const {
  return (GetWindowLongPtrW(hwnd_, GWL_STYLE) & WS_THICKFRAME) != 0;
}

bool WebView2Window::hide() {
  ShowWindow(hwnd_, SW_HIDE);
  return !IsWindowVisible(hwnd_);
}

void WebView2Window::show() {
  if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
}

void WebView2Window::toggle_maximize() {
  ShowWindow(hwnd_, IsZoomed(hwnd_) ? SW_RESTORE : SW_MAXIMIZE);
}

}  // namespace kestrava::shell
