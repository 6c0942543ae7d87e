// The window shell's own operations that a page may ask for by name ("window:inner-size").
// Whether a caller may run one is the permission set's business; this is only the table of
// what the shell offers.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "shell/backend.h"

namespace kestrava::shell {

// Runs on the main thread, with the caller already checked.
using Operation =
    std::function<Result<nlohmann::json>(const Caller& caller, const nlohmann::json& args)>;

class Operations {
 public:
  void add(const std::string& name, Operation operation) { table_[name] = std::move(operation); }
  const Operation* find(const std::string& name) const {
    auto it = table_.find(name);
    return it == table_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Operation> table_;
};

// Reading the calling window's state, and the few actions on it that the shell offers.
void add_window_operations(Operations& operations, WindowHost& windows);

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

void add_app_operations(Operations& operations, const AppInfo& info);

}  // namespace kestrava::shell
