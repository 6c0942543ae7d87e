#include "shell/backend.h"

namespace kestrava::shell {

Response not_found() { return {404, "text/plain", "not found", {}}; }

Response Backend::answer_request(const std::string& path) const {
  return request_handler_ ? request_handler_(path) : not_found();
}

void Backend::deliver_message(const Caller& caller, std::string message_json, Settle settle) const {
  if (message_handler_) {
    message_handler_(caller, std::move(message_json), std::move(settle));
  } else {
    settle(R"({"ok":false,"error":"no message handler"})");
  }
}

bool Backend::close_requested(Window& window) const {
  return close_handler_ ? close_handler_(window) : false;
}

void Backend::quit_requested() {
  if (quit_handler_) {
    quit_handler_();
  } else {
    quit(0);
  }
}

}  // namespace kestrava::shell
