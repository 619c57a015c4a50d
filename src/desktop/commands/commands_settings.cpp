#include "desktop/commands/commands_settings.h"

#include <utility>

#include "cloud/auth.h"
#include "service/run_permission.h"
#include "state/auth_base_url.h"

namespace quillory::commands {

Result<std::string> ui_run_permission() {
  auto permission = actions::run_permission();
  if (!permission) return std::unexpected(Error{std::move(permission.error())});
  return std::move(*permission);
}

actions::Outcome ui_set_run_permission(std::string_view choice) {
  return actions::set_run_permission(choice);
}

actions::Outcome ui_set_discovery(const ipc::Hooks& hooks, bool enabled) {
  return actions::set_discovery(hooks, enabled);
}

actions::Outcome ui_set_open_at_login(const ipc::Hooks& hooks, bool enabled) {
  return actions::set_open_at_login(hooks, enabled);
}

actions::Outcome ui_open_account() {
  const std::string url = actions::account_url();
  // The built-in address is a build setting, and whatever is opened here reaches the user's browser:
  // only an address the cloud rule accepts is handed to the opener.
  if (auto refused = auth::validate_base_url(url, false))
    return {false, "Could not open your browser", "", std::move(*refused)};
  if (!auth::open_in_browser(url))
    return {false, "Could not open your browser", "",
            "no browser opener could be started ($BROWSER, xdg-open)"};
  return {true, "Opened Quillory in your browser", url, ""};
}

actions::Outcome ui_install_cli(bool confirm) {
  if (!confirm) return consent_refusal();
  return actions::install_cli();
}

}  // namespace quillory::commands
