// The host's description of itself, fixed at build time: identity, the one window, the
// page files, the content policy, the facility settings and the page permission set.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "shell/backend.h"
#include "shell/page_files.h"
#include "shell/permission_set.h"

namespace kestrava {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // also names the per-user data folder
  std::string package_name;
  std::string authors;
  std::string description;
};

struct WindowDescription {
  std::string label;
  std::string page;
  std::string title;
  shell::Size inner_size;
  shell::Size min_inner_size;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool zoom_hotkeys = false;
  bool private_browsing = false;
  bool developer_tools = false;
  shell::Size icon_size;
  std::span<const unsigned char> icon_rgba;  // the 16 x 16 image of icons/icon.ico
};

struct FacilitySettings {
  bool external_open = true;  // with the standard address check
  bool native_dialogs = true;
  bool tray_icon = false;
  bool menu = false;
};

struct Manifest {
  Identity identity;
  WindowDescription window;
  std::string content_policy;
  FacilitySettings facilities;
  shell::PermissionSet permissions;
  std::span<const shell::PageFile> page_files;
};

struct ManifestResult {
  std::optional<Manifest> manifest;
  std::string error;
};

// Builds the manifest from what was compiled in.
ManifestResult materialise_manifest();

// The window shell's description of the manifest's window.
shell::WindowSpec window_spec(const Manifest& manifest);

}  // namespace kestrava
