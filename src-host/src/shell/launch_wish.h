// What a launch wants from the copy of the program that already runs.
#pragma once

namespace kestrava::shell {

enum class LaunchWish {
  kShow,  // show, restore and raise its window
  kQuit,  // end, as the status icon's quit entry does
};

}  // namespace kestrava::shell
