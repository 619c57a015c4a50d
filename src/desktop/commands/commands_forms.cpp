/*
 * Answers each form question with a function that keeps no state and looks at the file system, the
 * profile store or the scan cache afresh. A typed folder passes through expand_tilde, is resolved
 * to its canonical path and comes back with a sentence for the user if it is unusable. Failures of
 * the store and the scanner are passed on as Error text.
 */
#include "desktop/commands/commands_forms.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fsutil.h"
#include "base/platform_words.h"
#include "base/text.h"
#include "desktop/commands/commands_status.h"
#include "profiles/agent_profiles.h"

namespace quillory::commands {

nlohmann::ordered_json to_json(const FolderCheck& check) {
  nlohmann::ordered_json out;
  out["ok"] = check.ok;
  out["path"] = check.path;
  if (!check.problem.empty()) out["problem"] = check.problem;
  return out;
}

nlohmann::ordered_json to_json(const NameCheck& check) {
  nlohmann::ordered_json out;
  out["duplicate"] = check.duplicate;
  if (!check.message.empty()) out["message"] = check.message;
  if (!check.suggestion.empty()) out["suggestion"] = check.suggestion;
  return out;
}

std::string expand_tilde(std::string_view typed) {
  const std::string_view trimmed = text::trim(typed);
  if (trimmed != "~" && !trimmed.starts_with("~/")) return std::string(trimmed);
  const auto home = fsutil::home_dir();
  if (!home) return std::string(trimmed);
  // The slashes must go, because joining a path with an absolute one discards the left side:
  // "~//proj" would become "//proj" and not the folder under home.
  std::string_view rest = trimmed.substr(1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Joining an empty rest would leave a slash at the end of the home directory.
  if (rest.empty()) return home->string();
  return (*home / rest).string();
}

FolderCheck ui_check_folder(std::string_view path) {
  namespace fs = std::filesystem;
  std::string typed = expand_tilde(path);
  if (typed.empty()) return {false, "", "Enter a folder path."};
  // Refused before resolving, since a relative path would be resolved against the working
  // directory of the process, which the user does not see.
  if (!fs::path(typed).is_absolute())
    return {false, std::move(typed), "Use a full path, starting with / or ~."};
  // A path ends at its first NUL byte for the system: resolving the text as given would check a
  // different folder from the one the page shows and would store.
  std::error_code ec;
  // Resolving fails for a missing folder, a symlink loop or a parent that may not be entered, and
  // the error code keeps it from throwing. Text with a NUL gets an empty path and so the same
  // answer.
  const fs::path canonical = typed.find('\0') == std::string::npos ? fs::canonical(typed, ec) : fs::path();
  if (canonical.empty() || ec)
    return {false, std::move(typed), platform_words::adapt_fixed("That folder does not exist on this Mac.")};
  // File names may hold bytes that are not UTF-8, which the JSON library refuses to write. Only
  // the shown text is converted; the check below uses the real path.
  std::string shown = text::to_valid_utf8(canonical.native());
  if (!fs::is_directory(canonical, ec))
    return {false, std::move(shown), "That path is a file, not a folder."};
  return {true, std::move(shown), ""};
}

Result<NameCheck> ui_check_agent_name(std::string_view name, std::string_view except_id) {
  auto profiles = agent_profiles::list();
  if (!profiles) return std::unexpected(Error{std::move(profiles.error().text)});
  // except_id leaves out the profile being edited, so it can keep its own name. The machine label
  // goes into the suggestion, as in "compass (host)".
  auto collision = agent_profiles::name_collision(name, *profiles, machine_label(), except_id);
  if (!collision) return NameCheck{};
  return NameCheck{true, std::move(collision->warning), std::move(collision->suggestion)};
}

std::string ui_prompt_preview(std::string_view identity_prompt, std::string_view task_prompt) {
  // The store's identity block of a profile without a name: the page has none to show yet.
  agent_profiles::AgentProfile unnamed;
  unnamed.identity_prompt = std::string(identity_prompt);
  std::string preview = agent_profiles::identity_block(unnamed);
  // Only an empty task is replaced by the placeholder. Blanks and line breaks in a given task are
  // kept.
  preview += task_prompt.empty() ? TASK_PROMPT_PLACEHOLDER : task_prompt;
  return preview;
}

Result<harness_scan::ScanResult> ui_harness_scan(std::string_view harness, bool confirm, bool cached) {
  // Decided first, so a cached request never starts a scan: a miss is an error even when confirm
  // is true.
  if (cached) {
    auto stored = harness_scan::cache_get(harness);
    if (!stored) return std::unexpected(Error{"no cached scan for " + std::string(harness)});
    return std::move(*stored);
  }
  if (!confirm) return std::unexpected(Error{"scanning this harness's history needs your confirmation"});
  auto options = harness_scan::Options::for_home();
  if (!options) return std::unexpected(Error{std::move(options.error().text)});
  // Scan and storage succeed together or not at all. If the cache cannot be written, the caller
  // gets that error and not the scan.
  auto scanned = harness_scan::scan_and_cache(harness, *options);
  if (!scanned) return std::unexpected(Error{std::move(scanned.error().text)});
  return std::move(*scanned);
}

}  // namespace quillory::commands
