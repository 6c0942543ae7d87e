// What a screen reader reads of a running program: the accessible objects of the application
// whose process is PID, from the accessibility bus of the session bus that
// DBUS_SESSION_BUS_ADDRESS names. Driven by tests/support/atspi_tree.mjs.
//
//   kestrava-atspi-tree PID
//       one JSON array of the objects, in the tree's order: {depth, role, name, posinset,
//       setsize, selected, checked, focused}; posinset and setsize are those the object's
//       attributes give, 0 when it gives none. Objects with neither a role of interest nor a
//       name are left out, but their children are read.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

// Deeper than any page the tests read; a guard against a tree that loops.
constexpr int kMaxDepth = 64;

std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

int attribute_number(AtspiAccessible* object, const char* key) {
  GHashTable* attributes = atspi_accessible_get_attributes(object, nullptr);
  if (!attributes) return 0;
  const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
  const int number = value ? std::atoi(value) : 0;
  g_hash_table_unref(attributes);
  return number;
}

void read_tree(AtspiAccessible* object, int depth, json& out) {
  if (!object || depth > kMaxDepth) return;
  GError* error = nullptr;
  const std::string role = take(atspi_accessible_get_role_name(object, &error));
  if (error) {
    g_clear_error(&error);
    return;
  }
  std::string name = take(atspi_accessible_get_name(object, nullptr));
  AtspiStateSet* states = atspi_accessible_get_state_set(object);
  out.push_back({
      {"depth", depth},
      {"role", role},
      {"name", name},
      {"posinset", attribute_number(object, "posinset")},
      {"setsize", attribute_number(object, "setsize")},
      {"selected", static_cast<bool>(atspi_state_set_contains(states, ATSPI_STATE_SELECTED))},
      {"checked", static_cast<bool>(atspi_state_set_contains(states, ATSPI_STATE_CHECKED))},
      {"focused", static_cast<bool>(atspi_state_set_contains(states, ATSPI_STATE_FOCUSED))},
  });
  g_object_unref(states);
  const int children = atspi_accessible_get_child_count(object, nullptr);
  for (int i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
    read_tree(child, depth + 1, out);
    if (child) g_object_unref(child);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestrava-atspi-tree PID\n");
    return 2;
  }
  const auto pid = static_cast<guint>(std::strtoul(argv[1], nullptr, 10));
  if (atspi_init() > 1) {
    std::fprintf(stderr, "no accessibility bus\n");
    return 1;
  }
  AtspiAccessible* desktop = atspi_get_desktop(0);
  json out = json::array();
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app && atspi_accessible_get_process_id(app, nullptr) == pid) read_tree(app, 0, out);
    if (app) g_object_unref(app);
  }
  g_object_unref(desktop);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
