/*
 * Keeps an atomic flag for an open menu and a mutex-guarded opening time, so a deferral ends at a
 * click or once the limit has passed.
 */
#include "desktop/tray_ui/tray_host.h"

namespace quillory::tray_ui {

void TrayHost::mark_menu_open(Clock::time_point now) {
  menu_open = true;
  std::lock_guard lock(opened_mutex_);
  menu_opened_at_ = now;
}

bool TrayHost::should_defer_set_menu(Clock::time_point now) {
  if (!menu_open) return false;
  std::lock_guard lock(opened_mutex_);
  // At exactly the limit, 120 s by default, deferral ends.
  if (menu_opened_at_ && now - *menu_opened_at_ < menu_open_limit_) return true;
  menu_open = false;
  menu_opened_at_.reset();
  return false;
}

void TrayHost::clear_menu_open() {
  menu_open = false;
  std::lock_guard lock(opened_mutex_);
  menu_opened_at_.reset();
}

}  // namespace quillory::tray_ui
