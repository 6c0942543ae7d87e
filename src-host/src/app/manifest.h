// The host's description of itself, fixed at build time: identity, the one window, the
// page files, the content policy and the page permission set.
#pragma once

#include <span>
#include <string>

#include "base/status.h"
#include "shell/backend.h"
#include "shell/page_files.h"
#include "shell/permission_set.h"

namespace kestrava {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // also names the per-user data folder
  std::string package_name;
};

struct Manifest {
  Identity identity;
  shell::WindowSpec window;
  std::string content_policy;
  shell::PermissionSet permissions;
  std::span<const shell::PageFile> page_files;
};

// Builds the manifest from what was compiled in.
Result<Manifest> materialise_manifest();

}  // namespace kestrava
