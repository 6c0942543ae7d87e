#include "app/manifest.h"

#include "app/manifest_data.h"
#include "base/product.h"

namespace kestrava {
namespace {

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
  window.identifier = product::kIdentifier;
  return window;
}

}  // namespace

Result<Manifest> materialise_manifest() {
  Result<shell::PermissionSet> permissions =
      shell::parse_permission_set(manifest_data::permission_set_json);
  if (!permissions.ok()) return permissions.status();
  // The content policy's `connect-src` names the port wildcard: a bare "http://*" would
  // match the default port only, and the control plane the user types may listen on any port.
  return Manifest{{"Kestrava", manifest_data::version, product::kIdentifier, "kestrava-desktop"},
                  main_window(),
                  product::kContentPolicy,
                  std::move(permissions).value(),
                  manifest_data::page_files()};
}

}  // namespace kestrava
