// GNOME's proxy settings through GSettings. Other desktops read the same keys or the
// environment; the latter cannot be changed for running programs.
#define G_SETTINGS_ENABLE_BACKEND
#include "platform/system_proxy.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/desktop_entry.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrava::platform {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr const char* kChildSchemas[] = {
    "org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"};
// The private ranges, loopback and local names that bypass the proxy.
constexpr const char* kIgnoreHosts[] = {"localhost",     "127.0.0.0/8",    "::1",     "10.0.0.0/8",
                                        "172.16.0.0/12", "192.168.0.0/16", "*.local", nullptr};
constexpr const char* kNotSaved = "the system proxy settings could not be saved";
constexpr int kSaveAttempts = 3;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Settings = std::unique_ptr<GSettings, GObjectUnref>;
using Backend = std::unique_ptr<GSettingsBackend, GObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

Variant owned(GVariant* floating) { return Variant(g_variant_ref_sink(floating)); }

// One key's new value; a null value resets the key to its default (unsets it).
struct Write {
  std::string schema;
  std::string key;
  Variant value;
};

// What capture_system_proxy records: the keys the switch writes and those that decide over
// them, the mode last.
struct Key {
  const char* schema;
  const char* key;
};
constexpr Key kRecordedKeys[] = {{kChildSchemas[0], "host"},  {kChildSchemas[0], "port"},
                                 {kChildSchemas[1], "host"},  {kChildSchemas[1], "port"},
                                 {kChildSchemas[2], "host"},  {kChildSchemas[2], "port"},
                                 {kSchema, "ignore-hosts"},   {kSchema, "autoconfig-url"},
                                 {kSchema, "use-same-proxy"}, {kSchema, "mode"}};
// The record's form: (schema, key, the user's value or nothing).
constexpr const char* kRecordType = "a(ssmv)";

// The address first and the mode last, so that "manual" never names a stale address.
std::vector<Write> writes_for(bool enable) {
  std::vector<Write> writes;
  if (enable) {
    for (const char* child : kChildSchemas) {
      writes.push_back({child, "host", owned(g_variant_new_string(product::kListenerHost))});
      writes.push_back({child, "port", owned(g_variant_new_int32(product::kListenerPort))});
    }
    writes.push_back({kSchema, "ignore-hosts", owned(g_variant_new_strv(kIgnoreHosts, -1))});
  }
  writes.push_back({kSchema, "mode", owned(g_variant_new_string(enable ? "manual" : "none"))});
  return writes;
}

// The settings objects of the writes' schemas on `backend` (null: the default one), the
// proxy schema first, so that a missing installation is named by it.
class SettingsSet {
 public:
  // g_settings_new() aborts the process on a missing schema, so each is looked up first.
  Status open(const std::vector<Write>& writes, GSettingsBackend* backend) {
    std::vector<std::string> ids{kSchema};
    for (const Write& w : writes)
      if (std::find(ids.begin(), ids.end(), w.schema) == ids.end()) ids.push_back(w.schema);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    for (const std::string& id : ids) {
      GSettingsSchema* schema =
          source ? g_settings_schema_source_lookup(source, id.c_str(), TRUE) : nullptr;
      if (schema == nullptr) return Status::Error("GSettings schema " + id + " is not installed");
      objects_.emplace_back(id, Settings(g_settings_new_full(schema, backend, nullptr)));
      g_settings_schema_unref(schema);
    }
    return Status::OK();
  }

  GSettings* find(const std::string& schema) const {
    for (const auto& [id, settings] : objects_)
      if (id == schema) return settings.get();
    return nullptr;
  }

  template <typename F>
  void each(F f) const {
    for (const auto& entry : objects_) f(entry.second.get());
  }

 private:
  std::vector<std::pair<std::string, Settings>> objects_;
};

