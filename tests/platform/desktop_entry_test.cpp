// The Exec word of a desktop entry, read back by real readers: GLib's key file reader and
// shell word splitter read the words back, GLib's desktop entry loader runs the entry (a
// program at a hostile path, given a hostile argument, records what it was given), and
// desktop-file-validate checks the file.
#include "platform/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

// Folder names that a program's path may hold, each of them a trap for one rule of the
// format: the reserved characters of the quoting, the string value's escapes, field codes.
const std::vector<std::string> kHostileNames = {
    "with space",
    "quote\"d",
    "single'quote",
    "back`tick`",
    "$HOME and ${PATH}",
    "back\\slash",
    "two\\\\slashes and \\n",
    "trailing\\",
    "100% %f %u %% %",
    "semi;amp&pipe|lt<gt>",
    "glob*?[a] #hash ~tilde",
    "tab\there",
    "new\nline",
    "\xe6\xb1\x89\xe5\xad\x97 \xe8\xb7\xaf\xe5\xbe\x84",  // Chinese text
    " leading and trailing ",
};

// GLib's loader looks for the program named by the Exec's first word before it expands the
// field codes: a path that holds a "%" (written "%%") is not found, and the entry is not
// loaded. Such a path is read back, not run.
bool glib_loads_program_at(const std::string& name) { return name.find('%') == std::string::npos; }

std::string entry_text(const std::vector<std::string>& argv) {
  std::string exec;
  for (const std::string& word : argv)
    exec += (exec.empty() ? "" : " ") + platform::desktop_exec_word(word);
  return "[Desktop Entry]\nType=Application\nName=Probe\nExec=" + exec + "\n";
}

// A program that writes the words it was started with, its own path first, each ended by a
// NUL byte, to `record`.
void write_recorder(const fs::path& program, const fs::path& record) {
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" << record.string()
                         << "'\n";
  fs::permissions(program, fs::perms::owner_all);
}

// The Exec value as GLib's key file reader unescapes it, its "%%" read as "%" (the only
// field code the entry holds), split into words as a shell does.
std::vector<std::string> read_back_words(const fs::path& entry) {
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> words;
  gchar* exec = nullptr;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr))
    exec =
        g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  g_key_file_free(file);
  if (exec == nullptr) {
    ADD_FAILURE() << "no Exec read from " << entry;
    return words;
  }
  gchar** parts = g_strsplit(exec, "%%", -1);
  gchar* expanded = g_strjoinv("%", parts);
  g_strfreev(parts);
  g_free(exec);
  gchar** argv = nullptr;
  GError* error = nullptr;
  if (g_shell_parse_argv(expanded, nullptr, &argv, &error)) {
    for (gchar** word = argv; *word != nullptr; ++word) words.emplace_back(*word);
    g_strfreev(argv);
  } else {
    ADD_FAILURE() << "the Exec does not split: " << error->message;
    g_clear_error(&error);
  }
  g_free(expanded);
  return words;
}

std::vector<std::string> recorded_words(const fs::path& record) {
  const std::string text = test::read_file(record);
  std::vector<std::string> words;
  for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
       start = end + 1)
    words.push_back(text.substr(start, end - start));
  return words;
}

// The entry run by GLib as a desktop launches it; the words the program was given.
std::vector<std::string> launched_words(const fs::path& entry, const fs::path& record) {
  GError* error = nullptr;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) {
    ADD_FAILURE() << "GLib does not load " << entry;
    return {};
  }
  GPid pid = 0;
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer out) { *static_cast<GPid*>(out) = child; }, &pid,
      &error);
  g_object_unref(info);
  if (!launched) {
    ADD_FAILURE() << "GLib does not launch " << entry << ": " << error->message;
    g_clear_error(&error);
    return {};
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return recorded_words(record);
}

TEST(DesktopEntryTest, GLibReadsAndRunsTheProgramAtAHostilePathWithTheArgumentsAsGiven) {
  test::TempDir tmp;
  const fs::path record = tmp.path() / "words";
  for (const std::string& name : kHostileNames) {
    SCOPED_TRACE(name);
    const fs::path program = tmp.path() / name / "kestrava";
    write_recorder(program, record);
    const std::vector<std::string> argv = {program.string(), "--restore-proxy", name};
    const fs::path entry = tmp.write("probe.desktop", entry_text(argv));
    EXPECT_EQ(read_back_words(entry), argv) << test::read_file(entry);
    if (glib_loads_program_at(name)) {
      fs::remove(record);
      EXPECT_EQ(launched_words(entry, record), argv) << test::read_file(entry);
    }
    fs::remove_all(tmp.path() / name);
  }
}

TEST(DesktopEntryTest, DesktopFileValidateAcceptsTheEntryOfEveryHostilePath) {
  test::TempDir tmp;
  for (const std::string& name : kHostileNames) {
    SCOPED_TRACE(name);
    const fs::path entry =
        tmp.write("probe.desktop", entry_text({(tmp.path() / name / "kestrava").string(), name}));
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = -1;
    const gchar* argv[] = {"desktop-file-validate", entry.c_str(), nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                             nullptr, nullptr, &out, &err, &status, nullptr));
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out << err << test::read_file(entry);
    EXPECT_EQ(std::string(out) + err, "") << test::read_file(entry);
    g_free(out);
    g_free(err);
  }
}

}  // namespace
}  // namespace kestrava
