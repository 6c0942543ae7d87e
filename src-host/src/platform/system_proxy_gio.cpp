// GNOME's proxy settings through GSettings. Other desktops read the same keys or the
// environment; the latter cannot be changed for running programs.
#include "platform/system_proxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace kestrava::platform {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr const char* kHost = "127.0.0.1";
constexpr int kPort = 2080;
// The private ranges, loopback and local names that bypass the proxy.
constexpr const char* kIgnoreHosts[] = {"localhost",     "127.0.0.0/8",    "::1",
                                        "10.0.0.0/8",    "172.16.0.0/12", "192.168.0.0/16",
                                        "*.local",       nullptr};

struct SettingsUnref {
  void operator()(GSettings* s) const { g_object_unref(s); }
};
using Settings = std::unique_ptr<GSettings, SettingsUnref>;

GVariant* owned(GVariant* floating) { return g_variant_ref_sink(floating); }

struct Write {
  GSettings* settings;
  std::string schema;
  const char* key;
  GVariant* value;  // owned: taken with owned() and released with release()
};

std::string missing_schema_text(const std::string& id) {
  return "GSettings schema " + id + " is not installed";
}

// g_settings_new() aborts the process on a missing schema, so the schema is looked up first.
std::optional<std::string> open_settings(const std::string& id, Settings* out) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id.c_str(), TRUE) : nullptr;
  if (schema == nullptr) return missing_schema_text(id);
  out->reset(g_settings_new_full(schema, nullptr, nullptr));
  g_settings_schema_unref(schema);
  return std::nullopt;
}

// Each settings object is written as one change (delay and apply): a backend such as the
// keyfile one rewrites its whole file for every single key otherwise, and readers never see
// a half-written object. The objects are applied in the order of their first write.
std::optional<std::string> apply_writes(const std::vector<Write>& writes) {
  for (const Write& w : writes) {
    if (!g_settings_is_writable(w.settings, w.key)) {
      return "GSettings key " + w.schema + " " + w.key + " is not writable";
    }
  }
  std::vector<GSettings*> objects;
  for (const Write& w : writes) {
    if (std::find(objects.begin(), objects.end(), w.settings) == objects.end()) {
      objects.push_back(w.settings);
      g_settings_delay(w.settings);
    }
  }
  for (const Write& w : writes) {
    if (!g_settings_set_value(w.settings, w.key, w.value)) {
      for (GSettings* object : objects) g_settings_revert(object);
      return "failed to write GSettings key " + w.schema + " " + w.key;
    }
  }
  for (GSettings* object : objects) g_settings_apply(object);
  g_settings_sync();
  return std::nullopt;
}

// The address first and the mode last, so that "manual" never names a stale address.
std::vector<Write> proxy_on_writes(GSettings* proxy, GSettings* const (&children)[3],
                                   const std::string (&child_ids)[3]) {
  std::vector<Write> writes;
  for (int i = 0; i < 3; ++i) {
    writes.push_back({children[i], child_ids[i], "host", owned(g_variant_new_string(kHost))});
    writes.push_back({children[i], child_ids[i], "port", owned(g_variant_new_int32(kPort))});
  }
  writes.push_back({proxy, kSchema, "ignore-hosts", owned(g_variant_new_strv(kIgnoreHosts, -1))});
  writes.push_back({proxy, kSchema, "mode", owned(g_variant_new_string("manual"))});
  return writes;
}

void release(const std::vector<Write>& writes) {
  for (const Write& w : writes) g_variant_unref(w.value);
}

}  // namespace

std::optional<std::string> apply_system_proxy(bool enable) {
  Settings proxy;
  if (auto error = open_settings(kSchema, &proxy)) return error;
  if (!enable) {
    std::vector<Write> writes{{proxy.get(), kSchema, "mode", owned(g_variant_new_string("none"))}};
    auto error = apply_writes(writes);
    release(writes);
    return error;
  }
  const std::string child_ids[3] = {std::string(kSchema) + ".http", std::string(kSchema) + ".https",
                                    std::string(kSchema) + ".socks"};
  Settings children[3];
  for (int i = 0; i < 3; ++i) {
    if (auto error = open_settings(child_ids[i], &children[i])) return error;
  }
  GSettings* const raw[3] = {children[0].get(), children[1].get(), children[2].get()};
  std::vector<Write> writes = proxy_on_writes(proxy.get(), raw, child_ids);
  auto error = apply_writes(writes);
  release(writes);
  return error;
}

}  // namespace kestrava::platform
