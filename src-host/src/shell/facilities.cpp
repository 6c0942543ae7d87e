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
  return {link_script(), [](Operations& operations, DesktopServices& desktop, const AppInfo&) {
            operations.add(
                "opener:open-url",
                [&desktop](const Caller&, const nlohmann::json& args) -> Result<nlohmann::json> {
                  const std::string url = text_arg(args, "url");
                  if (!address_allowed(url)) return Status::Error("address not allowed: " + url);
                  if (Status s = desktop.open_external(url); !s.ok()) return s;
                  return nlohmann::json(nullptr);
                });
          }};
}

Facility dialog_facility() {
  return {dialog_script(),
          [](Operations& operations, DesktopServices& desktop, const AppInfo& app) {
            operations.add("dialog:message",
                           [&desktop, title = app.name](const Caller&, const nlohmann::json& args) {
                             desktop.show_message_box(title, text_arg(args, "message"), nullptr);
                             return Result<nlohmann::json>(nullptr);
                           });
          }};
}

}  // namespace kestrava::shell
