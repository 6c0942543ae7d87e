#include "core/engine_output.h"

#include <cctype>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

namespace kestrava {

namespace fs = std::filesystem;

namespace {

// The last `count` bytes of `file` (all of it when shorter); nothing when it cannot be read.
std::optional<std::string> read_tail(const fs::path& file, std::uintmax_t count) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::uintmax_t from = size > count ? size - count : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Terminal colour codes (ESC [ ... final byte) go: sing-box colours its levels.
std::string without_colours(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
      continue;
    }
    out += line[i];
  }
  return out;
}

bool has_word(const std::string& line, const std::string& word) {
  for (std::size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
    const bool starts = at == 0 || !std::isalpha(static_cast<unsigned char>(line[at - 1]));
    const std::size_t end = at + word.size();
    const bool ends = end == line.size() || !std::isalpha(static_cast<unsigned char>(line[end]));
    if (starts && ends) return true;
  }
  return false;
}

// A line of level warning or worse, or the Go runtime's own last words.
bool is_complaint(const std::string& line) {
  for (const char* level : {"WARN", "ERROR", "FATAL", "PANIC"}) {
    if (has_word(line, level)) return true;
  }
  return line.rfind("panic:", 0) == 0 || line.rfind("fatal error:", 0) == 0;
}

// At most `length` bytes, not cutting a UTF-8 character in two.
std::string cut(std::string line, std::size_t length) {
  if (line.size() <= length) return line;
  std::size_t at = length;
  while (at > 0 && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) --at;
  line.resize(at);
  return line + "...";
}

}  // namespace

Status trim_engine_output(const fs::path& file, std::uintmax_t bound) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size <= bound) return Status::OK();
  std::optional<std::string> kept = read_tail(file, kEngineOutputKept);
  if (!kept) return Status::Error("read the engine's output");
  if (const std::size_t line_end = kept->find('\n'); line_end != std::string::npos) {
    kept->erase(0, line_end + 1);
  }
  fs::resize_file(file, 0, ec);
  if (ec) return Status::Error("shorten the engine's output: " + ec.message());
  // Appended, as the engine appends: whatever it wrote since the shortening stays.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << *kept;
  out.flush();
  if (!out) return Status::Error("write the engine's output back");
  return Status::OK();
}

std::string engine_complaints(const fs::path& file) {
  std::optional<std::string> tail = read_tail(file, kEngineOutputKept);
  if (!tail) return {};
  std::deque<std::string> complaints;
  std::istringstream lines(*tail);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = without_colours(line);
    if (!is_complaint(line)) continue;
    complaints.push_back(cut(without_secrets(line), kEngineReasonLineLength));
    if (complaints.size() > kEngineReasonLines) complaints.pop_front();
  }
  std::string text;
  for (const std::string& line : complaints) text += (text.empty() ? "" : "\n") + line;
  return text;
}

std::string without_secrets(std::string text) {
  constexpr std::size_t kSecretLike = 32;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && is_hex(text[run])) ++run;
    if (run - i >= kSecretLike) {
      out += "[hidden]";
    } else {
      out.append(text, i, run - i);
    }
    if (run < text.size()) out += text[run];
    i = run + 1;
  }
  return out;
}

std::string ended_with_complaints(const fs::path& file, const std::string& how) {
  const std::string complaints = engine_complaints(file);
  if (complaints.empty()) return how;
  return complaints + " (" + how + ")";
}

}  // namespace kestrava
