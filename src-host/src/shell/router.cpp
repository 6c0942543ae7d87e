#include "shell/router.h"

#include <memory>

namespace kestrava::shell {

std::string value_envelope(const std::string& value_json) {
  return R"({"ok":true,"value":)" + value_json + "}";
}

std::string error_envelope(const std::string& error_text) {
  return R"({"ok":false,"error":)" + json_string(error_text) + "}";
}

namespace {

// The reply's JSON is made by the records, so the page sees its members in their order.
std::string envelope_of(const Result<StatusReply>& answer) {
  return answer.ok() ? value_envelope(to_json(*answer)) : error_envelope(answer.message());
}

}  // namespace

void Router::handle(const Caller& caller, const std::string& message_json, Settle settle) {
  const auto message = nlohmann::json::parse(message_json, nullptr, false);
  if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string() ||
      !message.contains("name") || !message["name"].is_string()) {
    settle(error_envelope("invalid message"));
    return;
  }
  const auto kind = message["kind"].get<std::string>();
  const auto name = message["name"].get<std::string>();
  auto args = message.value("args", nlohmann::json::object());
  if (args.is_null()) args = nlohmann::json::object();

  if (kind == "command") {
    run_command(caller, name, args, std::move(settle));
  } else if (kind == "op") {
    run_operation(caller, name, args, settle);
  } else {
    settle(error_envelope("invalid message"));
  }
}

void Router::run_command(const Caller& caller, const std::string& name,
                         const nlohmann::json& args, Settle settle) {
  if (Status s = check_command(permissions_, backend_.host_origin(), caller, name); !s.ok()) {
    settle(error_envelope(s.message()));
    return;
  }
  if (!args.is_object()) {
    settle(error_envelope("invalid args for command " + name + ": expected an object"));
    return;
  }
  // The answer may come on a worker thread; the page is only touched on the main thread.
  auto shared_settle = std::make_shared<Settle>(std::move(settle));
  Backend& backend = backend_;
  commands_.invoke(name, args, [&backend, shared_settle](Result<StatusReply> answer) {
    backend.post([shared_settle, envelope = envelope_of(answer)] { (*shared_settle)(envelope); });
  });
}

void Router::run_operation(const Caller& caller, const std::string& name,
                           const nlohmann::json& args, const Settle& settle) {
  if (Status s = check_operation(permissions_, backend_.host_origin(), caller, name); !s.ok()) {
    settle(error_envelope(s.message()));
    return;
  }
  const Operation* operation = operations_.find(name);
  if (operation == nullptr) {
    settle(error_envelope("operation " + name + " is not available"));
    return;
  }
  const Result<nlohmann::json> result = (*operation)(caller, args);
  settle(result.ok() ? value_envelope(result->dump()) : error_envelope(result.message()));
}

}  // namespace kestrava::shell
