// A window shell backend with no toolkit behind it, for tests of what sits above the
// backend interface (the router, the operations, the facilities) and of what the Backend
// base does itself: one window labelled "main" that only keeps its state, desktop services
// that record what they were asked to do, and a main thread that is whichever thread runs
// the posted tasks. It keeps no single copy and shows no status icon.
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
  bool hand_over_to_running_copy(shell::LaunchWish) override { return false; }
  int run(std::function<void()>) override { return 0; }
  void quit(int exit_status) override { quit_status = exit_status; }
  // Queues the task for run_posted(); any thread.
  void post(std::function<void()> task) override;

  Status create_window(const shell::WindowSpec&) override { return Status::OK(); }
  void send_event(const std::string& window_label, const std::string& event_json) override;

  void show_message_box(const std::string& title, const std::string& text,
                        std::function<void()> closed) override;
  Status open_external(const std::string& address) override;
  Status add_status_icon(const shell::StatusIconSetup&) override { return Status::OK(); }
  void show_status(const shell::StatusLine&) override {}

  // Runs the tasks posted so far on the calling thread, after waiting up to `wait` for the
  // first one; false when none was posted in that time.
  bool run_posted(std::chrono::milliseconds wait = {});
  // The user closes every message box shown so far.
  void close_boxes();
  // The process behind the page in the main window fails, as a platform reports it; the
  // Backend base decides, and reloads through `reload`.
  void fail_page(const std::function<bool()>& reload) { page_process_failed(main, reload); }

  NullWindow& main;
  std::vector<std::string> boxes;   // the texts of the message boxes shown
  std::vector<std::string> opened;  // the addresses handed to the system
  std::vector<std::string> events;  // "<window label> <event JSON>" of each event sent
  std::optional<int> quit_status;   // what quit() was given

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::function<void()>> box_closed_;  // what closing the boxes shown does
};

}  // namespace kestrava::test
