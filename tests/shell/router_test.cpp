#include "shell/router.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace kestrava::shell {
namespace {

constexpr const char* kHost = "kestrava://localhost";

class FakeWindow final : public Window {
 public:
  std::string label() const override { return "main"; }
  Size inner_size() const override { return {920, 620}; }
  Size outer_size() const override { return {920, 650}; }
  double scale_factor() const override { return 1; }
  std::string title() const override { return "Kestrava"; }
  bool is_visible() const override { return visible; }
  bool is_maximized() const override { return false; }
  bool is_resizable() const override { return true; }
  bool hide() override { return !(visible = false); }
  void show() override { visible = true; }
  void toggle_maximize() override {}
  bool visible = true;
};

// Runs posted tasks when asked, so a test sees exactly what reached the main thread.
class FakeBackend final : public Backend {
 public:
  void add_init_script(const std::string&) override {}
  void serve(RequestHandler) override {}
  void on_message(MessageHandler) override {}
  void on_close_request(CloseHandler) override {}
  std::string post_message_expression() const override { return ""; }
  std::string host_origin() const override { return kHost; }
  Status init() override { return Status::OK(); }
  int run(std::function<void()>) override { return 0; }
  Status create_window(const WindowSpec&) override { return Status::OK(); }
  Window* window(const std::string& label) override { return label == "main" ? &main : nullptr; }
  std::vector<std::string> window_labels() const override { return {"main"}; }
  void show_message_box(const std::string&, const std::string& text) override {
    boxes.push_back(text);
  }
  Status open_external(const std::string& address) override {
    opened.push_back(address);
    return Status::OK();
  }
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(task));
  }
  // Runs what was posted so far, after waiting (bounded) until something was.
  void run_posted() {
    std::vector<std::function<void()>> tasks;
    for (int waited = 0; waited < 10000; ++waited) {
      {
        std::lock_guard lock(mutex);
        tasks.swap(posted);
      }
      if (!tasks.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& task : tasks) task();
  }

  FakeWindow main;
  std::vector<std::string> boxes;
  std::vector<std::string> opened;
  std::mutex mutex;
  std::vector<std::function<void()>> posted;
};

// Answers "status" from a worker thread, like the host's pool; anything else "not found".
class FakeCommands final : public CommandBridge {
 public:
  void invoke(const std::string& command, const nlohmann::json& args,
              Responder respond) override {
    calls.push_back(command);
    last_args = args;
    if (command != "status") {
      respond(Status::Error("command " + command + " not found"));
      return;
    }
    std::thread([respond] {
      respond(StatusReply{false, false});
    }).join();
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

  // Sends one message and returns the envelope that settled it (after posted tasks ran).
  std::string send(const Caller& caller, const nlohmann::json& message) {
    std::string envelope = "<unsettled>";
    int settled = 0;
    router.handle(caller, message.dump(), [&](const std::string& e) {
      envelope = e;
      ++settled;
    });
    backend.run_posted();
    EXPECT_EQ(settled, 1);
    return envelope;
  }

  FakeBackend backend;
  FakeCommands commands;
  PermissionSet permissions;
  Operations operations;
  Router router{backend, permissions, operations, commands};
  bool resized = false;
  const Caller page{"main", kHost};
};

TEST_F(RouterTest, HostCommandReplyReachesThePageByteForByteOnTheMainThread) {
  std::string envelope = "<unsettled>";
  router.handle(page, R"({"kind":"command","name":"status"})",
                [&](const std::string& e) { envelope = e; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(envelope, "<unsettled>") << "settled before the main thread ran";
  backend.run_posted();
  EXPECT_EQ(envelope,
            R"({"ok":true,"value":{"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null}})");
  EXPECT_EQ(commands.last_args, nlohmann::json::object());
}

TEST_F(RouterTest, HostErrorTextIsPassedOnAsIs) {
  EXPECT_EQ(send(page, {{"kind", "command"}, {"name", "Status"}}),
            R"({"ok":false,"error":"command Status not found"})");
}

TEST_F(RouterTest, CommandsFromAnotherOriginOrWindowNeverReachTheHost) {
  for (const Caller& caller : {Caller{"main", "http://127.0.0.1:8080"}, Caller{"second", kHost},
                               Caller{"main", "null"}}) {
    const auto envelope = nlohmann::json::parse(send(caller, {{"kind", "command"}, {"name", "status"}}));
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
    backend.run_posted();
    EXPECT_EQ(envelope, R"({"ok":false,"error":"invalid message"})") << message;
  }
  // Text that is no JSON at all, or JSON that holds a lone surrogate: the refusal says why.
  for (const char* message : {"not json", R"({"kind":"command","name":"status","args":{"x":"\ud800"}})"}) {
    std::string envelope;
    router.handle(page, message, [&](const std::string& e) { envelope = e; });
    backend.run_posted();
    const auto error = nlohmann::json::parse(envelope)["error"].get<std::string>();
    EXPECT_EQ(error.rfind("invalid message: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("invalid message: ").size()) << error;
  }
  const auto envelope = nlohmann::json::parse(
      send(page, {{"kind", "command"}, {"name", "status"}, {"args", "x"}}));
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
      {R"({"kind":"command","name":"status","args":{"x":")" + std::string(5000, '[') + R"("}})", ""},
      {R"({"kind":"command","name":"status","args":{"x":")" + std::string(kMaxMessageBytes, 'x') +
           R"("}})",
       "invalid message: larger than 64 MiB"},
  };
  for (const Case& c : cases) {
    std::string envelope;
    router.handle(page, c.message, [&](const std::string& e) { envelope = e; });
    backend.run_posted();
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
    router.handle(page,
                  nlohmann::json{{"kind", "command"}, {"name", "cmd" + std::to_string(i)},
                                 {"args", {{"pad", padding}}}}
                      .dump(),
                  [&](const std::string&) { ++settled; });
  }
  while (settled < 100) backend.run_posted();
  ASSERT_EQ(commands.calls.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(commands.calls[i], "cmd" + std::to_string(i));
}

}  // namespace
}  // namespace kestrava::shell
