// The engine's log as the host keeps it for the page, without an engine: what is blotted out
// of every line, the bounded store of the lines, and the command that reads them with the
// host's own log.
#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/engine_logs.h"
#include "host_support.h"

namespace kestrava {
namespace {

using nlohmann::json;

TEST(EngineLogText, SecretsAreBlottedOut) {
  const struct {
    const char* line;
    const char* kept;
  } cases[] = {
      {"controller: GET /traffic", "controller: GET /traffic"},
      {"auth with key 5f3a9c0d-the-controllers-secret", "auth with key ***"},
      {"outbound/vless[JP]: uuid=0b6f7c1e-2d1a, flow=xtls",
       "outbound/vless[JP]: uuid=***, flow=xtls"},
      {R"(config {"password":"hunter2","server":"a.example"})",
       R"(config {"password":"***","server":"a.example"})"},
      {"Password: hunter2 rejected", "Password: *** rejected"},
      {"GET /api/v1/me/profile Authorization: Bearer tok-abc.def",
       "GET /api/v1/me/profile Authorization: Bearer ***"},
      {"dial socks5://alice:s3cret@10.0.0.1:1080 failed", "dial socks5://***@10.0.0.1:1080 failed"},
      {"fetch https://cp.example/sub/AbC123xyz?format=singbox",
       "fetch https://cp.example/sub/***?format=singbox"},
      {"token=abc&x=1 secret: zzz", "token=***&x=1 secret: ***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redacted(c.line, {"5f3a9c0d-the-controllers-secret"}), c.kept) << c.line;
  }
  EXPECT_EQ(redacted(std::string(10000, 'x')).size(), 4096u);
}

TEST(EngineLogStore, TheLastLinesAreKeptInOrder) {
  EngineLogs logs;
  logs.take("not json");
  logs.take(R"({"type":"info"})");
  logs.take(R"({"type":5,"payload":"x"})");
  EXPECT_TRUE(logs.after(0).empty());
  const std::size_t total = EngineLogs::kKept + 5;
  for (std::size_t i = 1; i <= total; ++i) {
    logs.take(
        json{{"type", i % 2 ? "info" : "warn"}, {"payload", "line " + std::to_string(i)}}.dump());
  }
  const std::vector<LogLine> kept = logs.after(0);
  ASSERT_EQ(kept.size(), EngineLogs::kKept);
  EXPECT_EQ(kept.front().seq, 6u);
  EXPECT_EQ(kept.front().text, "line 6");
  EXPECT_EQ(kept.front().level, "warn");
  EXPECT_EQ(kept.back().seq, total);
  const std::vector<LogLine> last = logs.after(total - 2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].text, "line " + std::to_string(total - 1));
  EXPECT_TRUE(logs.after(total).empty());
}

TEST(EngineLogCommands, LevelAndLinesWithTheHostsOwnLog) {
  test::TempDir tmp;
  HostEnv env = test::test_env(tmp.path());
  const auto data = test::data_dir(env);
  std::filesystem::create_directories(data);
  test::write_file(data_folder::log_file(data),
                   "2026-12-18 03:00:00 the proxy settings could not be put back: denied\n"
                   "2026-12-18 03:00:01 login failed: password=hunter2\r\n");
  AppState state;
  state.logs().take(R"({"type":"info","payload":"inbound/mixed: tcp server started"})");
  auto bridge = test::bridge_for(state, env);
  const test::Answer answer = test::call(*bridge, "read_logs");
  ASSERT_TRUE(answer.ok) << answer.json;
  const json read = json::parse(answer.json);
  EXPECT_EQ(read.at("level"), "info");
  ASSERT_EQ(read.at("engine").size(), 1u);
  EXPECT_EQ(read.at("engine").at(0).at("text"), "inbound/mixed: tcp server started");
  EXPECT_EQ(read.at("engine").at(0).at("seq"), 1);
  EXPECT_EQ(read.at("host"), json::parse(R"([
      "2026-12-18 03:00:00 the proxy settings could not be put back: denied",
      "2026-12-18 03:00:01 login failed: password=***"])"));
  EXPECT_TRUE(
      json::parse(test::call(*bridge, "read_logs", {{"after", 1}}).json).at("engine").empty());

  EXPECT_EQ(json::parse(test::call(*bridge, "set_log_level", {{"level", "debug"}}).json),
            json::parse(R"({"level":"debug"})"));
  EXPECT_EQ(state.logs().level(), "debug");
  for (const json& args : {json::object(), json{{"level", "loud"}}, json{{"level", 3}}}) {
    const test::Answer refused = test::call(*bridge, "set_log_level", args);
    EXPECT_FALSE(refused.ok) << args.dump();
  }
  for (const json& args : {json{{"after", -1}}, json{{"after", "3"}}}) {
    EXPECT_FALSE(test::call(*bridge, "read_logs", args).ok) << args.dump();
  }
  EXPECT_EQ(state.logs().level(), "debug");
}

}  // namespace
}  // namespace kestrava
