// A window shell backend with no toolkit behind it, for tests of what sits above the
// backend interface (the router, the operations, the facilities): one window labelled
// "main" that only keeps its state, desktop services that record what they were asked to
// do, and a main thread that is whichever thread runs the posted tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.h"

namespace kestrava::test {

class NullWindow final : public shell::Window {
 public:
  std::string label() const override { return "main"; }
  shell::Size inner_size() const override { return {920, 620}; }
  shell::Size outer_size() const override { return {920, 650}; }
  double scale_factor() const override { return 1.25; }
  std::string title() const override { return "Kestrava"; }
  bool is_visible() const override { return visible; }
  bool is_maximized() const override { return maximized; }
  bool is_resizable() const override { return true; }
  bool hide() override;
  void show() override { visible = true; }
  void toggle_maximize() override { maximized = !maximized; }

  bool visible = true;
  bool maximized = false;
};

class NullBackend final : public shell::Backend {
 public:
  // The host's origin is "kestrava://localhost"; the page's posting function is undefined.
  NullBackend();

  Status init() override { return Status::OK(); }
  int run(std::function<void()>) override { return 0; }
  void quit(int exit_status) override { quit_status = exit_status; }
  // Queues the task for run_posted(); any thread.
  void post(std::function<void()> task) override;

  Status create_window(const shell::WindowSpec&) override { return Status::OK(); }
  shell::Window* window(const std::string& label) override;
  std::vector<std::string> window_labels() const override { return {main.label()}; }
  void send_event(const std::string& window_label, const std::string& event_json) override;

  void show_message_box(const std::string& title, const std::string& text) override;
  Status open_external(const std::string& address) override;

  // Runs the tasks posted so far on the calling thread, after waiting up to `wait` for the
  // first one; false when none was posted in that time.
  bool run_posted(std::chrono::milliseconds wait = {});

  NullWindow main;
  std::vector<std::string> boxes;   // the texts of the message boxes shown
  std::vector<std::string> opened;  // the addresses handed to the system
  std::vector<std::string> events;  // "<window label> <event JSON>" of each event sent
  std::optional<int> quit_status;   // what quit() was given

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace kestrava::test
