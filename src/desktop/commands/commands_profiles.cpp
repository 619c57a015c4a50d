#include <utility>

#include "desktop/commands/commands.h"

namespace quillory::commands {
namespace {

template <class T>
Result<T> from_store(agent_profiles::Result<T> result) {
  if (!result) return std::unexpected(Error{std::move(result.error().text)});
  return std::move(*result);
}

}  // namespace

Result<std::vector<agent_profiles::AgentProfile>> ui_profiles() { return from_store(agent_profiles::list()); }

Result<agent_profiles::AgentProfile> ui_profile_create(agent_profiles::NewProfile profile) {
  return from_store(agent_profiles::create(std::move(profile)));
}

Result<agent_profiles::AgentProfile> ui_profile_update(std::string_view id, agent_profiles::ProfilePatch patch) {
  return from_store(agent_profiles::update(id, std::move(patch)));
}

std::vector<std::string> ui_avatar_ids() { return agent_profiles::AVATAR_IDS; }

}  // namespace quillory::commands
