// A message from a page, as the window shell's router receives it: the first byte picks
// who sent it (the host's page, another origin, another window, an opaque origin), the rest
// is the message text. The router is set up as the program sets it up (compiled-in
// permission set, facilities, window and app operations) over the tests' null backend,
// whose window and effects only record, and a command bridge that answers from a worker
// thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/manifest.h"
#include "fail.h"
#include "shell/address_check.h"
#include "shell/facilities.h"
#include "shell/router.h"

#include "null_backend.h"

namespace {

using namespace kestrava;
using namespace kestrava::shell;
using nlohmann::json;

using kestrava::fuzz::fail;

// Runs posted tasks until `done` holds; a message that is never settled is a hang.
void run_until(test::NullBackend& backend, const std::function<bool()>& done) {
  while (!done())
    if (!backend.run_posted(std::chrono::seconds(20))) fail("a message was never settled");
}

// Answers every command at once, on the router's own thread (not the main thread), as the
// host's pool answers on its workers.
class RecordingCommands final : public CommandBridge {
 public:
  void invoke(const std::string& command, const nlohmann::json& args, Responder respond) override {
    ++calls;
    if (!args.is_object())
      fail("command " + command + " reached the host with arguments " + args.dump());
    respond(Reply(StatusReply{false, false}));
  }
  std::atomic<int> calls{0};
};

struct Shell {
  Shell() {
    Result<Manifest> made = materialise_manifest();
    if (!made.ok()) fail(made.message());
    manifest = std::move(made).value();
    const AppInfo info{manifest.identity.product_name, manifest.identity.version,
                       manifest.identity.identifier};
    for (const Facility& facility : {external_open_facility(), dialog_facility()})
      facility.install(operations, backend, info);
    add_app_operations(operations, info);
    add_window_operations(operations, backend);
    router = std::make_unique<Router>(backend, backend.host_origin(), manifest.permissions,
                                      operations, commands);
  }

  Manifest manifest;
  test::NullBackend backend;
  RecordingCommands commands;
  Operations operations;
  std::unique_ptr<Router> router;
};

// The message boxes shown and the addresses opened since the last call, forgotten once
// counted; every address opened passed the check.
std::size_t take_effects(test::NullBackend& backend) {
  for (const std::string& address : backend.opened)
    if (!address_allowed(address)) fail("opened a refused address: " + address);
  const std::size_t count = backend.boxes.size() + backend.opened.size();
  backend.boxes.clear();
  backend.opened.clear();
  return count;
}

void check_envelope(const std::string& envelope) {
  const json e = json::parse(envelope, nullptr, false);
  if (!e.is_object() || !e.contains("ok") || !e["ok"].is_boolean())
    fail("settled with no envelope: " + envelope);
  if (e["ok"].get<bool>() ? !e.contains("value") : !(e.contains("error") && e["error"].is_string()))
    fail("envelope without its value or error: " + envelope);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Shell* shell = new Shell();
  if (size == 0) return -1;
  const std::string& own = shell->backend.host_origin();
  static const Caller kCallers[] = {
      {"main", own}, {"main", "https://example.com"}, {"second", own}, {"main", "null"}};
  const Caller& caller = kCallers[data[0] % 4];
  const std::string message(reinterpret_cast<const char*>(data + 1), size - 1);

  const int calls_before = shell->commands.calls;
  int settled = 0;
  std::string envelope;
  shell->router->handle(caller, message, [&](const std::string& e) {
    ++settled;
    envelope = e;
  });
  run_until(shell->backend, [&] { return settled > 0; });
  // Anything else already posted would settle a second time.
  shell->backend.run_posted();
  if (settled != 1) fail("settled " + std::to_string(settled) + " times");
  check_envelope(envelope);

  const std::size_t effects = take_effects(shell->backend);
  if (&caller != &kCallers[0] && (shell->commands.calls != calls_before || effects != 0)) {
    fail("a message from " + caller.window_label + " " + caller.origin + " had an effect");
  }
  return 0;
}