// Each settings object is written as one change (delay and apply): a backend such as the
// keyfile one rewrites its whole file for every single key otherwise, and readers never see
// a half-written object.
Status apply_writes(const std::vector<Write>& writes, const SettingsSet& settings) {
  for (const Write& w : writes) {
    if (!g_settings_is_writable(settings.find(w.schema), w.key.c_str())) {
      return Status::Error("GSettings key " + w.schema + " " + w.key + " is not writable");
    }
  }
  settings.each(g_settings_delay);
  for (const Write& w : writes) {
    if (!w.value) {
      g_settings_reset(settings.find(w.schema), w.key.c_str());
    } else if (!g_settings_set_value(settings.find(w.schema), w.key.c_str(), w.value.get())) {
      settings.each(g_settings_revert);
      return Status::Error("failed to write GSettings key " + w.schema + " " + w.key);
    }
  }
  settings.each(g_settings_apply);
  return Status::OK();
}

std::string type_name_of(gpointer object) { return G_OBJECT_TYPE_NAME(object); }

// A backend that reads what the store holds now, not what this process has written: the
// keyfile backend keeps its own copy of the file in memory whether or not saving it
// worked, so its file is read by a fresh backend; the others (dconf) drop a change that
// could not be saved once the writes are synced.
Backend fresh_reader(GSettingsBackend* current) {
  if (type_name_of(current) == "GKeyfileSettingsBackend") {
    gchar* file =
        g_build_filename(g_get_user_config_dir(), "glib-2.0", "settings", "keyfile", nullptr);
    Backend reader(g_keyfile_settings_backend_new(file, "/", nullptr));
    g_free(file);
    return reader;
  }
  return Backend(G_SETTINGS_BACKEND(g_object_ref(current)));
}

Status check_saved(const std::vector<Write>& writes, GSettingsBackend* current) {
  Backend reader = fresh_reader(current);
  SettingsSet saved;
  if (Status s = saved.open(writes, reader.get()); !s.ok()) return s;
  for (const Write& w : writes) {
    // The user's own value: a default that happens to equal the write proves nothing.
    Variant value(g_settings_get_user_value(saved.find(w.schema), w.key.c_str()));
    const bool kept = w.value ? value && g_variant_equal(value.get(), w.value.get()) : !value;
    if (!kept) {
      return Status::Error(std::string(kNotSaved) + ": the settings store did not keep " +
                           w.schema + " " + w.key);
    }
  }
  return Status::OK();
}

Status save(const std::vector<Write>& writes) {
  Backend current(g_settings_backend_get_default());
  const std::string backend_type = type_name_of(current.get());
  if (backend_type == "GMemorySettingsBackend" || backend_type == "GNullSettingsBackend") {
    return Status::Error(std::string(kNotSaved) +
                         ": no settings store is available (changes would stay in memory)");
  }
  SettingsSet settings;
  if (Status s = settings.open(writes, nullptr); !s.ok()) return s;
  // The store may lose a write to a change of its own arriving at the same time (the keyfile
  // store reloads its file on the main thread while the switch writes from another): the
  // writes are made again, a few times, before the switch is reported as failed.
  Status saved;
  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    if (Status s = apply_writes(writes, settings); !s.ok()) return s;
    // Waits until the store has taken the writes (or given up on them).
    g_settings_sync();
    saved = check_saved(writes, current.get());
    if (saved.ok()) break;
  }
  return saved;
}

// The recorded keys, each with no value: only their schemas are opened.
std::vector<Write> recorded_keys() {
  std::vector<Write> keys;
  for (const Key& k : kRecordedKeys) keys.push_back({k.schema, k.key, nullptr});
  return keys;
}

std::string text_of(GVariant* value) {
  gchar* text = g_variant_print(value, TRUE);
  std::string out(text);
  g_free(text);
  return out;
}

