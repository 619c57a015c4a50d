#include "service/run_permission.h"

#include <filesystem>
#include <vector>

#include "agent/execution_policy.h"
#include "base/platform_words.h"
#include "base/text.h"

namespace quillory::actions {
namespace {

Outcome refusal(std::string headline, std::string detail, std::string technical) {
  return Outcome::failed(std::move(headline), std::move(technical)).with_detail(std::move(detail));
}

Outcome save_flags(bool sandbox, std::string headline, std::string detail) {
  auto saved = config::update_file_only([sandbox](config::State& s) {
    s.prefer_os_sandbox = sandbox;
    s.allow_full_user_agent = !sandbox;
  });
  if (!saved) return Outcome::failed("Could not save run permission", saved.error().text());
  return Outcome::success(std::move(headline), std::move(detail));
}

// The first published profile the sandbox could not run because a folder of it holds the state directory.
std::optional<Outcome> refuse_published_covering_home() {
  auto profiles = agent_profiles::list();
  if (!profiles)
    return refusal(platform_words::adapt("Could not check this Mac's agents"),
                   "Restricted run was not enabled, because the agents already published could not be "
                   "checked against it.",
                   profiles.error().text);
  for (const auto& profile : *profiles) {
    if (!profile.cloud.published) continue;
    if (auto covered = sandbox_refuses_folders(profile))
      return refusal(profile.name + " cannot run sandboxed",
                     "One of its folders contains your home directory, which would re-open Desktop's own "
                     "state to the agent. Give it a narrower folder, or stay on Standard run.",
                     std::move(*covered));
  }
  return std::nullopt;
}

}  // namespace

std::string run_permission_of(const config::State& state) {
  if (state.prefer_os_sandbox)
    return std::string(state.allow_full_user_agent ? RUN_CONFLICT : RUN_RESTRICTED);
  return state.allow_full_user_agent ? std::string(RUN_STANDARD) : std::string();
}

std::expected<std::string, std::string> run_permission() {
  // Settings only: no token, so the keyring is not asked.
  auto loaded = config::load_file_only();
  if (!loaded) return std::unexpected(loaded.error().text());
  return run_permission_of(*loaded);
}

Outcome set_run_permission(std::string_view choice) {
  if (choice == RUN_STANDARD)
    return save_flags(
        false, "Standard run enabled",
        platform_words::adapt("Unattended work uses your normal user permissions on this Mac."));
  if (choice != RUN_RESTRICTED)
    return refusal("Unknown run permission", "",
                   "expected restricted or standard, got " + text::quoted(choice));

  // The program tasks would be wrapped in, not whatever a `sandbox-exec` on PATH happens to be: otherwise
  // restricted could be chosen here and then refuse every task.
  if (!execution_policy::sandbox_exec_available())
    return refusal(platform_words::adapt("Restricted run is not available on this Mac"),
                   "Unattended work cannot be sandboxed here, so Restricted would refuse every task. Choose "
                   "Standard run.",
                   "sandbox-exec not found");
  if (auto refused = refuse_published_covering_home()) return std::move(*refused);
  return save_flags(true, "Restricted run enabled",
                    platform_words::adapt("Unattended work uses the macOS sandbox."));
}

Outcome run_permission_unreadable(std::string technical) {
  return refusal(platform_words::adapt("Could not read this Mac's run permission"),
                 "Publishing stopped rather than claiming an agent that cannot run.", std::move(technical));
}

std::optional<std::string> sandbox_refuses_folders(const agent_profiles::AgentProfile& profile) {
  std::vector<std::filesystem::path> roots;
  for (const auto& scope : profile.workspaces) roots.emplace_back(scope.root);
  if (auto covered = execution_policy::refuse_if_root_covers_desktop_home(roots, {}); !covered)
    return covered.error().text;
  return std::nullopt;
}

std::optional<Outcome> require_run_consent() {
  auto value = run_permission();
  if (!value) return run_permission_unreadable(value.error());
  if (*value == RUN_STANDARD || *value == RUN_RESTRICTED) return std::nullopt;
  if (*value == RUN_CONFLICT)
    return refusal(platform_words::adapt("This Mac has both run permissions set"),
                   "Pick one in Settings → Run permissions, or run `quillory config set "
                   "prefer_os_sandbox=false allow_full_user_agent=true` (or the reverse) so only one is set.",
                   "prefer_os_sandbox and allow_full_user_agent are both true");
  return refusal(
      platform_words::adapt("Choose how agents may run on this Mac first"),
      "Unattended work needs Restricted or Standard run. Choose one in Settings → Run permissions, "
      "or run `quillory config set allow_full_user_agent=true`.",
      "no unattended-run consent recorded");
}

}  // namespace quillory::actions
