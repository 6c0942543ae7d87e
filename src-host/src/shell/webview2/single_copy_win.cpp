// The single copy on Windows. The first copy holds a mutex named in the session's namespace
// ("Local\<identifier>") and a message-only window of a class of its own; a later launch
// finds that window, lets the running copy take the foreground, hands it its wish and ends.
// For kQuit the later launch returns once that copy has ended too (within a bound), so that
// whoever asked may replace its files. A copy that holds the mutex but does not answer
// within a few seconds counts as running: a second copy would fight it over the engine and
// the system proxy.
#include <windows.h>

#include <string>
#include <utility>

#include "base/product.h"
#include "platform/win_handles.h"
#include "platform/win_text.h"
#include "shell/single_copy.h"
#include "shell/webview2/window_class_win.h"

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

struct SingleCopy::Place {
  ~Place() {
    if (window != nullptr) DestroyWindow(window);
    if (mutex != nullptr) CloseHandle(mutex);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  HANDLE mutex = nullptr;
  HWND window = nullptr;
  std::function<void(LaunchWish)> on_wish;
};

SingleCopy::SingleCopy() : place_(std::make_unique<Place>()) {}
SingleCopy::~SingleCopy() = default;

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
      place_->mutex = mutex;
      break;
    }
    if (mutex != nullptr) CloseHandle(mutex);
    if (wish == LaunchWish::kStay) return true;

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

  place_->on_wish = std::move(on_wish);
  // Without its window this copy still runs; later launches then find none and end.
  if (!register_window_class(window_class, &Place::window_proc).ok()) return false;
  place_->window = create_message_window(window_class);
  if (place_->window != nullptr)
    SetWindowLongPtrW(place_->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(place_.get()));
  return false;
}

LRESULT CALLBACK SingleCopy::Place::window_proc(HWND hwnd, UINT message, WPARAM wparam,
                                                LPARAM lparam) {
  auto* self = reinterpret_cast<Place*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  const bool known_wish = wparam == static_cast<WPARAM>(LaunchWish::kShow) ||
                          wparam == static_cast<WPARAM>(LaunchWish::kQuit);
  if (self != nullptr && message == kLaunchWishMessage && known_wish) {
    PostMessageW(hwnd, kActOnWish, wparam, 0);
    return kWishTaken;
  }
  if (self != nullptr && message == kActOnWish) {
    if (self->on_wish) self->on_wish(static_cast<LaunchWish>(wparam));
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace kestrava::shell
