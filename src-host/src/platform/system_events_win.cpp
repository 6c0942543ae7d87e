// Sleep and wake from WM_POWERBROADCAST, network changes from the IP helper's interface
// notification, both turned into events on one thread that runs a hidden window of the
// watcher's own. The window is a top-level one that is never shown, not a message-only one:
// the system broadcasts WM_POWERBROADCAST to top-level windows only.
#include "platform/system_events.h"

// The IP helper's declarations need the socket headers before them (a block of their own, so
// that the order stays).
#include <winsock2.h>
#include <ws2ipdef.h>

#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <future>
#include <string>
#include <utility>

#include "platform/system_error.h"
#include "platform/system_event_names.h"

namespace kestrava::platform {

namespace {

constexpr UINT_PTR kQuietTimer = 1;

}  // namespace

struct SystemEventWatcher::Impl {
  Callback on_event;
  UINT quiet_ms = 1000;
  Status power;
  Status network;

  HANDLE thread = nullptr;
  // Made on the thread before start returns; the window lives until the thread ends.
  HWND window = nullptr;
  HANDLE notification = nullptr;
  std::promise<void> ready;

  // On a thread of the IP helper's: the change goes to the window, and is counted there.
  static void WINAPI on_interface_change(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    PostMessageW(static_cast<Impl*>(self)->window, event_window::kNetworkChangeMessage, 0, 0);
  }

  void stop_notification() {
    if (!notification) return;
    CancelMibChangeNotify2(notification);
    notification = nullptr;
  }

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
      case WM_POWERBROADCAST:
        // A wake that a person started comes as PBT_APMRESUMESUSPEND as well, after the
        // automatic one: only the latter counts, so that each wake is one event.
        if (wparam == PBT_APMSUSPEND) self->on_event(SystemEvent::kSuspending);
        if (wparam == PBT_APMRESUMEAUTOMATIC) self->on_event(SystemEvent::kResumed);
        return TRUE;
      case event_window::kNetworkChangeMessage:
        // Each change starts the quiet time anew (the same timer, set again).
        SetTimer(window, kQuietTimer, self->quiet_ms, nullptr);
        return 0;
      case WM_TIMER:
        if (wparam != kQuietTimer) break;
        KillTimer(window, kQuietTimer);
        self->on_event(SystemEvent::kNetworkChanged);
        return 0;
      case WM_CLOSE:
        self->stop_notification();
        KillTimer(window, kQuietTimer);
        DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  static DWORD WINAPI run(LPVOID data) {
    Impl* self = static_cast<Impl*>(data);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &Impl::window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = event_window::kClassName;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      self->power =
          Status::Error("the system event window cannot be made: " + last_system_error_text());
      self->network = self->power;
      self->ready.set_value();
      return 0;
    }
    self->window = CreateWindowExW(WS_EX_TOOLWINDOW, event_window::kClassName, L"", WS_POPUP, 0, 0,
                                   0, 0, nullptr, nullptr, instance, self);
    if (!self->window) {
      self->power =
          Status::Error("the system event window cannot be made: " + last_system_error_text());
      self->network = self->power;
      self->ready.set_value();
      return 0;
    }
    const NETIO_STATUS registered = NotifyIpInterfaceChange(AF_UNSPEC, &Impl::on_interface_change,
                                                            self, FALSE, &self->notification);
    if (registered != NO_ERROR) {
      self->notification = nullptr;
      self->network = Status::Error("network changes cannot be heard: " +
                                    system_error_text(static_cast<int>(registered)));
    }
    self->ready.set_value();
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    self->stop_notification();
    return 0;
  }
};

Result<SystemEventWatcher> SystemEventWatcher::start(Callback on_event,
                                                     SystemEventOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->on_event = std::move(on_event);
  impl->quiet_ms = static_cast<UINT>(options.network_quiet.count());
  std::future<void> ready = impl->ready.get_future();
  impl->thread = CreateThread(nullptr, 0, &Impl::run, impl.get(), 0, nullptr);
  if (!impl->thread)
    return Status::Error("the system event thread cannot start: " + last_system_error_text());
  ready.wait();
  return SystemEventWatcher(std::move(impl));
}

SystemEventWatcher::SystemEventWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SystemEventWatcher::SystemEventWatcher(SystemEventWatcher&&) noexcept = default;

SystemEventWatcher& SystemEventWatcher::operator=(SystemEventWatcher&& other) noexcept {
  if (this != &other) {
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

SystemEventWatcher::~SystemEventWatcher() { stop(); }

void SystemEventWatcher::stop() {
  if (!impl_) return;
  if (impl_->window) PostMessageW(impl_->window, WM_CLOSE, 0, 0);
  WaitForSingleObject(impl_->thread, INFINITE);
  CloseHandle(impl_->thread);
  impl_.reset();
}

const Status& SystemEventWatcher::power() const { return impl_->power; }
const Status& SystemEventWatcher::network() const { return impl_->network; }

}  // namespace kestrava::platform
