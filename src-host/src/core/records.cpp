/*
 * Translates between JSON and the structs behind the commands, replies and events. The decoders
 * check a command's arguments and give back a request, or an error naming the key and the command
 * at the first fault. In the other direction, status, traffic, measurements, connections and logs
 * become JSON values, and events become finished text with a `name` that tells them apart.
 * Arguments are held to strict types, whereas the engine's connection list is read leniently, with
 * blanks or zeros for what does not fit.
 */
#include "core/records.h"

#include <algorithm>
#include <unordered_set>

#include "core/engine_logs.h"
#include "platform/system_proxy.h"

namespace kestrava {

namespace {

Status invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return Status::Error("invalid args `" + std::string(key) + "` for command `" +
                       std::string(command) + "`: " + std::string(detail));
}

// Null means that the key is absent or that `object` is no object at all. A key whose value is
// JSON null still gives a pointer, so callers decide how to treat it. The pointer leads into
// `object` and must not outlive it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<SingboxStartReq> decode_start_req(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json* req = member(args, "req");
  if (req == nullptr) return invalid_args("req", command, "missing required key `req`");
  // A `req` that is not an object also ends up here as a missing member, so one message covers
  // both.
  const nlohmann::json* text = member(*req, "config_json");
  if (text == nullptr || !text->is_string()) {
    return invalid_args("req", command, "expected an object with a text member `config_json`");
  }
  return SingboxStartReq{text->get<std::string>()};
}

Result<bool> decode_enable(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json* enable = member(args, "enable");
  if (enable == nullptr) return invalid_args("enable", command, "missing required key `enable`");
  if (!enable->is_boolean()) return invalid_args("enable", command, "expected a boolean");
  return enable->get<bool>();
}

// Only `tags` is required, and it may be empty. An absent optional key leaves the default in
// MeasureReq, but one given as null is refused, because null fails the type check.
Result<MeasureReq> decode_measure_req(std::string_view command, const nlohmann::json& args) {
  MeasureReq req;
  const nlohmann::json* tags = member(args, "tags");
  if (tags == nullptr) return invalid_args("tags", command, "missing required key `tags`");
  if (!tags->is_array()) return invalid_args("tags", command, "expected an array of texts");
  std::unordered_set<std::string> seen;
  for (const nlohmann::json& tag : *tags) {
    if (!tag.is_string()) return invalid_args("tags", command, "expected an array of texts");
    // Keeps the first of equal tags and the order given: a, b, a becomes a, b.
    if (seen.insert(tag.get<std::string>()).second) req.tags.push_back(tag.get<std::string>());
  }
  if (const nlohmann::json* config = member(args, "config_json")) {
    if (!config->is_string()) return invalid_args("config_json", command, "expected a text");
    req.config_json = config->get<std::string>();
  }
  if (const nlohmann::json* url = member(args, "url")) {
    // The type is tested first, since get would throw on a value that is not text; the prefix test
    // is case-sensitive.
    if (!url->is_string() || url->get<std::string>().rfind("https://", 0) != 0) {
      return invalid_args("url", command, "expected an https:// address");
    }
    req.url = url->get<std::string>();
  }
  if (const nlohmann::json* timeout = member(args, "timeout_ms")) {
    // Compared as 64 bits before the narrowing to int, so a huge number cannot wrap into the
    // allowed range. One above the signed 64-bit maximum turns negative here and fails the lower
    // bound.
    if (!timeout->is_number_integer() || timeout->get<std::int64_t>() < 1 ||
        timeout->get<std::int64_t>() > kMaxMeasureTimeoutMs) {
      return invalid_args("timeout_ms", command,
                          "expected an integer from 1 to " + std::to_string(kMaxMeasureTimeoutMs));
    }
    req.timeout_ms = timeout->get<int>();
  }
  if (const nlohmann::json* concurrency = member(args, "concurrency")) {
    if (!concurrency->is_number_integer() || concurrency->get<std::int64_t>() < 1) {
      return invalid_args("concurrency", command, "expected an integer of at least 1");
    }
    // Too large a value is lowered to the maximum, unlike the timeout, which is refused.
    req.concurrency = static_cast<int>(
        std::min<std::int64_t>(concurrency->get<std::int64_t>(), kMaxMeasureConcurrency));
  }
  return req;
}

Result<CloseConnectionsReq> decode_close_connections(std::string_view command,
                                                     const nlohmann::json& args) {
  const nlohmann::json* id = member(args, "id");
  // Absent and null mean the same: a request without an id. An empty text is refused below, so
  // that it is not taken for that case.
  if (id == nullptr || id->is_null()) return CloseConnectionsReq{};
  if (!id->is_string() || id->get<std::string>().empty()) {
    return invalid_args("id", command, "expected a non-empty text");
  }
  return CloseConnectionsReq{id->get<std::string>()};
}

