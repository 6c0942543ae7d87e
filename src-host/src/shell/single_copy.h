// One copy of the program per user session. The first copy takes a place in the session that
// only one process can hold; a later launch finds the copy there, hands it its wish and ends.
// One implementation per platform, chosen by the build:
//   gtk/single_copy_gtk.cpp     a GtkApplication named by the program's identifier on the
//                               session bus; without a session bus, a lock and a socket in
//                               the user's runtime folder
//   webview2/single_copy_win.cpp  a mutex in the session's namespace and a message-only
//                               window of the running copy
#pragma once

#include <functional>
#include <memory>

#include "shell/launch_wish.h"

namespace kestrava::shell {

class SingleCopy {
 public:
  SingleCopy();
  ~SingleCopy();  // this copy's place goes with it
  SingleCopy(const SingleCopy&) = delete;
  SingleCopy& operator=(const SingleCopy&) = delete;

  // Main thread, before anything else. True when another copy runs in this session and took
  // `wish`. Otherwise this process is the copy that later launches reach: `on_wish` runs on
  // the main thread, from its event loop, for each wish handed over. A kQuit never makes
  // this process the copy, not even for a moment: with no copy running it is false and
  // leaves nothing behind, since this process ends at once. A kStay is never sent: it is
  // true as soon as a copy is found.
  bool hand_over(LaunchWish wish, std::function<void(LaunchWish)> on_wish);

 private:
  // What this copy holds while it runs, as the platform keeps it.
  struct Place;
  std::unique_ptr<Place> place_;
};

}  // namespace kestrava::shell
