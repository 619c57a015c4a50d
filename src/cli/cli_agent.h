// The `agent` command: the terminal view of the harnesses this machine can run (list, probe, doctor),
// installing their missing ACP adapters with consent (setup, install-adapter), the per-harness overrides
// kept in the state (set, clear), the read-only harness scan and the local agent profiles. None of it
// needs the local service or the worker; only deleting a once-published profile needs a sign-in.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "discovery/adapter_install_doctor.h"
#include "service/actions_profiles.h"

namespace quillory::cli {

// The words after "agent".
[[nodiscard]] Result cmd_agent(Args args);

// The onboarding report as text on standard output.
void print_doctor_report(const adapter_install::OnboardReport& report);
// The words after "agent scan".
[[nodiscard]] Result cmd_agent_scan(Args args);

// The words after "agent profile".
[[nodiscard]] Result cmd_agent_profile(Args args);
// Deletes a profile, removing first the cloud agent of one that was ever published (on a thread of its
// own); the profile stays when that fails.
[[nodiscard]] std::expected<void, actions::DeleteError> delete_profile_with_cloud(std::string_view id);

}  // namespace quillory::cli
