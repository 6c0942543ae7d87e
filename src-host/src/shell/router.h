// Routes each message from a page to the host's commands or to the shell's own
// operations, after checking who sent it, and settles the page's promise.
//
// A message is the JSON text {"kind": "command" | "op", "name": <text>, "args": <object,
// optional>}. The envelope that settles it is {"ok": true, "value": <reply>} or
// {"ok": false, "error": <text>}; the page resolves with the value or rejects with the text.
#pragma once

#include <cstddef>
#include <string>

#include <asio/thread_pool.hpp>

#include "base/status.h"
#include "core/bridge.h"
#include "shell/backend.h"
#include "shell/operations.h"
#include "shell/permission_set.h"

namespace kestrava::shell {

// What a page may send in one message: larger or deeper messages are refused before they
// are parsed. The size leaves room for a very large engine configuration; no record of the
// host nests deeper than a few levels.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
inline constexpr int kMaxMessageDepth = 512;

// A refusal naming the bound when `message_json` exceeds one; found without parsing.
Status check_message_bounds(const std::string& message_json);
// The refusal of a message over kMaxMessageBytes, for a backend that can tell the size first.
Status message_too_large();

std::string value_envelope(const std::string& value_json);
std::string error_envelope(const std::string& error_text);

class Router {
 public:
  // `loop` is the main thread's; `host_origin` the origin of the host's own pages.
  Router(EventLoop& loop, std::string host_origin, const PermissionSet& permissions,
         const Operations& operations, CommandBridge& commands)
      : loop_(loop),
        host_origin_(std::move(host_origin)),
        permissions_(permissions),
        operations_(operations),
        commands_(commands) {}
  // Every message handed over is settled (posted to the main thread) before the router goes.
  ~Router() { decoder_.join(); }

  // Main thread; returns at once. The message is checked and parsed on the router's own
  // thread, one message after another, so the window never waits for a large message and
  // the commands reach the host in the order the page sent them. `settle` is called exactly
  // once, on the main thread.
  void handle(const Caller& caller, std::string message_json, Settle settle);

 private:
  // On the decoder thread.
  void route(const Caller& caller, const std::string& message_json, Settle settle);
  void run_command(const Caller& caller, const std::string& name, const nlohmann::json& args,
                   Settle settle);
  // On the main thread.
  void run_operation(const Caller& caller, const std::string& name, const nlohmann::json& args,
                     const Settle& settle);
  // Settles on the main thread.
  void settle_later(Settle settle, std::string envelope);

  EventLoop& loop_;
  const std::string host_origin_;
  const PermissionSet& permissions_;
  const Operations& operations_;
  CommandBridge& commands_;
  asio::thread_pool decoder_{1};
};

}  // namespace kestrava::shell
