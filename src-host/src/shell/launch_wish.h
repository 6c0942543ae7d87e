// What a launch wants from the copy of the program that already runs.
#pragma once

namespace kestrava::shell {

enum class LaunchWish {
  kShow,  // show, restore and raise its window
  kQuit,  // end, as the status icon's quit entry does
  kStay,  // nothing: a start at log-in that finds a copy running leaves it as it is
};

}  // namespace kestrava::shell
