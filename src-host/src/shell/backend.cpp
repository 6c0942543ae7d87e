#include "shell/backend.h"

#include <chrono>

#include "shell/address_check.h"

namespace kestrava::shell {
namespace {

// A page whose process failed is loaded again three times in any minute at most.
constexpr int kPageReloads = 3;
constexpr std::chrono::minutes kPageReloadPeriod{1};

}  // namespace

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

void Backend::take_wish(LaunchWish wish) {
  if (wish == LaunchWish::kQuit) {
    quit_requested();
  } else if (wish == LaunchWish::kShow) {
    show_windows();
  }
}

bool Backend::hand_over_to_running_copy(LaunchWish wish) {
  return single_copy_.hand_over(wish, [this](LaunchWish handed) { take_wish(handed); });
}

Window* Backend::window(const std::string& label) { return window_as<Window>(label); }

std::vector<std::string> Backend::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& entry : windows_) labels.push_back(entry.first);
  return labels;
}

Status Backend::label_free(const std::string& label) const {
  if (windows_.contains(label)) return Status::Error("a window labelled \"" + label + "\" exists");
  return Status::OK();
}

void Backend::show_windows() {
  for (const auto& entry : windows_) entry.second->show();
}

Status Backend::add_status_icon(const StatusIconSetup& setup) {
  auto icon = std::make_unique<StatusIcon>(
      setup, StatusIcon::Actions{[this] { show_windows(); }, [this] { quit_requested(); }});
  if (Status s = icon->add(); !s.ok()) return s;
  status_icon_ = std::move(icon);
  return Status::OK();
}

void Backend::show_status(const StatusLine& line) {
  if (status_icon_) status_icon_->show(line);
}

void Backend::leave_for(const std::string& address) {
  if (opens_in_browser(address)) (void)open_external(address);
}

void Backend::page_process_failed(Window& window, const std::function<bool()>& reload) {
  if (page_given_up_) return;
  ReloadLimit& limit =
      page_reloads_.try_emplace(window.label(), kPageReloads, kPageReloadPeriod).first->second;
  if (limit.take(ReloadLimit::Clock::now()) && reload()) return;
  // Reloaded again and again, the page would only fail again: the user is told why the
  // program goes, and it quits as when asked to, so its clean-up runs.
  page_given_up_ = true;
  const std::string name = window.title();
  show_message_box(name, name + " will quit: the page in its window keeps failing.",
                   [this] { quit_requested(); });
}

}  // namespace kestrava::shell
