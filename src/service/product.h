// What the window and the tray show of the connection: the status snapshot with an agent list kept fresh
// without probing on every call, the one product sentence for the tray's status line and the window's
// header, and the Diagnostics pane. The only thing written is the state's agent cache.
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "base/datetime.h"
#include "discovery/discover.h"
#include "service/actions.h"
#include "service/ipc.h"
#include "service/status.h"
#include "state/config.h"

namespace quillory::actions {

// The program version the technical diagnostics name.
[[nodiscard]] std::string_view app_version();

// The status of the stored state (a locked keyring shown as such with what the file holds; the default
// state when the file cannot be read), with the cached agents;
// probed again when the cache is empty, or automatic checking is on and the cache is more than 44 whole
// seconds old. Never fails.
[[nodiscard]] status::Snapshot snapshot(const ipc::Hooks& hooks);
// Whether a snapshot built from this state at `now` must probe the agents again.
[[nodiscard]] bool snapshot_needs_probe(const config::State& state, const status::Snapshot& built,
                                        datetime::Time now);

namespace product {
// One fixed sentence for the snapshot: the recovery step it names, else what the runtime is doing.
[[nodiscard]] std::string_view headline(const status::Snapshot& snapshot);
}  // namespace product

// The agent's name without a trailing " (ACP)" or " (adapter)"; its id when nothing is left.
[[nodiscard]] std::string software_name(const discover::Agent& agent);
// A row's value and tone for a check: the yes text with "ready", or the no text with "attention".
[[nodiscard]] std::pair<std::string, std::string> yes_no(bool flag, std::string_view yes,
                                                         std::string_view no);

// The table of checks (six rows, a seventh with the last worker contact when there is one) and a
// pretty-printed JSON text of the snapshot and the onboarding report.
[[nodiscard]] Diagnostics diagnostics(const ipc::Hooks& hooks);

}  // namespace quillory::actions
