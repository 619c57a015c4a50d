// The questions the page asks while the user fills in an agent profile: is a typed folder usable as a
// workspace (and under which canonical path), does a name repeat another agent's, what prompt an identity
// text produces, and what a harness's own configuration and history show. They advise and never refuse a
// save; only a fresh harness scan writes anything (the scan cache).
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "desktop/commands/commands.h"
#include "discovery/harness_scan.h"

namespace quillory::commands {

struct FolderCheck {
  bool ok = false;
  std::string path;
  std::string problem;  // empty when ok

  bool operator==(const FolderCheck&) const = default;
};
// "ok", "path", then "problem" when not empty.
[[nodiscard]] nlohmann::ordered_json to_json(const FolderCheck& check);

struct NameCheck {
  bool duplicate = false;
  std::string message;     // empty without a duplicate
  std::string suggestion;  // empty when there is nothing free to offer

  bool operator==(const NameCheck&) const = default;
};
// "duplicate", then "message" and "suggestion" when not empty.
[[nodiscard]] nlohmann::ordered_json to_json(const NameCheck& check);

inline constexpr std::string_view TASK_PROMPT_PLACEHOLDER = "<the Send to AI task prompt goes here>";

// The typed path trimmed, with a leading "~" or "~/" (and the slashes after it) turned into the home
// directory. "~user/..." and texts without a tilde come back trimmed only, as does everything when the
// home directory is unknown.
[[nodiscard]] std::string expand_tilde(std::string_view typed);

[[nodiscard]] FolderCheck ui_check_folder(std::string_view path);
// Fails only when the profile store cannot be read.
[[nodiscard]] Result<NameCheck> ui_check_agent_name(std::string_view name, std::string_view except_id);
[[nodiscard]] std::string ui_prompt_preview(std::string_view identity_prompt, std::string_view task_prompt);
// `cached`: the stored result, no consent needed. Otherwise a fresh scan, only with `confirm`, returned
// once it is stored in the cache.
[[nodiscard]] Result<harness_scan::ScanResult> ui_harness_scan(std::string_view harness, bool confirm,
                                                               bool cached);

}  // namespace quillory::commands
