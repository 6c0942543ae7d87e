// The records that cross between page and host, decoded and encoded here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace kestrava {

// What a command answers: any JSON value. Object members keep the order they were set in,
// which is the order the page receives them in.
using Reply = nlohmann::ordered_json;

// Argument of start_singbox (key `req`): the whole engine configuration, written unchanged.
struct SingboxStartReq {
  std::string config_json;
};

// The reply of the engine and proxy commands.
struct StatusReply {
  bool running = false;
  bool proxy_enabled = false;
  // The host's word for the user (AppState::notice); empty: none.
  std::string notice;
  // An engine that ended by itself is being started again (AppState::restarting).
  bool restarting = false;
  // Why the engine ended, when the host gave up starting it again (AppState::end_reason).
  std::string reason;
  // The connection is being recovered after a sleep or a change of network
  // (AppState::recovering): a gap while its engine is started again is not its end either.
  bool recovering = false;
};

// Arguments of measure_nodes: which nodes, in the order the page wants them measured (the
// rows in view and the chosen node first), and how.
struct MeasureReq {
  std::vector<std::string> tags;  // each tag once, in the page's order
  // The page's engine configuration, for when no engine runs: the nodes are then measured
  // through a private engine built from it. Empty: none sent.
  std::string config_json;
  std::string url;  // empty: the engine's default
  int timeout_ms = 5000;
  int concurrency = 32;
};
inline constexpr int kMaxMeasureTimeoutMs = 32767;  // the engine reads the limit as 16 bits
inline constexpr int kMaxMeasureConcurrency = 128;

// How one node's measurement came out.
enum class MeasureOutcome { kOk, kTimeout, kError, kUnknown };
struct Measurement {
  std::string tag;
  MeasureOutcome outcome = MeasureOutcome::kError;
  std::optional<int> delay_ms;  // only for kOk
  std::int64_t at_ms = 0;       // when it was known, Unix milliseconds
};

// Bytes carried by the engine, up (sent by the user's programs) and down.
struct TrafficCounts {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const TrafficCounts&) const = default;
};

// What the host has counted: the last second's bytes while it reads the engine's traffic
// (nothing otherwise), and the totals of this connection, of today and of this month.
struct TrafficReport {
  std::optional<TrafficCounts> speed;
  TrafficCounts session;
  TrafficCounts today;
  TrafficCounts month;
};

// Argument of close_connections: the connection to close (key `id`); none: all of them.
struct CloseConnectionsReq {
  std::optional<std::string> id;
};

// Argument of read_logs: the engine's lines after this one (key `after`, 0 when absent).
struct ReadLogsReq {
  std::uint64_t after = 0;
};

// The argument decoders: each names `command` in its refusals ("invalid args `<key>` for
// command `<command>`: <what is wrong>").

// `req`: an object with a text member `config_json`; other members ignored.
Result<SingboxStartReq> decode_start_req(std::string_view command, const nlohmann::json& args);

// `enable`: a JSON boolean, nothing else converted.
Result<bool> decode_enable(std::string_view command, const nlohmann::json& args);

// measure_nodes: `tags` an array of texts (repeats dropped, the first kept); `config_json`,
// `url` texts, the url an https one (the engine ignores others); `timeout_ms` an integer
// 1..kMaxMeasureTimeoutMs; `concurrency` an integer of at least 1, held to
// kMaxMeasureConcurrency. Missing ones take the defaults.
Result<MeasureReq> decode_measure_req(std::string_view command, const nlohmann::json& args);

// close_connections: `id`, when given, a non-empty text.
Result<CloseConnectionsReq> decode_close_connections(std::string_view command,
                                                     const nlohmann::json& args);

// read_logs: `after`, when given, a non-negative integer.
Result<ReadLogsReq> decode_read_logs(std::string_view command, const nlohmann::json& args);

// set_log_level: `level`, one the engine takes (EngineLogs::valid_level).
Result<std::string> decode_log_level(std::string_view command, const nlohmann::json& args);