Result<ReadLogsReq> decode_read_logs(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json* after = member(args, "after");
  if (after == nullptr || after->is_null()) return ReadLogsReq{};
  // Zero is allowed. The signed read also refuses values above the signed 64-bit maximum, which
  // come out negative.
  if (!after->is_number_integer() || after->get<std::int64_t>() < 0) {
    return invalid_args("after", command, "expected a non-negative integer");
  }
  return ReadLogsReq{after->get<std::uint64_t>()};
}

Result<std::string> decode_log_level(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json* level = member(args, "level");
  if (level == nullptr) return invalid_args("level", command, "missing required key `level`");
  if (!level->is_string() || !EngineLogs::valid_level(level->get<std::string>())) {
    return invalid_args("level", command,
                        "expected one of trace, debug, info, warn, warning, error, fatal, panic");
  }
  return level->get<std::string>();
}

std::string unknown_command_text(const std::string& command) {
  return "command " + command + " not found";
}

// nlohmann's conversion hook: it lets the events below assign a StatusReply straight to `state`.
// The members under an `if` are left out when empty or false, so a reader must take a missing one
// as that.
void to_json(Reply& out, const StatusReply& reply) {
  const Reply address = reply.running ? Reply(platform::kLocalListener) : Reply();
  out = Reply::object();
  out["running"] = reply.running;
  out["proxy_enabled"] = reply.proxy_enabled;
  out["local_socks"] = address;
  out["local_http"] = address;
  if (!reply.notice.empty()) out["notice"] = reply.notice;
  if (reply.restarting) out["restarting"] = true;
  if (!reply.reason.empty()) out["reason"] = reply.reason;
  if (reply.recovering) out["recovering"] = true;
}

std::string engine_ended_event(const StatusReply& state) {
  Reply event = Reply::object();
  event["name"] = "engine-ended";
  event["state"] = state;
  return json_text(event);
}

std::string engine_restarting_event(int attempt, const std::string& reason) {
  Reply event = Reply::object();
  event["name"] = "engine-restarting";
  event["attempt"] = attempt;
  event["reason"] = reason;
  return json_text(event);
}

std::string engine_restarted_event(const StatusReply& state) {
  Reply event = Reply::object();
  event["name"] = "engine-restarted";
  event["state"] = state;
  return json_text(event);
}

std::string recovering_event() {
  Reply event = Reply::object();
  event["name"] = "recovering";
  return json_text(event);
}

std::string recovered_event(const StatusReply& state, const std::string& outcome,
                            const std::string& reason) {
  Reply event = Reply::object();
  event["name"] = "recovered";
  event["state"] = state;
  event["outcome"] = outcome;
  if (!reason.empty()) event["reason"] = reason;
  return json_text(event);
}

std::string measure_results_event(std::uint64_t run, const std::vector<Measurement>& results,
                                  bool done, const std::string& error) {
  // Indexed by the outcome's numeric value: the names must keep the order of MeasureOutcome, and a
  // new outcome needs one here.
  static constexpr const char* kOutcomes[] = {"ok", "timeout", "error", "unknown"};
  Reply list = Reply::array();
  for (const Measurement& m : results) {
    Reply item = Reply::object();
    item["tag"] = m.tag;
    // Null rather than 0 when there is no delay, so a failure cannot pass for an instant answer.
    item["delay_ms"] = m.delay_ms ? Reply(*m.delay_ms) : Reply();
    item["outcome"] = kOutcomes[static_cast<int>(m.outcome)];
    item["at"] = m.at_ms;
    list.push_back(std::move(item));
  }
  Reply event = Reply::object();
  event["name"] = "measure-results";
  event["run"] = run;
  event["results"] = std::move(list);
  event["done"] = done;
  if (!error.empty()) event["error"] = error;
  return json_text(event);
}

namespace {

Reply counts_json(const TrafficCounts& counts) {
  Reply out = Reply::object();
  out["up"] = counts.up;
  out["down"] = counts.down;
  return out;
}

}  // namespace

void to_json(Reply& out, const TrafficReport& report) {
  out = Reply::object();
  out["up"] = report.speed ? Reply(report.speed->up) : Reply();
  out["down"] = report.speed ? Reply(report.speed->down) : Reply();
  out["session"] = counts_json(report.session);
  out["today"] = counts_json(report.today);
  out["month"] = counts_json(report.month);
}

