// One copy of the program per user session. The first copy holds a mutex named in the
// session's namespace ("Local\<identifier>") and a message-only window of a class of its own;
// a later launch finds that window, lets the running copy take the foreground, hands it its
// wish and ends.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "shell/backend.h"

namespace kestrava::shell {

// The class of the running copy's message-only window, which takes later launches' wishes.
std::wstring launch_window_class();

// The message a later launch sends to that window: the wish in wParam, as a number.
constexpr UINT kLaunchWishMessage = WM_APP + 1;
// What the window answers once it has taken a wish.
constexpr LRESULT kWishTaken = 0x4B53;

class SingleCopy {
 public:
  SingleCopy() = default;
  ~SingleCopy();
  SingleCopy(const SingleCopy&) = delete;
  SingleCopy& operator=(const SingleCopy&) = delete;

  // True when another copy runs in this session and took `wish`; for kQuit, once that copy has
  // ended too (within a bound), so that whoever asked may replace its files. Otherwise this
  // process is the copy that later launches reach: `on_wish` runs on the main thread, from the
  // thread's message loop, for each wish handed over. A kQuit with no copy running leaves
  // nothing behind, since this process ends at once.
  bool hand_over(LaunchWish wish, std::function<void(LaunchWish)> on_wish);

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  HANDLE mutex_ = nullptr;
  HWND window_ = nullptr;
  std::function<void(LaunchWish)> on_wish_;
};

}  // namespace kestrava::shell
