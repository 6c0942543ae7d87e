#include "shell/router.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "null_backend.h"

namespace kestrava::shell {
namespace {

// Answers "status" from a worker thread, like the host's pool; anything else "not found".
class FakeCommands final : public CommandBridge {
 public:
  void invoke(const std::string& command, const nlohmann::json& args, Responder respond) override {
    calls.push_back(command);
    last_args = args;
    if (command != "status") {
      respond(Status::Error("command " + command + " not found"));
      return;
    }
    std::thread([respond] { respond(Reply(StatusReply{false, false})); }).join();
  }
  std::vector<std::string> calls;
  nlohmann::json last_args;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    std::ifstream in(KESTRAVA_PERMISSIONS_FILE);
    permissions = *parse_permission_set(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    add_window_operations(operations, backend);
    // Offered by the shell but not granted: the permission set must stop it first.
    operations.add("window:set-size", [this](const Caller&, const nlohmann::json&) {
      resized = true;
      return Result<nlohmann::json>(nullptr);
    });
  }

  // Runs what was posted so far, after waiting (bounded) until something was.
  void run_posted() { backend.run_posted(std::chrono::seconds(10)); }

  // Sends one message and returns the envelope that settled it (after posted tasks ran).
  std::string send(const Caller& caller, const nlohmann::json& message) {
    std::string envelope = "<unsettled>";
    int settled = 0;
    router.handle(caller, message.dump(), [&](const std::string& e) {
      envelope = e;
      ++settled;
    });
    run_posted();
    EXPECT_EQ(settled, 1);
    return envelope;
  }

  test::NullBackend backend;
  const std::string host = backend.host_origin();
  FakeCommands commands;
  PermissionSet permissions;
  Operations operations;
  Router router{backend, host, permissions, operations, commands};
  bool resized = false;
  const Caller page{"main", host};
};

TEST_F(RouterTest, HostCommandReplyReachesThePageByteForByteOnTheMainThread) {
  std::string envelope = "<unsettled>";
  router.handle(page, R"({"kind":"command","name":"status"})",
                [&](const std::string& e) { envelope = e; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(envelope, "<unsettled>") << "settled before the main thread ran";
  run_posted();
  EXPECT_EQ(
      envelope,
      R"({"ok":true,"value":{"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null}})");
  EXPECT_EQ(commands.last_args, nlohmann::json::object());
}

TEST_F(RouterTest, HostErrorTextIsPassedOnAsIs) {
  EXPECT_EQ(send(page, {{"kind", "command"}, {"name", "Status"}}),
            R"({"ok":false,"error":"command Status not found"})");
}

TEST_F(RouterTest, CommandsFromAnotherOriginOrWindowNeverReachTheHost) {
  for (const Caller& caller :
       {Caller{"main", "http://127.0.0.1:8080"}, Caller{"second", host}, Caller{"main", "null"}}) {
    const auto envelope =
        nlohmann::json::parse(send(caller, {{"kind", "command"}, {"name", "status"}}));
    EXPECT_FALSE(envelope["ok"]);
    EXPECT_NE(envelope["error"].get<std::string>().find("not allowed"), std::string::npos);
  }
  EXPECT_TRUE(commands.calls.empty());
}

TEST_F(RouterTest, OperationsRunOnlyWhenGrantedAndOffered) {
  EXPECT_EQ(send(page, {{"kind", "op"}, {"name", "window:inner-size"}}),
            R"({"ok":true,"value":{"height":620,"width":920}})");

  auto refused = nlohmann::json::parse(
      send(page, {{"kind", "op"}, {"name", "window:set-size"}, {"args", {{"width", 1}}}}));
  EXPECT_FALSE(refused["ok"]);
  EXPECT_EQ(refused["error"], "operation window:set-size is not allowed");
  EXPECT_FALSE(resized);

  auto absent = nlohmann::json::parse(send(page, {{"kind", "op"}, {"name", "tray:new"}}));
  EXPECT_EQ(absent["error"], "operation tray:new is not available");

  auto foreign = nlohmann::json::parse(
      send({"main", "https://example.com"}, {{"kind", "op"}, {"name", "window:hide"}}));
  EXPECT_FALSE(foreign["ok"]);
  EXPECT_TRUE(backend.main.visible);
}

TEST_F(RouterTest, MalformedMessagesAreRefused) {
  for (const char* message : {"[]", "{}", R"({"kind":"command"})", R"({"kind":1,"name":"x"})",
                              R"({"kind":"other","name":"status"})"}) {
    std::string envelope;
    router.handle(page, message, [&](const std::string& e) { envelope = e; });
    run_posted();
    EXPECT_EQ(envelope, R"({"ok":false,"error":"invalid message"})") << message;
  }
  // Text that is no JSON at all, or JSON that holds a lone surrogate: the refusal says why.
  for (const char* message :
       {"not json", R"({"kind":"command","name":"status","args":{"x":"\ud800"}})"}) {
    std::string envelope;
    router.handle(page, message, [&](const std::string& e) { envelope = e; });
    run_posted();
    const auto error = nlohmann::json::parse(envelope)["error"].get<std::string>();
    EXPECT_EQ(error.rfind("invalid message: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("invalid message: ").size()) << error;
  }
  const auto envelope =
      nlohmann::json::parse(send(page, {{"kind", "command"}, {"name", "status"}, {"args", "x"}}));
  EXPECT_FALSE(envelope["ok"]);
  EXPECT_TRUE(commands.calls.empty());
}

// Messages over the size or depth bound are refused before they are parsed; a message just
// within them goes through.
TEST_F(RouterTest, OversizedAndOverdeepMessagesAreRefusedWithTheBound) {
  auto nested = [](int depth) {
    return R"({"kind":"command","name":"status","args":{"x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  struct Case {
    std::string message;
    std::string error;  // empty: answered by the host
  };
  const Case cases[] = {
      {nested(kMaxMessageDepth - 2), ""},
      {nested(kMaxMessageDepth), "invalid message: nested deeper than 512 levels"},
      {nested(100000), "invalid message: nested deeper than 512 levels"},
      // Brackets inside strings do not count.
      {R"({"kind":"command","name":"status","args":{"x":")" + std::string(5000, '[') + R"("}})",
       ""},
      {R"({"kind":"command","name":"status","args":{"x":")" + std::string(kMaxMessageBytes, 'x') +
           R"("}})",
       "invalid message: larger than 64 MiB"},
  };
  for (const Case& c : cases) {
    std::string envelope;
    router.handle(page, c.message, [&](const std::string& e) { envelope = e; });
    run_posted();
    const auto answer = nlohmann::json::parse(envelope);
    if (c.error.empty()) {
      EXPECT_TRUE(answer["ok"]) << envelope.substr(0, 200);
    } else {
      EXPECT_EQ(answer["error"], c.error);
    }
  }
}

// Commands reach the host in the order the page sent them, whatever their size.
TEST_F(RouterTest, CommandsReachTheHostInTheOrderSent) {
  int settled = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string padding(i % 2 ? 1 << 20 : 1, 'p');
    router.handle(
        page,
        nlohmann::json{
            {"kind", "command"}, {"name", "cmd" + std::to_string(i)}, {"args", {{"pad", padding}}}}
            .dump(),
        [&](const std::string&) { ++settled; });
  }
  while (settled < 100) run_posted();
  ASSERT_EQ(commands.calls.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(commands.calls[i], "cmd" + std::to_string(i));
}

}  // namespace
}  // namespace kestrava::shell
