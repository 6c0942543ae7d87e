// logind's part in the window tests: on the bus given as the system bus
// (DBUS_SYSTEM_BUS_ADDRESS), it owns logind's name and, for each line read from its input,
// announces sleep ("sleep": PrepareForSleep(true)) or the wake ("wake": PrepareForSleep(false)).
// It says "ready" once the name is its own, and "sent" once the daemon has passed a signal on.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/system_event_names.h"

namespace logind = kestrava::platform::logind;

namespace {

int fail(const char* what, GError* error) {
  std::fprintf(stderr, "fake logind: %s: %s\n", what, error != nullptr ? error->message : "");
  g_clear_error(&error);
  return 1;
}

GVariant* call_daemon(GDBusConnection* bus, const char* method, GVariant* args,
                      const char* reply_type, GError** error) {
  return g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) return fail("no system bus", error);
  GVariant* owned =
      call_daemon(bus, "RequestName", g_variant_new("(su)", logind::kBusName, 0u), "(u)", &error);
  if (owned == nullptr) return fail("the name cannot be taken", error);
  guint32 answer = 0;
  g_variant_get(owned, "(u)", &answer);
  g_variant_unref(owned);
  if (answer != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    std::fprintf(stderr, "fake logind: the name has another owner\n");
    return 1;
  }
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "sleep" && line != "wake") continue;
    if (!g_dbus_connection_emit_signal(bus, nullptr, logind::kObjectPath, logind::kManagerInterface,
                                       logind::kPrepareForSleep,
                                       g_variant_new("(b)", line == "sleep"), &error))
      return fail("the signal cannot be sent", error);
    // A round trip through the daemon: the signal has been passed on when it ends.
    GVariant* id = call_daemon(bus, "GetId", nullptr, "(s)", &error);
    if (id == nullptr) return fail("the bus does not answer", error);
    g_variant_unref(id);
    std::cout << "sent" << std::endl;
  }
  g_object_unref(bus);
  return 0;
}
