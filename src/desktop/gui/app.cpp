#include "desktop/gui/app.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "desktop/tray_ui/tray_host.h"

namespace quillory::gui {

ExitCell TRAY_APP_EXIT;

bool ExitCell::set(std::function<void()> end) {
  std::lock_guard lock(mutex_);
  if (!end_) end_ = std::move(end);
  return pending_;
}

void ExitCell::fire() {
  std::function<void()> end;
  {
    std::lock_guard lock(mutex_);
    if (!end_) {
      pending_ = true;
      return;
    }
    end = end_;
  }
  end();
}

bool ExitCell::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

bool ExitCell::is_set() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(end_);
}

LaunchContext launch_context_from(int argc, char** argv) {
  LaunchContext context;
  for (int i = 0; i < argc; ++i)
    if (argv[i] != nullptr) context.args.emplace_back(argv[i]);
  // A value that is not UTF-8 counts as unset.
  if (const char* value = std::getenv("QUILLORY_DESKTOP_OPEN_WINDOW");
      value != nullptr && text::is_valid_utf8(value))
    context.open_window = value;
  return context;
}

App::App(std::unique_ptr<Backend> backend, ExitCell& exit_cell, Timings timings)
    : backend_(std::move(backend)), exit_cell_(exit_cell), timings_(timings) {}

App::~App() {
  stop_.request_stop();
}

void App::post(std::function<void(App&)> task) {
  backend_->post([self = shared_from_this(), task = std::move(task)] { task(*self); });
}

void App::manage(std::shared_ptr<AppRuntime> runtime) {
  std::lock_guard lock(mutex_);
  runtime_ = std::move(runtime);
}

void App::manage(std::shared_ptr<tray_ui::TrayHost> host) {
  std::lock_guard lock(mutex_);
  tray_host_ = std::move(host);
}

std::shared_ptr<AppRuntime> App::runtime() const {
  std::lock_guard lock(mutex_);
  return runtime_;
}

std::shared_ptr<tray_ui::TrayHost> App::tray_host() const {
  std::lock_guard lock(mutex_);
  return tray_host_;
}

void App::request_exit(std::optional<int> code) {
  on_run_event(*this, RunEvent{RunEvent::Kind::ExitRequested, code});
  if (!code) return;
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  backend_->quit();
}

std::optional<int> App::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool App::spawn(std::function<void(App&)> body) {
  {
    std::lock_guard lock(threads_mutex_);
    ++running_threads_;
  }
  try {
    std::thread([self = shared_from_this(), body = std::move(body)] {
      body(*self);
      std::lock_guard lock(self->threads_mutex_);
      --self->running_threads_;
      self->threads_cv_.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    // Every process slot may be taken, by an agent among others: that piece of work is skipped and the
    // application goes on.
    std::fprintf(stderr, "gui: cannot start a thread: %s\n", e.what());
    std::lock_guard lock(threads_mutex_);
    --running_threads_;
    threads_cv_.notify_all();
    return false;
  }
}

void App::stop_threads() {
  stop_.request_stop();
}

bool App::sleep_for(std::chrono::milliseconds delay) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  const std::stop_token token = stop_.get_token();
  (void)cv.wait_for(lock, token, delay, [] { return false; });
  return !token.stop_requested();
}

bool App::wait_threads_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(threads_mutex_);
  return threads_cv_.wait_for(lock, limit, [this] { return running_threads_ == 0; });
}

void quit_application(App& app) {
  auto host = app.tray_host();
  std::function<void()> on_quit = host ? host->hooks.on_quit : nullptr;
  if (on_quit)
    on_quit();
  else
    app.request_exit(0);
}

void on_run_event(App& app, const RunEvent& event) {
  if (event.kind == RunEvent::Kind::ExitRequested) {
    // Without a code the toolkit's own "last window gone" would end a tray application; it keeps running.
    return;
  }
  auto runtime = app.runtime();
  if (!runtime) return;
  {
    std::lock_guard lock(runtime->daemon_lock_mutex);
    if (auto guard = std::move(runtime->daemon_lock); guard) {
      runtime->daemon_lock.reset();
      if (guard->armed()) guard->release_now();
    }
  }
  if (auto slot = runtime->worker_slot) {
    // Not awaited: a start of the worker may hold the slot for a while, and the process is ending (without
    // a thread to spare, the worker ends with it).
    try {
      std::thread([slot] {
        std::lock_guard lock(slot->mutex);
        if (slot->stop) {
          slot->stop->send(true);
          slot->stop.reset();
        }
      }).detach();
    } catch (const std::system_error&) {
    }
  }
}

}  // namespace quillory::gui
