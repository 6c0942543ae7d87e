#include "null_backend.h"

namespace kestrava::test {

bool NullWindow::hide() {
  visible = false;
  return true;
}

NullBackend::NullBackend() : shell::Backend("kestrava://localhost", "undefined") {}

void NullBackend::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  posted_.notify_all();
}

shell::Window* NullBackend::window(const std::string& label) {
  return label == main.label() ? &main : nullptr;
}

void NullBackend::send_event(const std::string& window_label, const std::string& event_json) {
  events.push_back(window_label + " " + event_json);
}

void NullBackend::show_message_box(const std::string&, const std::string& text) {
  boxes.push_back(text);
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
