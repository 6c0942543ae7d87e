// A notification area of the tests' own, on the session bus that DBUS_SESSION_BUS_ADDRESS
// names: the StatusNotifierWatcher that items register with, a host as far as the items can
// tell, and the calls a tray makes on an item and on its dbusmenu menu. Driven by
// tests/support/status_tray.mjs.
//
//   kestrava-status-tray watch
//       owns org.kde.StatusNotifierWatcher until the bus ends, and writes one JSON line per
//       event to stdout: {"ready":true} once the name is owned, then
//       {"registered":{"service":":1.7","path":"/...","pid":1234}} for each item that registers
//       and {"unregistered":{...}} when its owner leaves the bus
//   kestrava-status-tray item SERVICE PATH
//       the item's properties and its menu's top-level entries (labels as a tray shows them),
//       as one JSON object
//   kestrava-status-tray click SERVICE PATH ID
//       the menu entry ID chosen, as a tray sends it ("clicked")
//   kestrava-status-tray secondary-activate SERVICE PATH
//       the middle click on the item
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

[[noreturn]] void fail(const std::string& what, GError* error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error != nullptr ? error->message : "failed");
  std::exit(1);
}

GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) fail("session bus", error);
  return bus;
}

// A method call that must succeed; the reply is the caller's.
GVariant* call(GDBusConnection* bus, const char* service, const char* path, const char* interface,
               const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, service, path, interface, method, args,
                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) fail(std::string(interface) + "." + method, error);
  return reply;
}

void emit(const json& line) {
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

// The watcher: the items registered, by their entry "service/path", with their records.
struct Watcher {
  GDBusConnection* bus = nullptr;
  std::map<std::string, json> items;
};

void item_left(Watcher& watcher, const std::string& service) {
  for (auto it = watcher.items.begin(); it != watcher.items.end();) {
    if (it->second["service"] != service) {
      ++it;
      continue;
    }
    g_dbus_connection_emit_signal(watcher.bus, nullptr, kWatcherPath, kWatcherName,
                                  "StatusNotifierItemUnregistered",
                                  g_variant_new("(s)", it->first.c_str()), nullptr);
    emit({{"unregistered", it->second}});
    it = watcher.items.erase(it);
  }
}

// An item registers with its object path (libappindicator) or with a bus name, whose item
// then lives at the protocol's default path; the service is always the caller itself.
void register_item(Watcher& watcher, const char* sender, const char* argument) {
  const std::string path = argument[0] == '/' ? argument : "/StatusNotifierItem";
  const std::string entry = std::string(sender) + path;
  GVariant* pid =
      call(watcher.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "GetConnectionUnixProcessID", g_variant_new("(s)", sender), "(u)");
  guint32 process = 0;
  g_variant_get(pid, "(u)", &process);
  g_variant_unref(pid);
  if (!watcher.items.contains(entry)) {
    g_bus_watch_name_on_connection(
        watcher.bus, sender, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar* name, gpointer data) {
          item_left(*static_cast<Watcher*>(data), name);
        },
        &watcher, nullptr);
  }
  watcher.items[entry] = {{"service", sender}, {"path", path}, {"pid", process}};
  g_dbus_connection_emit_signal(watcher.bus, nullptr, kWatcherPath, kWatcherName,
                                "StatusNotifierItemRegistered", g_variant_new("(s)", entry.c_str()),
                                nullptr);
  emit({{"registered", watcher.items[entry]}});
}

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer data) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* argument = nullptr;
    g_variant_get(parameters, "(&s)", &argument);
    register_item(*static_cast<Watcher*>(data), sender, argument);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* property, GError**, gpointer data) {
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder entries;
  g_variant_builder_init(&entries, G_VARIANT_TYPE("as"));
  for (const auto& entry : static_cast<Watcher*>(data)->items)
    g_variant_builder_add(&entries, "s", entry.first.c_str());
  return g_variant_builder_end(&entries);
}

