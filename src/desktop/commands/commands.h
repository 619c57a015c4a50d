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

namespace quillory::commands {

struct Error {
  std::string text;  // one line, shown by the page as it is
};

template <class T>
using Result = std::expected<T, Error>;

// ---- profile commands ----

[[nodiscard]] Result<std::vector<agent_profiles::AgentProfile>> ui_profiles();
[[nodiscard]] Result<agent_profiles::AgentProfile> ui_profile_create(agent_profiles::NewProfile profile);
[[nodiscard]] Result<agent_profiles::AgentProfile> ui_profile_update(std::string_view id,
                                                                     agent_profiles::ProfilePatch patch);
// The 72 avatar ids in table order; built without touching the store.
[[nodiscard]] std::vector<std::string> ui_avatar_ids();

}  // namespace quillory::commands
