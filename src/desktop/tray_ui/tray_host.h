// The tray's shared state: the core's hooks, whether the tray item exists, and the bookkeeping that keeps
// a slow or stale menu refresh from replacing a newer menu or a menu the user has open.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "service/ipc.h"

namespace quillory::tray_ui {

class TrayHost {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TrayHost(ipc::Hooks hooks, std::chrono::milliseconds menu_open_limit = std::chrono::seconds(120),
                    std::string service_down = {})
      : hooks(std::move(hooks)), service_down(std::move(service_down)), menu_open_limit_(menu_open_limit) {}

  // Records that the menu is being opened.
  void mark_menu_open(Clock::time_point now = Clock::now());
  // True while a menu replacement must wait: the menu was opened less than the limit ago. A menu left open
  // longer (closed without a choice) stops deferring and is forgotten.
  [[nodiscard]] bool should_defer_set_menu(Clock::time_point now = Clock::now());
  // A menu click: the menu is closed now.
  void clear_menu_open();

  const ipc::Hooks hooks;
  // Why this process serves no local service ("port 17321 is in use"); empty while it serves one.
  const std::string service_down;

  // Whether the tray item exists; held while the menu is replaced.
  std::mutex tray_mutex;
  bool tray_installed = false;

  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> menu_open{false};
  std::atomic<bool> refresh_pending{false};

 private:
  std::chrono::milliseconds menu_open_limit_;
  std::mutex opened_mutex_;
  std::optional<Clock::time_point> menu_opened_at_;
};

}  // namespace quillory::tray_ui
