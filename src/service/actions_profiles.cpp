#include "service/actions_profiles.h"

#include <string>

#include "base/text.h"
#include "cloud/auth.h"
#include "cloud/runtimeapi.h"
#include "profiles/agent_profiles.h"
#include "service/run_permission.h"
#include "state/async_util.h"

namespace quillory::actions {
namespace {

// Under restricted run a profile's folder that holds the state directory would open it to the agent.
// A missing profile is left to the store's own refusal.
std::optional<Outcome> refuse_restricted_folders(std::string_view id) {
  auto permission = run_permission();
  if (!permission) return run_permission_unreadable(permission.error());
  if (*permission != RUN_RESTRICTED) return std::nullopt;
  auto found = agent_profiles::get(id);
  if (!found) return Outcome::failed("Could not publish this agent", found.error().text);
  if (!*found) return std::nullopt;
  if (auto covered = sandbox_refuses_folders(**found))
    return Outcome::failed("Restricted run cannot use these folders", std::move(*covered))
        .with_detail(
            "A folder that contains your home directory would re-open Desktop's own state to the agent. "
            "Choose a narrower project folder, or switch to Standard run in Settings.");
  return std::nullopt;
}

constexpr std::string_view NO_SESSION =
    "cannot delete a published agent without an authenticated Quillory session";
constexpr int HTTP_NOT_FOUND = 404;

DeleteError failed(std::string text) {
  return DeleteError{DeleteError::Kind::Failed, std::move(text)};
}

// Deletes the cloud agent of a profile the cloud knows; the agent id is the profile's own id.
std::expected<void, DeleteError> delete_cloud_agent(const std::string& agent_id) {
  auto loaded = config::load();
  if (!loaded) return std::unexpected(failed(loaded.error().text()));
  if (text::trim(loaded->access_token).empty() && text::trim(loaded->refresh_token).empty())
    return std::unexpected(DeleteError{DeleteError::Kind::NoSession, std::string(NO_SESSION)});
  auto deleted = async_util::block_on_new_thread(
      [state = std::move(*loaded), &agent_id]() -> std::expected<void, std::string> {
        auto fresh = auth::ensure_access(state);  // a refresh stores its own tokens
        if (!fresh) return std::unexpected(fresh.error().text());
        auto gone = runtimeapi::Client::make(fresh->base_url, fresh->access_token).delete_agent(agent_id);
        if (!gone && gone.error().status != HTTP_NOT_FOUND) return std::unexpected(gone.error().text());
        return {};
      });
  if (!deleted) return std::unexpected(failed(std::move(deleted.error())));
  return {};
}

}  // namespace

std::expected<void, DeleteError> delete_profile_with_cloud(std::string_view id) {
  const auto not_found = [id] {
    return std::unexpected(
        DeleteError{DeleteError::Kind::NotFound, "unknown agent profile " + text::quoted(id)});
  };
  auto found = agent_profiles::get(id);
  if (!found) return std::unexpected(failed(found.error().text));
  if (!*found) return not_found();
  const agent_profiles::AgentProfile& profile = **found;
  if (profile.cloud.published || !profile.cloud.cloud_agent_id.empty()) {
    if (auto deleted = delete_cloud_agent(profile.id); !deleted) return std::unexpected(deleted.error());
  }
  // The profile that was found, by its stored id: the id as given may carry blanks the lookup trimmed.
  auto removed = agent_profiles::remove(profile.id);
  if (!removed) return std::unexpected(failed(removed.error().text));
  if (!*removed) return not_found();
  return {};
}

Outcome set_profile_published(std::string_view id, bool publish) {
  if (publish) {
    if (auto refused = require_run_consent()) return std::move(*refused);
    if (auto refused = refuse_restricted_folders(id)) return std::move(*refused);
  }
  auto saved = agent_profiles::set_published(id, publish);
  if (!saved)
    return Outcome::failed(publish ? "Could not publish this agent" : "Could not unpublish this agent",
                           saved.error().text);
  if (publish)
    return Outcome::success(saved->name + " is visible in Quillory",
                            "Quillory received the name, face, and harness family only.");
  return Outcome::success(saved->name + " is local only again");
}

Outcome set_profile_avatar(std::string_view id, std::string_view avatar_id) {
  agent_profiles::ProfilePatch patch;
  patch.avatar_id = std::string(avatar_id);
  auto saved = agent_profiles::update(id, std::move(patch));
  if (!saved) return Outcome::failed("Could not change this agent's face", saved.error().text);
  return Outcome::success(saved->name + " has a new face", "Using " + std::string(avatar_id) + ".");
}

}  // namespace quillory::actions
