#include "shell/facilities.h"

#include "shell/address_check.h"
#include "shell/page_scripts.h"

namespace kestrava::shell {
namespace {

std::string text_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return {};
  return args[key].get<std::string>();
}

}  // namespace

Facility external_open_facility() {
  return {"external-open", link_script(), [](Operations& operations, Backend& backend, const AppInfo&) {
            operations.add("opener:open-url", [&backend](const Caller&, const nlohmann::json& args) {
              const std::string url = text_arg(args, "url");
              if (!address_allowed(url)) return op_error("address not allowed: " + url);
              if (auto error = backend.open_external(url)) return op_error(*error);
              return op_value(nullptr);
            });
          }};
}

Facility dialog_facility() {
  return {"dialogs", dialog_script(), [](Operations& operations, Backend& backend,
                                         const AppInfo& app) {
            operations.add("dialog:message", [&backend, title = app.name](
                                                 const Caller&, const nlohmann::json& args) {
              backend.show_message_box(title, text_arg(args, "message"));
              return op_value(nullptr);
            });
          }};
}

}  // namespace kestrava::shell
