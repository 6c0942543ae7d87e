#include "null_backend.h"

namespace kestrava::test {

bool NullWindow::hide() {
  visible = false;
  return true;
}

NullBackend::NullBackend()
    : shell::Backend("kestrava://localhost", "undefined"),
      main(keep_window(std::make_unique<NullWindow>())) {}

void NullBackend::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  posted_.notify_all();
}

void NullBackend::send_event(const std::string& window_label, const std::string& event_json) {
  events.push_back(window_label + " " + event_json);
}

void NullBackend::show_message_box(const std::string&, const std::string& text,
                                   std::function<void()> closed) {
  boxes.push_back(text);
  if (closed) box_closed_.push_back(std::move(closed));
}

void NullBackend::close_boxes() {
  std::vector<std::function<void()>> closing;
  closing.swap(box_closed_);
  for (const auto& closed : closing) closed();
}

Status NullBackend::open_external(const std::string& address) {
  opened.push_back(address);
  return Status::OK();
}

bool NullBackend::run_posted(std::chrono::milliseconds wait) {
  std::deque<std::function<void()>> tasks;
  {
    std::unique_lock lock(mutex_);
    if (!posted_.wait_for(lock, wait, [this] { return !tasks_.empty(); })) return false;
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
  return true;
}

}  // namespace kestrava::test
