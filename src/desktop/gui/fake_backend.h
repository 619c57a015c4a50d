// A window toolkit for tests: records what the shell asks of it, runs posted tasks on whichever thread
// runs its loop (or pumps them on the test's thread), and lets a test play the user (menu clicks, window
// close, page messages, signals) through the events the shell registered.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gui/backend.h"

namespace quillory::gui_test {

using namespace std::chrono_literals;

// What the fake saw; shared with the test so that it outlives the backend.
struct Record {
  mutable std::mutex mutex;
  std::vector<std::string> calls;  // "create_tray", "apply_menu", "create_window", "show", "eval: ...", ...
  std::optional<gui::TraySpec> tray;
  std::vector<gui::MenuModel> menus;  // every menu set, the first one included
  std::optional<gui::WindowSpec> window;
  bool window_visible = false;
  bool quit = false;
  std::string init_error;  // init fails with it when not empty
  std::string tray_error;  // create_tray fails with it when not empty

  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::size_t count(std::string_view call) const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& c : calls) n += c == call ? 1 : 0;
    return n;
  }
  gui::MenuModel last_menu() const {
    std::lock_guard lock(mutex);
    return menus.empty() ? gui::MenuModel{} : menus.back();
  }
  std::size_t menu_count() const {
    std::lock_guard lock(mutex);
    return menus.size();
  }
};

class FakeBackend final : public gui::Backend {
 public:
  explicit FakeBackend(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  gui::Status init(gui::BackendEvents* events) override {
    events_ = events;
    if (!record_->init_error.empty()) return std::unexpected(record_->init_error);
    return {};
  }
  void run() override {
    if (events_ != nullptr) events_->on_ready();
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
      if (quit_) break;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    running_done_ = true;
  }
  void quit() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    std::lock_guard lock(record_->mutex);
    record_->quit = true;
    record_->calls.push_back("quit");
  }
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      if (running_done_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

  gui::Status create_tray(const gui::TraySpec& spec) override {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back("create_tray");
    if (!record_->tray_error.empty()) return std::unexpected(record_->tray_error);
    record_->tray = spec;
    record_->menus.push_back(spec.menu);
    return {};
  }
  gui::Status apply_menu(const gui::MenuModel& menu) override {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back("apply_menu");
    record_->menus.push_back(menu);
    return {};
  }

  bool has_window() const override {
    std::lock_guard lock(record_->mutex);
    return record_->window.has_value();
  }
  gui::Status create_window(const gui::WindowSpec& spec) override {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back("create_window");
    record_->window = spec;
    record_->window_visible = true;
    return {};
  }
  bool window_visible() const override {
    std::lock_guard lock(record_->mutex);
    return record_->window_visible;
  }
  gui::Status show_window() override { return note("show", true); }
  gui::Status unminimize_window() override { return note("unminimize", true); }
  gui::Status focus_window() override { return note("focus", std::nullopt); }
  gui::Status hide_window() override { return note("hide", false); }
  gui::Status iconify_window() override { return note("iconify", false); }
  gui::Status eval_script(const std::string& script) override {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back("eval: " + script);
    return {};
  }

  // Runs the tasks posted so far on the calling thread (for tests that do not run the loop).
  void pump() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  // Pumps until `done` holds; false at the limit.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  gui::BackendEvents* events() const { return events_; }
  // Plays the user: the call runs inside the loop, on its thread.
  void act(std::function<void(gui::BackendEvents&)> action) {
    post([this, action = std::move(action)] { action(*events_); });
  }

 private:
  gui::Status note(std::string call, std::optional<bool> visible) {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back(std::move(call));
    if (visible) record_->window_visible = *visible;
    return {};
  }

  std::shared_ptr<Record> record_;
  gui::BackendEvents* events_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  bool running_done_ = false;
};

// Waits until `done` holds; false at the limit.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace quillory::gui_test