std::string traffic_event(const TrafficReport& report) {
  Reply event = Reply::object();
  event["name"] = "traffic";
  // Held in a named value because items() refers to it throughout the loop. The report's members
  // land beside `name`, not in an object of their own, so none of them may be called `name`.
  const Reply members(report);
  for (const auto& [key, value] : members.items()) event[key] = value;
  return json_text(event);
}

namespace {

// A missing member and one of another type both read as empty text.
std::string text_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The parser stores non-negative integers as unsigned, so a negative number or a fraction reads as
// 0.
std::uint64_t count_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value != nullptr && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

// "host:port", with an IPv6 address in brackets; the name the client gave before the address.
std::string address_of(const nlohmann::json& metadata, const char* host_key, const char* ip_key,
                       const char* port_key) {
  std::string host = host_key != nullptr ? text_member(metadata, host_key) : std::string();
  if (host.empty()) host = text_member(metadata, ip_key);
  // Brackets keep the address's colons apart from the port's: ::1 with port 443 gives [::1]:443.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const nlohmann::json* port = member(metadata, port_key);
  std::string port_text;
  if (port != nullptr && port->is_string()) port_text = port->get<std::string>();
  if (port != nullptr && port->is_number_unsigned())
    port_text = std::to_string(port->get<std::uint64_t>());
  return port_text.empty() ? host : host + ":" + port_text;
}

}  // namespace

// A null list stands for an engine that is not running: `running` is false, the totals are 0 and
// the array is empty. A list without usable connections still reports `running` as true, so a
// reader can tell idle from stopped.
Reply connections_reply(const nlohmann::json* engine_list) {
  Reply list = Reply::array();
  const nlohmann::json* found =
      engine_list != nullptr ? member(*engine_list, "connections") : nullptr;
  if (found != nullptr && found->is_array()) {
    for (const nlohmann::json& entry : *found) {
      const std::string id = text_member(entry, "id");
      if (id.empty()) continue;
      const nlohmann::json* metadata = member(entry, "metadata");
      const nlohmann::json none = nlohmann::json::object();
      // Both choices are const lvalues, so this binds to an existing object without copying;
      // `none` makes the reads below give blanks.
      const nlohmann::json& meta = metadata != nullptr && metadata->is_object() ? *metadata : none;
      Reply chains = Reply::array();
      if (const nlohmann::json* given = member(entry, "chains");
          given != nullptr && given->is_array()) {
        for (const nlohmann::json& hop : *given) {
          if (hop.is_string()) chains.push_back(hop.get<std::string>());
        }
      }
      Reply item = Reply::object();
      item["id"] = id;
      item["network"] = text_member(meta, "network");
      item["destination"] = address_of(meta, "host", "destinationIP", "destinationPort");
      item["source"] = address_of(meta, nullptr, "sourceIP", "sourcePort");
      item["chains"] = std::move(chains);
      item["rule"] = text_member(entry, "rule");
      item["rule_payload"] = text_member(entry, "rulePayload");
      item["upload"] = count_member(entry, "upload");
      item["download"] = count_member(entry, "download");
      item["start"] = text_member(entry, "start");
      list.push_back(std::move(item));
    }
  }
  Reply reply = Reply::object();
  reply["running"] = engine_list != nullptr;
  // The engine's own totals, not a sum over the list, so skipped entries make no difference.
  reply["upload_total"] = engine_list != nullptr ? count_member(*engine_list, "uploadTotal") : 0;
  reply["download_total"] =
      engine_list != nullptr ? count_member(*engine_list, "downloadTotal") : 0;
  reply["connections"] = std::move(list);
  return reply;
}

// Engine lines become objects with their details, while the host's lines stay plain texts. Either
// list is an empty array, not null, when there are no lines.
Reply logs_reply(const std::string& level, const std::vector<LogLine>& engine,
                 const std::vector<std::string>& host) {
  Reply lines = Reply::array();
  for (const LogLine& line : engine) {
    Reply item = Reply::object();
    item["seq"] = line.seq;
    item["at"] = line.at_ms;
    item["level"] = line.level;
    item["text"] = line.text;
    lines.push_back(std::move(item));
  }
  Reply reply = Reply::object();
  reply["level"] = level;
  reply["engine"] = std::move(lines);
  reply["host"] = host;
  return reply;
}

// Compact, on one line, with non-ASCII text left unescaped. The replace handler turns invalid
// UTF-8 into U+FFFD; the default one would throw, and a single bad byte in a log line would lose
// the whole reply.
std::string json_text(const Reply& value) {
  return value.dump(-1, ' ', false, Reply::error_handler_t::replace);
}

std::string json_string(const std::string& text) { return json_text(Reply(text)); }

}  // namespace kestrava
