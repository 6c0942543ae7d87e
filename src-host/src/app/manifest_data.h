// What the build compiles in for the manifest (generated sources).
#pragma once

#include <span>

#include "shell/page_files.h"

namespace kestrava::manifest_data {

// The page permission set, src-host/permissions/main.json.
extern const char permission_set_json[];

// The 16 x 16 image of icons/icon.ico as raw RGBA, rows top to bottom.
extern const unsigned char window_icon_rgba[];
extern const int window_icon_side;

// The page files of ui/: Brotli-compressed where the build has the decoder (Linux), stored
// as they are on Windows, which has no packaged build of it (shell/page_files.h).
std::span<const shell::PageFile> page_files();

// Whether this build has the developer tools of the web view.
extern const bool developer_tools;

// The program's version: the project version of the build.
extern const char version[];

}  // namespace kestrava::manifest_data
