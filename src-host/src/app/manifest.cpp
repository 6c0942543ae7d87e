#include "app/manifest.h"

#include "app/manifest_data.h"

namespace kestrava {
namespace {

// `connect-src` names the port wildcard: a bare "http://*" would match the default port
// only, and the control plane the user types may listen on any port.
constexpr const char* kContentPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
    "connect-src 'self' https://*:* http://*:*";

constexpr const char* kIdentifier = "io.kestrava.desktop";

// The one window: resizable, with the system's frame, shown and focused when created; the
// window manager places it.
shell::WindowSpec main_window() {
  shell::WindowSpec window;
  window.label = "main";
  window.page = "index.html";
  window.title = "Kestrava";
  window.inner_size = {920, 620};
  window.min_inner_size = {760, 500};
  window.resizable = true;
  window.decorations = true;
  window.developer_tools = manifest_data::developer_tools;
  const int side = manifest_data::window_icon_side;
  window.icon_rgba.assign(manifest_data::window_icon_rgba,
                          manifest_data::window_icon_rgba + side * side * 4);
  window.icon_side = side;
  window.identifier = kIdentifier;
  return window;
}

}  // namespace

Result<Manifest> materialise_manifest() {
  Result<shell::PermissionSet> permissions =
      shell::parse_permission_set(manifest_data::permission_set_json);
  if (!permissions.ok()) return permissions.status();
  return Manifest{{"Kestrava", manifest_data::version, kIdentifier, "kestrava-desktop"},
                  main_window(),
                  kContentPolicy,
                  std::move(permissions).value(),
                  manifest_data::page_files()};
}

}  // namespace kestrava