int watch() {
  Watcher watcher;
  watcher.bus = session_bus();
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (node == nullptr) fail("interface", error);
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  if (g_dbus_connection_register_object(watcher.bus, kWatcherPath, node->interfaces[0], &vtable,
                                        &watcher, nullptr, &error) == 0)
    fail("register the watcher", error);
  g_bus_own_name_on_connection(
      watcher.bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection* bus, const gchar*, gpointer) {
        g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName,
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
        emit({{"ready", true}});
      },
      [](GDBusConnection*, const gchar* name, gpointer) {
        std::fprintf(stderr, "%s is taken\n", name);
        std::exit(1);
      },
      nullptr, nullptr);
  // Ends with the bus: the session connection exits the process when it closes.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

// A dbusmenu property with the protocol's default when the item leaves it out.
json menu_property(GVariant* properties, const char* name, json absent) {
  GVariant* value = g_variant_lookup_value(properties, name, nullptr);
  if (value == nullptr) return absent;
  json out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    out = static_cast<bool>(g_variant_get_boolean(value));
  } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    out = g_variant_get_string(value, nullptr);
  } else {
    gchar* text = g_variant_print(value, FALSE);
    out = text;
    g_free(text);
  }
  g_variant_unref(value);
  return out;
}

// A dbusmenu label as a tray shows it: "_" marks the access key, "__" is a "_" of the text.
std::string shown_label(const std::string& label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      out += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      out += label[++i];
    }
  }
  return out;
}

std::string item_string(GVariant* properties, const char* name) {
  const gchar* value = nullptr;
  return g_variant_lookup(properties, name, "&s", &value) ? value : "";
}

// The item's menu object path.
std::string menu_path(GDBusConnection* bus, const char* service, const char* path) {
  GVariant* reply = call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, "Menu"), "(v)");
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

int item(const char* service, const char* path) {
  GDBusConnection* bus = session_bus();
  GVariant* all = call(bus, service, path, "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", kItemInterface), "(a{sv})");
  GVariant* properties = g_variant_get_child_value(all, 0);
  json out = {{"id", item_string(properties, "Id")},
              {"title", item_string(properties, "Title")},
              {"status", item_string(properties, "Status")},
              {"icon_name", item_string(properties, "IconName")},
              {"icon_description", item_string(properties, "IconAccessibleDesc")},
              {"icon_theme_path", item_string(properties, "IconThemePath")},
              {"menu", json::array()}};
  g_variant_unref(properties);
  g_variant_unref(all);

  const std::string menu = menu_path(bus, service, path);
  GVariant* layout =
      call(bus, service, menu.c_str(), kMenuInterface, "GetLayout",
           g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* entry = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &entry, nullptr);
    out["menu"].push_back({{"id", id},
                           {"type", menu_property(entry, "type", "standard")},
                           {"label", shown_label(menu_property(entry, "label", ""))},
                           {"enabled", menu_property(entry, "enabled", true)},
                           {"visible", menu_property(entry, "visible", true)}});
    g_variant_unref(entry);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int click(const char* service, const char* path, const char* id) {
  GDBusConnection* bus = session_bus();
  const std::string menu = menu_path(bus, service, path);
  g_variant_unref(call(bus, service, menu.c_str(), kMenuInterface, "Event",
                       g_variant_new("(isvu)", std::atoi(id), "clicked", g_variant_new_int32(0),
                                     static_cast<guint32>(g_get_monotonic_time() / 1000)),
                       nullptr));
  return 0;
}

int secondary_activate(const char* service, const char* path) {
  g_variant_unref(call(session_bus(), service, path, kItemInterface, "SecondaryActivate",
                       g_variant_new("(ii)", 0, 0), nullptr));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "watch" && argc == 2) return watch();
  if (command == "item" && argc == 4) return item(argv[2], argv[3]);
  if (command == "click" && argc == 5) return click(argv[2], argv[3], argv[4]);
  if (command == "secondary-activate" && argc == 4) return secondary_activate(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: kestrava-status-tray watch | item SERVICE PATH | click SERVICE PATH ID | "
               "secondary-activate SERVICE PATH\n");
  return 2;
}
