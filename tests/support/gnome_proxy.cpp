#include "gnome_proxy.h"

#include <gio/gio.h>

namespace kestrava::test {

void set_users_own_gnome_proxy() {
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  const char* ignore[] = {"intranet.corp.example", nullptr};
  g_settings_set_strv(proxy, "ignore-hosts", ignore);
  g_settings_set_string(http, "host", "corp.example");
  g_settings_set_int(http, "port", 3128);
  g_settings_set_string(proxy, "mode", "manual");
  g_settings_sync();
  g_object_unref(http);
  g_object_unref(proxy);
}

}  // namespace kestrava::test
