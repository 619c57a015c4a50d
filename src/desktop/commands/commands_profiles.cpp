/*
 * Serves the page's profile commands by passing them on, without any state of its own. Listing,
 * creating and updating go straight to the profile store, and from_store converts its results.
 * Deleting, publishing and changing a face go through the actions layer, because they involve more
 * than one store call or report an Outcome for display.
 */
#include <utility>

#include "desktop/commands/commands.h"
#include "service/actions_profiles.h"

namespace quillory::commands {
namespace {

// Moves the value out on success. Of a failure only the text is carried over.
template <class T>
Result<T> from_store(agent_profiles::Result<T> result) {
  if (!result) return std::unexpected(Error{std::move(result.error().text)});
  return std::move(*result);
}

}  // namespace

actions::Outcome consent_refusal() {
  return {false, "Nothing was changed", "This action needs your confirmation before it runs.",
          "confirm flag not set"};
}

Result<std::vector<agent_profiles::AgentProfile>> ui_profiles() {
  return from_store(agent_profiles::list());
}

Result<agent_profiles::AgentProfile> ui_profile_create(agent_profiles::NewProfile profile) {
  return from_store(agent_profiles::create(std::move(profile)));
}

Result<agent_profiles::AgentProfile> ui_profile_update(std::string_view id,
                                                       agent_profiles::ProfilePatch patch) {
  return from_store(agent_profiles::update(id, std::move(patch)));
}

Result<bool> delete_profile_with_cloud(std::string_view id) {
  auto deleted = actions::delete_profile_with_cloud(id);
  if (deleted) return true;
  // An id that is not in the store is answered with false and not with an error. True means the
  // profile was deleted, and an error that the delete failed.
  if (deleted.error().kind == actions::DeleteError::Kind::NotFound) return false;
  return std::unexpected(Error{std::move(deleted.error().text)});
}

Result<bool> ui_profile_delete(std::string_view id) {
  return delete_profile_with_cloud(id);
}

// Without confirm this returns before the action is called, so nothing is sent. Unpublishing takes
// no confirm.
actions::Outcome ui_profile_publish(std::string_view id, bool confirm) {
  if (!confirm)
    return {false, "Nothing was published",
            "Publishing sends this agent's name and face to Quillory and needs your confirmation.",
            "confirm flag not set"};
  return actions::set_profile_published(id, true);
}

actions::Outcome ui_profile_unpublish(std::string_view id) {
  return actions::set_profile_published(id, false);
}

actions::Outcome ui_profile_set_avatar(std::string_view id, std::string_view avatar_id) {
  return actions::set_profile_avatar(id, avatar_id);
}

std::vector<std::string> ui_avatar_ids() {
  return agent_profiles::AVATAR_IDS;
}

}  // namespace quillory::commands
