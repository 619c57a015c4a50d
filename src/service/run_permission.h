// The user's standing answer to how agents may run unattended on this machine: under the OS sandbox
// ("restricted") or with the user's normal permissions ("standard"). It is kept as two flags of the state
// (`prefer_os_sandbox`, `allow_full_user_agent`) that the execution policy reads for every task; these
// actions read it, change it with the checks a restricted choice needs, and gate publishing on it. The
// window, the local service and the command line share them.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "profiles/agent_profiles.h"
#include "service/actions_outcome.h"
#include "state/config.h"

namespace quillory::actions {

inline constexpr std::string_view RUN_RESTRICTED = "restricted";
inline constexpr std::string_view RUN_STANDARD = "standard";
inline constexpr std::string_view RUN_CONFLICT = "conflict";

// "restricted", "standard", "conflict" (both flags set by other means) or empty (nothing chosen yet).
[[nodiscard]] std::string run_permission_of(const config::State& state);

// The recorded value, or the state's load error text.
[[nodiscard]] std::expected<std::string, std::string> run_permission();

// Records "standard" or "restricted" (compared exactly), writing both flags in one transaction. Restricted
// is refused, with nothing written, where no sandbox can run or where a published agent's folder contains
// the state directory (the sandbox would re-open the service token and the state to the agent).
[[nodiscard]] Outcome set_run_permission(std::string_view choice);

// Nothing when a run permission is recorded, else why publishing must stop. A read failure refuses too:
// an agent announced without a way to run would only collect tasks that fail.
[[nodiscard]] std::optional<Outcome> require_run_consent();

// The refusal when the run permission cannot be read, for every action that needs it.
[[nodiscard]] Outcome run_permission_unreadable(std::string technical);

// Why the sandbox could not run this profile: one of its workspace roots contains the state directory.
[[nodiscard]] std::optional<std::string> sandbox_refuses_folders(const agent_profiles::AgentProfile& profile);

}  // namespace quillory::actions
