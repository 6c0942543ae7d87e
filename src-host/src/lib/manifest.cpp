#include "lib/manifest.h"

#include "lib/manifest_data.h"

namespace kestrava {
namespace {

// `connect-src` names the port wildcard: a bare "http://*" would match the default port
// only, and the control plane the user types may listen on any port.
constexpr const char* kContentPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
    "connect-src 'self' https://*:* http://*:*";

Identity identity() {
  return {"Kestrava", "0.1.0", "io.kestrava.desktop", "kestrava-desktop", "", ""};
}

WindowDescription main_window() {
  WindowDescription window;
  window.label = "main";
  window.page = "index.html";
  window.title = "Kestrava";
  window.inner_size = {920, 620};
  window.min_inner_size = {760, 500};
  window.developer_tools = manifest_data::developer_tools;
  const int side = manifest_data::window_icon_side;
  window.icon_size = {side, side};
  window.icon_rgba = {manifest_data::window_icon_rgba, static_cast<std::size_t>(side * side * 4)};
  return window;
}

}  // namespace

ManifestResult materialise_manifest() {
  auto permissions = shell::parse_permission_set(manifest_data::permission_set_json);
  if (!permissions.set) return {std::nullopt, permissions.error};
  Manifest manifest{identity(), main_window(), kContentPolicy, FacilitySettings{},
                    std::move(*permissions.set), manifest_data::page_files()};
  return {std::move(manifest), {}};
}

shell::WindowSpec window_spec(const Manifest& manifest) {
  const WindowDescription& window = manifest.window;
  shell::WindowSpec described;
  described.label = window.label;
  described.page = window.page;
  described.title = window.title;
  described.inner_size = window.inner_size;
  described.min_inner_size = window.min_inner_size;
  described.resizable = window.resizable;
  described.icon_rgba.assign(window.icon_rgba.begin(), window.icon_rgba.end());
  described.icon_side = window.icon_size.width;
  described.developer_tools = window.developer_tools;
  described.identifier = manifest.identity.identifier;
  return described;
}

}  // namespace kestrava
