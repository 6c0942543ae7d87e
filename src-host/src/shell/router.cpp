#include "shell/router.h"

#include <memory>

#include <asio/post.hpp>

namespace kestrava::shell {

std::string value_envelope(const std::string& value_json) {
  return R"({"ok":true,"value":)" + value_json + "}";
}

std::string error_envelope(const std::string& error_text) {
  return R"({"ok":false,"error":)" + json_string(error_text) + "}";
}

Status message_too_large() {
  return Status::Error("invalid message: larger than " + std::to_string(kMaxMessageBytes >> 20) +
                       " MiB");
}

Status check_message_bounds(const std::string& message_json) {
  if (message_json.size() > kMaxMessageBytes) return message_too_large();
  // Brackets inside strings do not nest; escapes inside strings are skipped with the next byte.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < message_json.size(); ++i) {
    const char c = message_json[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxMessageDepth) {
        return Status::Error("invalid message: nested deeper than " +
                             std::to_string(kMaxMessageDepth) + " levels");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Status::OK();
}

namespace {

// The reply keeps its members in the order the command set them, so the page sees that order.
std::string envelope_of(const Result<Reply>& answer) {
  return answer.ok() ? value_envelope(json_text(*answer)) : error_envelope(answer.message());
}

// Settles on the main thread. Takes the loop, not the router: a command's answer may come
// from the host's pool after the router has gone.
void settle_on_main_thread(EventLoop& loop, Settle settle, std::string envelope) {
  loop.post([settle = std::move(settle), envelope = std::move(envelope)] { settle(envelope); });
}

}  // namespace

void Router::settle_later(Settle settle, std::string envelope) {
  settle_on_main_thread(loop_, std::move(settle), std::move(envelope));
}

void Router::handle(const Caller& caller, std::string message_json, Settle settle) {
  asio::post(decoder_,
             [this, caller, message = std::move(message_json),
              settle = std::move(settle)]() mutable { route(caller, message, std::move(settle)); });
}

void Router::route(const Caller& caller, const std::string& message_json, Settle settle) {
  if (Status s = check_message_bounds(message_json); !s.ok()) {
    settle_later(std::move(settle), error_envelope(s.message()));
    return;
  }
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(message_json);
  } catch (const nlohmann::json::exception& e) {
    // e.what() names the position and the fault (a lone surrogate, a bad escape, ...).
    settle_later(std::move(settle), error_envelope(std::string("invalid message: ") + e.what()));
    return;
  }
  if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string() ||
      !message.contains("name") || !message["name"].is_string()) {
    settle_later(std::move(settle), error_envelope("invalid message"));
    return;
  }
  const auto kind = message["kind"].get<std::string>();
  const auto name = message["name"].get<std::string>();
  nlohmann::json args = nlohmann::json::object();
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) args = std::move(*it);

  if (kind == "command") {
    run_command(caller, name, args, std::move(settle));
  } else if (kind == "op") {
    // The shell's operations touch the window: they run on the main thread.
    loop_.post([this, caller, name, args = std::move(args), settle = std::move(settle)] {
      run_operation(caller, name, args, settle);
    });
  } else {
    settle_later(std::move(settle), error_envelope("invalid message"));
  }
}

void Router::run_command(const Caller& caller, const std::string& name, const nlohmann::json& args,
                         Settle settle) {
  if (Status s = check_command(permissions_, host_origin_, caller, name); !s.ok()) {
    settle_later(std::move(settle), error_envelope(s.message()));
    return;
  }
  if (!args.is_object()) {
    settle_later(std::move(settle),
                 error_envelope("invalid args for command " + name + ": expected an object"));
    return;
  }
  commands_.invoke(name, args, [&loop = loop_, settle = std::move(settle)](Result<Reply> answer) {
    settle_on_main_thread(loop, settle, envelope_of(answer));
  });
}

void Router::run_operation(const Caller& caller, const std::string& name,
                           const nlohmann::json& args, const Settle& settle) {
  if (Status s = check_operation(permissions_, host_origin_, caller, name); !s.ok()) {
    settle(error_envelope(s.message()));
    return;
  }
  const Operation* operation = operations_.find(name);
  if (operation == nullptr) {
    settle(error_envelope("operation " + name + " is not available"));
    return;
  }
  const Result<nlohmann::json> result = (*operation)(caller, args);
  settle(result.ok() ? value_envelope(
                           result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                     : error_envelope(result.message()));
}

}  // namespace kestrava::shell
