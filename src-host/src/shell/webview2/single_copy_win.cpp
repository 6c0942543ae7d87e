#include "shell/webview2/single_copy_win.h"

#include <utility>

#include "base/product.h"
#include "platform/win_handles.h"
#include "platform/win_text.h"

namespace kestrava::shell {
namespace {

// The message a later launch sends to the running copy's window: the wish in wParam, as a
// number; and what the window answers once it has taken it.
constexpr UINT kLaunchWishMessage = WM_APP + 1;
constexpr LRESULT kWishTaken = 0x4B53;
// Posted by the window to itself: the wish is acted on from the loop, after the launch that
// waits for the answer has been let go.
constexpr UINT kActOnWish = WM_APP + 2;
// A later launch looks this long for a running copy that answers: one that has only just
// taken the mutex, or is ending and still holds it, is given the time.
constexpr ULONGLONG kSearchLimitMs = 5000;
constexpr DWORD kSearchPauseMs = 50;
// A copy still starting takes the wish once its loop runs.
constexpr UINT kAnswerLimitMs = 10000;
// How long a launch that handed over a quit waits for the copy to end: longer than the
// bound the program sets on its own clean-up.
constexpr DWORD kEndLimitMs = 15000;

std::wstring mutex_name() { return L"Local\\" + platform::widen(product::kIdentifier); }

// The class of the running copy's message-only window, which takes later launches' wishes.
std::wstring launch_window_class() { return platform::widen(product::kIdentifier) + L".launch"; }

}  // namespace

SingleCopy::~SingleCopy() {
  if (window_ != nullptr) DestroyWindow(window_);
  if (mutex_ != nullptr) CloseHandle(mutex_);
}

bool SingleCopy::hand_over(LaunchWish wish, std::function<void(LaunchWish)> on_wish) {
  const std::wstring name = mutex_name();
  const std::wstring window_class = launch_window_class();
  const ULONGLONG until = GetTickCount64() + kSearchLimitMs;
  for (;;) {
    // Only the mutex's existence counts, not who owns it: it goes with the last handle, when
    // the copy that made it ends in any way.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) {
      if (wish == LaunchWish::kQuit) {
        CloseHandle(mutex);
        return false;
      }
      mutex_ = mutex;
      break;
    }
    if (mutex != nullptr) CloseHandle(mutex);

    if (HWND running = FindWindowExW(HWND_MESSAGE, nullptr, window_class.c_str(), nullptr)) {
      DWORD pid = 0;
      GetWindowThreadProcessId(running, &pid);
      // Opened before the wish goes, so that the wait below is for that very process.
      platform::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
      // Windows lets a process take the foreground only when the one that has it allows it.
      AllowSetForegroundWindow(pid);
      DWORD_PTR answer = 0;
      if (SendMessageTimeoutW(running, kLaunchWishMessage, static_cast<WPARAM>(wish), 0,
                              SMTO_NORMAL, kAnswerLimitMs, &answer) != 0 &&
          answer == static_cast<DWORD_PTR>(kWishTaken)) {
        if (wish == LaunchWish::kQuit && process.valid())
          WaitForSingleObject(process.get(), kEndLimitMs);
        return true;
      }
    }
    if (GetTickCount64() >= until) return true;
    Sleep(kSearchPauseMs);
  }

  on_wish_ = std::move(on_wish);
  WNDCLASSEXW registration{};
  registration.cbSize = sizeof registration;
  registration.lpfnWndProc = &SingleCopy::window_proc;
  registration.hInstance = GetModuleHandleW(nullptr);
  registration.lpszClassName = window_class.c_str();
  if (RegisterClassExW(&registration) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return false;
  // Without its window this copy still runs; later launches then find none and end.
  window_ = CreateWindowExW(0, window_class.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (window_ != nullptr)
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return false;
}

LRESULT CALLBACK SingleCopy::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<SingleCopy*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  const bool known_wish = wparam == static_cast<WPARAM>(LaunchWish::kShow) ||
                          wparam == static_cast<WPARAM>(LaunchWish::kQuit);
  if (self != nullptr && message == kLaunchWishMessage && known_wish) {
    PostMessageW(hwnd, kActOnWish, wparam, 0);
    return kWishTaken;
  }
  if (self != nullptr && message == kActOnWish) {
    if (self->on_wish_) self->on_wish_(static_cast<LaunchWish>(wparam));
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace kestrava::shell