// "command <name> not found"
std::string unknown_command_text(const std::string& command);

// {"running":..,"proxy_enabled":..,"local_socks":..,"local_http":..}; both addresses are the
// local listener while running and null otherwise; then "notice":<text> when there is one,
// "restarting":true while an ended engine is started again, "reason":<text> when there is one,
// "recovering":true while the connection is recovered after a sleep or a change of network.
// Found by nlohmann::json's conversions: Reply(status_reply).
void to_json(Reply& out, const StatusReply& reply);

// The host event that tells the page its engine has ended by itself, with the state the end
// left (the system proxy already put back when it pointed at that engine), so that the page
// has nothing to ask: {"name":"engine-ended","state":<the status reply>}.
// When the host has given up starting it again, the state carries the reason.
std::string engine_ended_event(const StatusReply& state);

// The events of an engine that ended by itself and is started again (watch_host):
// {"name":"engine-restarting","attempt":<1..>,"reason":<how it ended>} before each attempt,
// {"name":"engine-restarted","state":<the status reply>} once one runs.
std::string engine_restarting_event(int attempt, const std::string& reason);
std::string engine_restarted_event(const StatusReply& state);
// The events of a recovery after a sleep or a change of network (recovery.h):
// {"name":"recovering"} when it begins, {"name":"recovered","state":<the status reply>,
// "outcome":"ok"|"restarted"|"failed"} when it ends, with "reason":<text> after the outcome
// when there is one (why the engine was started again, or why the connection ended).
std::string recovering_event();
std::string recovered_event(const StatusReply& state, const std::string& outcome,
                            const std::string& reason);
// The host event that carries a batch of one measuring run's results:
// {"name":"measure-results","run":<id>,"results":[{"tag":..,"delay_ms":<ms>|null,
// "outcome":"ok"|"timeout"|"error"|"unknown","at":<unix ms>},...],"done":<bool>}; with
// "error":<text> after "done" when the run could not measure at all.
std::string measure_results_event(std::uint64_t run, const std::vector<Measurement>& results,
                                  bool done, const std::string& error = {});

// The reply of traffic_totals: {"up":<bytes>|null,"down":<bytes>|null,"session":{"up":..,
// "down":..},"today":{..},"month":{..}}; up and down are the last second's, null while the
// host reads no traffic. Found by nlohmann::json's conversions: Reply(report).
void to_json(Reply& out, const TrafficReport& report);

// The host event of every second in which the host read the engine's traffic:
// {"name":"traffic", then the members of the traffic_totals reply}.
std::string traffic_event(const TrafficReport& report);

// The reply of list_connections, from the engine's own list (GET /connections; none while no
// engine with a controller the host knows runs):
// {"running":bool,"upload_total":<bytes>,"download_total":<bytes>,"connections":[{"id":..,
// "network":"tcp"|"udp","destination":"<host or address>:<port>","source":"<address>:<port>",
// "chains":[<the node first, back to the route's outbound>],"rule":..,"rule_payload":..,
// "upload":<bytes>,"download":<bytes>,"start":<RFC 3339 text>},...]}. An entry without a
// text id is left out; a member of the wrong type reads as empty or 0.
Reply connections_reply(const nlohmann::json* engine_list);

// The reply of read_logs: {"level":<the engine's level>,"engine":[{"seq":..,"at":<unix ms>,
// "level":..,"text":..},...],"host":[<the host's own log lines>,...]}.
struct LogLine;
Reply logs_reply(const std::string& level, const std::vector<LogLine>& engine,
                 const std::vector<std::string>& host);

// `value` as compact JSON text. Bytes that are not UTF-8 (a system message in another
// locale) are replaced, so that a reply or an error never turns into an exception.
std::string json_text(const Reply& value);

// `text` as a JSON string, by json_text.
std::string json_string(const std::string& text);

}  // namespace kestrava