// The writes that put a record back; refused when the text is not a whole record of the keys
// this program records.
Result<std::vector<Write>> parse_record(const std::string& captured) {
  GError* error = nullptr;
  GVariant* parsed =
      g_variant_parse(G_VARIANT_TYPE(kRecordType), captured.c_str(), nullptr, nullptr, &error);
  if (parsed == nullptr) {
    std::string reason = error ? error->message : "unreadable";
    g_clear_error(&error);
    return Status::Error("the recorded proxy settings are damaged: " + reason);
  }
  Variant record = owned(parsed);
  std::vector<Write> writes;
  GVariantIter entries;
  g_variant_iter_init(&entries, record.get());
  const gchar* schema = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&entries, "(&s&smv)", &schema, &key, &value)) {
    // Only the keys this program records are ever written back.
    const bool known = std::any_of(
        std::begin(kRecordedKeys), std::end(kRecordedKeys),
        [&](const Key& k) { return std::string(k.schema) == schema && std::string(k.key) == key; });
    Variant inner(value);
    if (!known)
      return Status::Error(std::string("the recorded proxy settings name ") + schema + " " + key);
    writes.push_back({schema, key, std::move(inner)});
  }
  return writes;
}

std::filesystem::path login_entry() {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" /
         (std::string(product::kIdentifier) + "-restore-proxy.desktop");
}

}  // namespace

Status write_system_proxy(bool enable) { return save(writes_for(enable)); }

Result<std::string> capture_system_proxy() {
  const std::vector<Write> keys = recorded_keys();
  SettingsSet settings;
  if (Status s = settings.open(keys, nullptr); !s.ok()) return s;
  GVariantBuilder record;
  g_variant_builder_init(&record, G_VARIANT_TYPE(kRecordType));
  for (const Write& k : keys) {
    GVariant* value = g_settings_get_user_value(settings.find(k.schema), k.key.c_str());
    g_variant_builder_add(&record, "(ssmv)", k.schema.c_str(), k.key.c_str(), value);
    if (value) g_variant_unref(value);
  }
  Variant built = owned(g_variant_builder_end(&record));
  return text_of(built.get());
}

Status put_back_system_proxy(const std::string& captured) {
  Result<std::vector<Write>> writes = parse_record(captured);
  if (!writes.ok()) return writes.status();
  return save(*writes);
}

Status check_system_proxy_record(const std::string& captured) {
  return parse_record(captured).status();
}

bool system_proxy_is_ours() {
  const std::vector<Write> keys = recorded_keys();
  SettingsSet settings;
  if (!settings.open(keys, nullptr).ok()) return false;
  gchar* mode = g_settings_get_string(settings.find(kSchema), "mode");
  gchar* host = g_settings_get_string(settings.find(kChildSchemas[0]), "host");
  const int port = g_settings_get_int(settings.find(kChildSchemas[0]), "port");
  const bool ours = std::string(mode) == "manual" && std::string(host) == product::kListenerHost &&
                    port == product::kListenerPort;
  g_free(mode);
  g_free(host);
  return ours;
}

Status set_put_back_at_login(bool present) {
  const std::filesystem::path entry = login_entry();
  std::error_code ec;
  if (!present) {
    std::filesystem::remove(entry, ec);
    if (ec) return Status::Error("remove " + entry.string() + ": " + ec.message());
    return Status::OK();
  }
  std::optional<std::filesystem::path> program = executable_path();
  if (!program) return Status::Error("the program's own path is unknown");
  const std::string program_text = path_to_utf8(*program);
  if (!g_utf8_validate(program_text.data(), static_cast<gssize>(program_text.size()), nullptr))
    return Status::Error("the program's path is not UTF-8 text, which a log-in entry cannot name");
  std::filesystem::create_directories(entry.parent_path(), ec);
  const std::string text = std::string("[Desktop Entry]\n") +
                           "Type=Application\n"
                           "Name=Kestrava: put the proxy settings back\n"
                           "Exec=" +
                           desktop_exec_word(program_text) + " " + kRestoreProxyArgument +
                           "\n"
                           "NoDisplay=true\n"
                           "X-GNOME-Autostart-enabled=true\n";
  return replace_file_atomically(entry, text).prefixed("write " + entry.string());
}

bool put_back_at_login_is_set() {
  std::error_code ec;
  return std::filesystem::exists(login_entry(), ec);
}

}  // namespace kestrava::platform
