// The machine-wide choices of the Settings pane and the new-agent wizard: how unattended agents may run
// on this Mac, automatic checking of agent software, opening at login; and the two one-off actions there,
// opening the user's account in the browser and installing the `quillory` command link.
#pragma once
#include <string>
#include <string_view>

#include "desktop/commands/commands.h"
#include "service/actions.h"
#include "service/ipc.h"

namespace quillory::commands {

// "restricted", "standard", "conflict" or "" (nothing chosen yet); the state's error text when it cannot
// be read.
[[nodiscard]] Result<std::string> ui_run_permission();
// Writes both flags, or refuses and changes nothing.
[[nodiscard]] actions::Outcome ui_set_run_permission(std::string_view choice);
[[nodiscard]] actions::Outcome ui_set_discovery(const ipc::Hooks& hooks, bool enabled);
[[nodiscard]] actions::Outcome ui_set_open_at_login(const ipc::Hooks& hooks, bool enabled);
// Opens the account address (the stored cloud base URL, else the built-in one) once it passes the base-URL
// rule again, with the system's opener given the URL as its only argument.
[[nodiscard]] actions::Outcome ui_open_account();
// Without `confirm` the consent refusal; nothing is linked.
[[nodiscard]] actions::Outcome ui_install_cli(bool confirm);

}  // namespace quillory::commands
