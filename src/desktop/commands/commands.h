// The bodies of the window page's invoke commands, free of any window toolkit so that they can be tested
// and benchmarked on their own. Each body takes its arguments already decoded (and the host hooks where
// it needs the running core), blocks for as long as its work takes, and returns its record or one line
// of error text; the window shell's dispatcher runs it off the main thread and serialises the reply.
//
// This header holds what every concern shares and the profile commands; the form checks, the status and
// agents views, the fixes and the settings have headers of their own beside it.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/agent_profiles.h"
#include "service/actions.h"

namespace quillory::commands {

struct Error {
  std::string text;  // one line, shown by the page as it is
};

template <class T>
using Result = std::expected<T, Error>;

// The reply of an action that changes the machine when the page sent no confirmation: nothing ran. The
// dispatcher may give it before it looks for the core, since it needs none.
[[nodiscard]] actions::Outcome consent_refusal();

// ---- profile commands ----

[[nodiscard]] Result<std::vector<agent_profiles::AgentProfile>> ui_profiles();
[[nodiscard]] Result<agent_profiles::AgentProfile> ui_profile_create(agent_profiles::NewProfile profile);
[[nodiscard]] Result<agent_profiles::AgentProfile> ui_profile_update(std::string_view id,
                                                                     agent_profiles::ProfilePatch patch);
// Removes the profile the trimmed id finds: true when one was removed, false when none has the id (then
// nothing reaches the cloud or the store). A profile the cloud knows (published now or once) has its
// cloud agent deleted first and stays when that fails.
[[nodiscard]] Result<bool> delete_profile_with_cloud(std::string_view id);
[[nodiscard]] Result<bool> ui_profile_delete(std::string_view id);
// Without `confirm` the fixed refusal, and the store is not touched.
[[nodiscard]] actions::Outcome ui_profile_publish(std::string_view id, bool confirm);
[[nodiscard]] actions::Outcome ui_profile_unpublish(std::string_view id);
[[nodiscard]] actions::Outcome ui_profile_set_avatar(std::string_view id, std::string_view avatar_id);
// The 72 avatar ids in table order; built without touching the store.
[[nodiscard]] std::vector<std::string> ui_avatar_ids();

}  // namespace quillory::commands
