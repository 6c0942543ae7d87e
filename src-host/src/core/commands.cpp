#include "core/commands.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>

#include "base/data_folder.h"
#include "core/engine_logs.h"
#include "core/engine_output.h"
#include "core/engine_start.h"
#include "core/lifecycle.h"
#include "core/measure_desk.h"
#include "core/settings.h"
#include "platform/login_start.h"

namespace kestrava {

namespace {

using nlohmann::json;

// A table entry whose body takes its argument decoded: `decode` names the command in its
// refusals, and `run` answers with the status reply or an error.
template <typename Arg, typename Run>
Command entry(std::string name, Lane lane, Result<Arg> (*decode)(std::string_view, const json&),
              Run run) {
  return {std::move(name), lane,
          [decode, run](AppState& state, const HostEnv& env, std::string_view command,
                        const json& args) -> Result<Reply> {
            Result<Arg> arg = decode(command, args);
            if (!arg.ok()) return arg.status();
            Result<StatusReply> reply = run(state, env, *arg);
            if (!reply.ok()) return reply.status();
            return Reply(*reply);
          }};
}

// The argument of a command that takes none: whatever is sent is ignored.
struct NoArgs {};
Result<NoArgs> no_args(std::string_view, const json&) { return NoArgs{}; }

// A table entry whose body answers a JSON value of its own, taking no argument.
Command plain_entry(std::string name, Lane lane,
                    std::function<Result<Reply>(AppState&, const HostEnv&)> run) {
  return {std::move(name), lane,
          [run = std::move(run)](AppState& state, const HostEnv& env, std::string_view,
                                 const json&) { return run(state, env); }};
}

Reply settings_reply(const Settings& settings) {
  Reply reply = Reply::object();
  reply["start_at_login"] = settings.start_at_login;
  reply["auto_connect"] = settings.auto_connect;
  return reply;
}

Result<std::filesystem::path> data_folder_of(const HostEnv& env) {
  std::optional<std::filesystem::path> data = env.data_dir();
  if (!data) return Status::Error("the data folder cannot be found");
  return *data;
}

// The host's own log of this run (data_folder::log_file), its last lines, redacted as the
// engine's are; none without a data folder or a log.
std::vector<std::string> host_log_lines(const HostEnv& env) {
  constexpr std::size_t kHostLines = 500;
  std::vector<std::string> lines;
  const std::optional<std::filesystem::path> data = env.data_dir();
  if (!data) return lines;
  std::ifstream in(data_folder::log_file(*data), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    lines.push_back(redacted(std::move(line)));
    if (lines.size() > 2 * kHostLines) lines.erase(lines.begin(), lines.end() - kHostLines);
  }
  if (lines.size() > kHostLines) lines.erase(lines.begin(), lines.end() - kHostLines);
  return lines;
}

Result<Reply> get_settings(const HostEnv& env) {
  Result<std::filesystem::path> data = data_folder_of(env);
  if (!data.ok()) return data.status();
  return settings_reply(read_settings(*data));
}

Result<Reply> set_settings(const HostEnv& env, std::string_view command, const json& args) {
  const auto invalid = [command](const std::string& detail) {
    return Status::Error("invalid args `settings` for command `" + std::string(command) +
                         "`: " + detail);
  };
  if (!args.is_object() || !args.contains("settings")) return invalid("missing required key");
  const json& given = args["settings"];
  if (!given.is_object()) return invalid("expected an object");
  Result<std::filesystem::path> data = data_folder_of(env);
  if (!data.ok()) return data.status();
  Settings settings = read_settings(*data);
  for (auto [key, flag] :
       {std::pair<const char*, bool*>{"start_at_login", &settings.start_at_login},
        {"auto_connect", &settings.auto_connect}}) {
    if (!given.contains(key)) continue;
    if (!given[key].is_boolean()) return invalid(std::string("`") + key + "` is not a boolean");
    *flag = given[key].get<bool>();
  }
  if (Status s = platform::set_start_at_login(settings.start_at_login); !s.ok()) return s;
  if (Status s = write_settings(*data, settings); !s.ok()) return s;
  return settings_reply(settings);
}

}  // namespace

Result<StatusReply> status(AppState& state) {
  const bool restarting = state.restarting();
  const bool recovering = state.recovering();
  const bool running = state.engine_running();
  StatusReply reply{running, state.proxy_enabled(), state.take_notice(), restarting};
  reply.recovering = recovering;
  if (!running && !restarting && !recovering) reply.reason = state.end_reason();
  return reply;
}

Result<StatusReply> stop_singbox(AppState& state) {
  return StatusReply{false, state.stop_engine()};
}

Result<StatusReply> start_singbox(AppState& state, const HostEnv& env, const SingboxStartReq& req) {
  if (Status s = start_engine(state, env, req.config_json); !s.ok()) return s;
  // An engine that ends by itself from now on is started again with this document.
  state.remember_document(req.config_json);
  return StatusReply{true, state.proxy_enabled()};
}

Result<StatusReply> set_system_proxy(AppState& state, const HostEnv& env, bool enable) {
  if (Status s = noting_damaged_record(
          state, env, [&] { return state.switch_proxy(enable, env.switch_system_proxy); });
      !s.ok()) {
    return s;
  }
  return StatusReply{state.engine_running(), enable, state.take_notice()};
}

CommandTable host_commands(LaunchFacts launch) {
  // The plan is told once per process: the flag lives with the table.
  auto plan_told = std::make_shared<std::atomic<bool>>(false);
  // The table's measuring runs: they end when the table (the bridge that holds it) does.
  auto desk = std::make_shared<MeasureDesk>();
  return {
      entry("start_singbox", Lane::kEngine, decode_start_req,
            [](AppState& state, const HostEnv& env, const SingboxStartReq& req) {
              return start_singbox(state, env, req);
            }),
      entry("stop_singbox", Lane::kEngine, no_args,
            [](AppState& state, const HostEnv&, NoArgs) { return stop_singbox(state); }),
      entry("set_system_proxy", Lane::kProxy, decode_enable,
            [](AppState& state, const HostEnv& env, bool enable) {
              return set_system_proxy(state, env, enable);
            }),
      plain_entry("get_settings", Lane::kNone,
                  [](AppState&, const HostEnv& env) { return get_settings(env); }),
      {"set_settings", Lane::kProxy,
       [](AppState&, const HostEnv& env, std::string_view name, const json& args) {
         return set_settings(env, name, args);
       }},
      plain_entry("startup_plan", Lane::kNone,
                  [launch, plan_told](AppState&, const HostEnv& env) -> Result<Reply> {
                    Reply reply = Reply::object();
                    reply["at_login"] = launch.at_login;
                    reply["resume_node"] = nullptr;
                    const std::optional<std::filesystem::path> data = env.data_dir();
                    if (plan_told->exchange(true) || !data) return reply;
                    if (!read_settings(*data).auto_connect) return reply;
                    if (std::optional<std::string> node = node_to_resume(*data))
                      reply["resume_node"] = *node;
                    return reply;
                  }),
      plain_entry("network_state", Lane::kNone,
                  [](AppState&, const HostEnv&) -> Result<Reply> {
                    Reply reply = Reply::object();
                    reply["available"] = platform::network_available();
                    return reply;
                  }),
      entry("status", Lane::kNone, no_args,
            [](AppState& state, const HostEnv& env, NoArgs) {
              // The engine's output is kept short here: the page asks every few seconds while
              // connected, and a look at the file's size costs next to nothing.
              if (const std::optional<std::filesystem::path> data = env.data_dir()) {
                (void)trim_engine_output(data_folder::engine_output_file(*data));
              }
              return status(state);
            }),
      {"measure_nodes", Lane::kNone,
       [desk](AppState& state, const HostEnv& env, std::string_view command,
              const json& args) -> Result<Reply> {
         Result<MeasureReq> req = decode_measure_req(command, args);
         if (!req.ok()) return req.status();
         return desk->measure(state, env, *req);
       }},
      plain_entry("traffic_totals", Lane::kNone,
                  [](AppState& state, const HostEnv&) -> Result<Reply> {
                    return Reply(state.traffic().report());
                  }),
      plain_entry("list_connections", Lane::kNone,
                  [](AppState& state, const HostEnv&) -> Result<Reply> {
                    const std::optional<EngineController> controller = state.engine_controller();
                    if (!controller) return connections_reply(nullptr);
                    Result<json> listed = ask_connections(*controller);
                    if (!listed.ok()) return listed.status();
                    return connections_reply(&*listed);
                  }),
      {"close_connections", Lane::kNone,
       [](AppState& state, const HostEnv&, std::string_view command,
          const json& args) -> Result<Reply> {
         Result<CloseConnectionsReq> req = decode_close_connections(command, args);
         if (!req.ok()) return req.status();
         const std::optional<EngineController> controller = state.engine_controller();
         if (!controller) return Status::Error("no engine runs: there is no connection to close");
         if (Status s = close_connections(*controller, req->id); !s.ok()) return s;
         return Reply::object();
       }},
      {"read_logs", Lane::kNone,
       [](AppState& state, const HostEnv& env, std::string_view command,
          const json& args) -> Result<Reply> {
         Result<ReadLogsReq> req = decode_read_logs(command, args);
         if (!req.ok()) return req.status();
         return logs_reply(state.logs().level(), state.logs().after(req->after),
                           host_log_lines(env));
       }},
      {"set_log_level", Lane::kNone,
       [](AppState& state, const HostEnv&, std::string_view command,
          const json& args) -> Result<Reply> {
         Result<std::string> level = decode_log_level(command, args);
         if (!level.ok()) return level.status();
         state.logs().set_level(*level);
         Reply reply = Reply::object();
         reply["level"] = *level;
         return reply;
       }},
      {"stop_measure", Lane::kNone,
       [desk](AppState&, const HostEnv&, std::string_view, const json&) -> Result<Reply> {
         return desk->stop();
       }},
  };
}

std::vector<std::string> command_names(const CommandTable& table) {
  std::vector<std::string> names;
  for (const Command& command : table) names.push_back(command.name);
  return names;
}

const Command* find_command(const CommandTable& table, std::string_view name) {
  for (const Command& command : table) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace kestrava
