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

class SingleCopy {
 public:
  SingleCopy() = default;
  ~SingleCopy();
  SingleCopy(const SingleCopy&) = delete;
  SingleCopy& operator=(const SingleCopy&) = delete;

  // True when another copy runs in this session and took `wish`; for kQuit, once that copy has
  // ended too (within a bound), so that whoever asked may replace its files. Also true when a
  // copy holds the mutex but does not answer within a few seconds: a second copy would fight
  // it over the engine and the system proxy. Otherwise this process is the copy that later
  // launches reach: `on_wish` runs on the main thread, from the thread's message loop, for
  // each wish handed over. A kQuit with no copy running leaves nothing behind, since this
  // process ends at once.
  bool hand_over(LaunchWish wish, std::function<void(LaunchWish)> on_wish);

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  HANDLE mutex_ = nullptr;
  HWND window_ = nullptr;
  std::function<void(LaunchWish)> on_wish_;
};

}  // namespace kestrava::shell
