// The engine's log as the host reads it from the controller (GET /logs?level=), while an
// engine that the host started runs: the last lines kept in memory for the page's log view,
// at the level the user chose. Nothing that could be a secret is kept: the controller's own
// secret, and anything that reads as a password, a token, a subscription address or the
// credentials of an address, is blotted out before a line is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "core/controller_stream.h"
#include "core/engine_controller.h"

namespace kestrava {

// `text` with every secret blotted out ("***"): each of `secrets` where it occurs, the values
// of password, token, secret, uuid and auth fields ("password=x", "\"token\":\"x\""), a bearer
// token, the credentials of an address ("socks5://user:pass@host") and the token of a
// subscription address ("/sub/<token>").
std::string redacted(std::string text, const std::vector<std::string>& secrets = {});

struct LogLine {
  std::uint64_t seq = 0;   // 1 for the first line kept, one more for each after it
  std::int64_t at_ms = 0;  // when it came, Unix milliseconds
  std::string level;       // as the engine names it: "debug", "info", "warn", "error" ...
  std::string text;
};

class EngineLogs {
 public:
  static constexpr std::size_t kKept = 1000;
  static constexpr const char* kDefaultLevel = "info";

  EngineLogs() = default;
  ~EngineLogs();
  EngineLogs(const EngineLogs&) = delete;
  EngineLogs& operator=(const EngineLogs&) = delete;

  // The levels the engine takes, from the most to the least said.
  static bool valid_level(std::string_view level);

  // Reads the log of the engine that `controller` belongs to, at the chosen level, in place of
  // any read before.
  void follow(const EngineController& controller) EXCLUDES(follow_mu_, mu_);
  // Stops reading; the lines kept stay.
  void unfollow() EXCLUDES(follow_mu_, mu_);
  // From now on the engine is read at `level` (valid_level); the reading under way starts
  // again with it.
  void set_level(const std::string& level) EXCLUDES(follow_mu_, mu_);
  std::string level() const EXCLUDES(mu_);

  // One line of the engine's log stream ({"type":<level>,"payload":<text>}), kept redacted;
  // the oldest goes past kKept. Anything else is skipped.
  void take(const std::string& stream_line) EXCLUDES(mu_);
  // The lines kept whose seq is above `seq`, oldest first.
  std::vector<LogLine> after(std::uint64_t seq) const EXCLUDES(mu_);

 private:
  void restart_locked() REQUIRES(follow_mu_) EXCLUDES(mu_);

  Mutex follow_mu_ ACQUIRED_BEFORE(mu_);
  std::optional<EngineController> controller_ GUARDED_BY(follow_mu_);
  std::unique_ptr<ControllerStream> stream_ GUARDED_BY(follow_mu_);

  mutable Mutex mu_;
  std::string level_ GUARDED_BY(mu_) = kDefaultLevel;
  std::string secret_ GUARDED_BY(mu_);
  std::vector<LogLine> lines_ GUARDED_BY(mu_);  // a ring of kKept, oldest at `first_`
  std::size_t first_ GUARDED_BY(mu_) = 0;
  std::uint64_t last_seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace kestrava
