/*
 * Settles what a task needs before its turn can start: the agent command, the working directory
 * and the workspace mutexes. The profile from resolve_task_profile can be passed to
 * prepare_turn_for_task, and the cwd settled there is the kind of directory workspace_locks_for
 * expects. Refusals travel back as error strings instead of exceptions. The one piece of state
 * shared between calls is WORKSPACE_LOCKS, a process-wide table that hands every caller the same
 * mutex for the same root.
 */
#include "worker/worker_resolve.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "agent/acp.h"
#include "base/process.h"
#include "base/text.h"
#include "discovery/discover_probe.h"
#include "state/config.h"
#include "state/execution_policy_redact.h"

namespace quillory::worker {

// The order of the searches decides, not the order of the words, and a match anywhere in a path or
// argument counts. An empty or unrecognised command falls through to "grok_build".
std::string harness_family_from_acp_cmd(const std::vector<std::string>& command) {
  std::string joined;
  for (const auto& word : command) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  for (char& c : joined)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (joined.find("claude") != std::string::npos) return "claude_code";
  if (joined.find("codex") != std::string::npos) return "codex";
  if (joined.find("gemini") != std::string::npos) return "gemini_cli";
  return "grok_build";
}

std::string redact_id(std::string_view id) {
  return execution_policy::redact_id_shared(id);
}

std::string redact_path(std::string_view path) {
  return execution_policy::redact_path_shared(std::filesystem::path(std::string(path)));
}

// ---- profile, working directory, locks ----

namespace {

// Changes only A to Z, so the result does not depend on the locale and the bytes of multi-byte
// characters stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether `inner` is `outer` or lies below it, whole components only.
bool within(const std::string& outer, const std::string& inner) {
  if (inner == outer) return true;
  if (!inner.starts_with(outer)) return false;
  // Past the two checks above, `inner` is longer than `outer`, so the index is in range. "/a/b"
  // holds "/a/b/c" but not "/a/bc"; the root "/" already ends in a slash and needs no separator
  // after it.
  return outer.ends_with('/') || inner[outer.size()] == '/';
}

// `mutex` guards the map alone, not the workspaces. The entries are shared pointers, so a caller
// can go on using a root's mutex after the table has been released.
struct WorkspaceLocks {
  std::mutex mutex;
  std::map<std::string, RootLock> entries;
};
WorkspaceLocks WORKSPACE_LOCKS;

}  // namespace

std::expected<std::pair<agent_profiles::AgentProfile, std::vector<std::string>>, std::string>
resolve_task_profile(std::string_view agent_id) {
  auto found = agent_profiles::get(agent_id);
  if (!found) return std::unexpected(found.error().text);
  // The lookup can succeed and still hold nothing, which means an unknown id; `**found` is valid
  // only after both checks.
  if (!*found) return std::unexpected(fmt::format("unknown agent profile {}", text::quoted(agent_id)));
  const auto& profile = **found;
  const std::string name = text::quoted(profile.name);
  if (!profile.cloud.published)
    return std::unexpected(
        fmt::format("agent profile {} is not published; publish it before routing tasks to it", name));
  const std::string_view capability = text::trim(profile.capability);
  // Anything but "read_only" is refused, an empty capability included; "writer" differs only in
  // the wording of its refusal.
  if (capability != "read_only")
    return std::unexpected(fmt::format(
        "agent profile {} is not runnable: {}", name,
        capability == "writer" ? "writer capability is reserved" : "unknown capability (refusing to run)"));
  // The agent settings only: the file answers them without the token store's round trips.
  discover::Options options;
  if (auto state = config::load_file_only()) options = state->discover_options();
  // The probe settings must come after the loaded options, since that assignment replaces the
  // whole object. If the state cannot be loaded, the defaults are used.
  options.probe_acp = true;
  options.entry_probe = [](const discover::Options::Argv& argv) -> std::expected<void, std::string> {
    auto reached = acp::probe_reachable(argv, std::chrono::seconds(3), {});
    if (!reached) return std::unexpected(reached.error().text());
    return {};
  };
  // Indexing `overrides` adds an entry where the settings had none. The profile's own harness is
  // skipped and keeps its configured settings.
  for (const auto& spec : discover::BUILT_IN_SPECS)
    if (spec.id != profile.harness_id) options.overrides[std::string(spec.id)].enabled = false;
  const auto agents = discover::probe_with(std::move(options));
  const auto agent =
      std::find_if(agents.begin(), agents.end(), [&](const auto& a) { return a.id == profile.harness_id; });
  if (agent == agents.end())
    return std::unexpected(
        fmt::format("agent profile {} harness {} is not installed", name, profile.harness_id));
  if (!agent->ready)
    return std::unexpected(
        fmt::format("agent profile {} harness {} is not ready: {}", name, profile.harness_id, agent->detail));
  return std::pair{profile, agent->acp_argv};
}

std::expected<std::vector<std::string>, std::string> resolve_acp_cmd_from_config() {
  discover::Options options;
  if (auto state = config::load_file_only()) options = state->discover_options();
  options.probe_acp = false;
  if (auto cmd = discover::resolve_worker_acp_cmd(std::move(options))) return *cmd;
  return std::unexpected(
      "all product agents are disabled; re-enable one with: quillory-desktop agent set <id> --enabled true");
}

std::optional<std::string> harness_not_installed(
    std::string_view family, const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) return std::nullopt;  // the agent's start says so
  std::optional<std::string> path;
  if (const char* own = std::getenv("PATH")) path = own;
  // There is no early exit, so if `env` names PATH more than once the last value wins, and any
  // such value replaces this process's own PATH.
  for (const auto& [name, value] : env)
    if (name == "PATH") path = value;
  if (process::find_program(argv.front(), path)) return std::nullopt;
  return fmt::format(
      "harness {} is not installed: {} is not on PATH; install it, or enable an installed agent with: "
      "quillory-desktop agent set <id> --enabled true",
      family, text::quoted(argv.front()));
}

std::expected<doc_sessions::TurnPlan, std::string> prepare_turn_for_task(
    std::string_view document_id, std::string_view worker_dir, const agent_profiles::AgentProfile* profile) {
  if (!profile) {
    auto plan = doc_sessions::plan_next_turn(document_id, worker_dir);
    auto cwd = agent_profiles::constrain_worker_cwd(plan.cwd, worker_dir);
    if (!cwd) return std::unexpected(fmt::format("workspace scope: {}", cwd.error().text));
    plan.cwd = *cwd;
    return plan;
  }
  const std::string default_dir =
      profile->workspaces.empty() ? std::string(worker_dir) : profile->workspaces[0].root;
  auto plan = doc_sessions::plan_next_turn(document_id, default_dir);
  auto cwd = agent_profiles::resolve_cwd(*profile, plan.cwd);
  // A second attempt with an empty cwd is made only if the planned directory was blank or has
  // disappeared. Other refusals are returned, so a directory outside the scope is not silently
  // swapped for another. The choice rests on the words "no longer exists" in the error text:
  // rewording that message would turn off the fallback.
  if (!cwd) {
    const std::string e = cwd.error().text;
    if (!text::trim(plan.cwd).empty() && e.find("no longer exists") == std::string::npos)
      return std::unexpected(fmt::format("workspace scope: {}", e));
    cwd = agent_profiles::resolve_cwd(*profile, "");
    if (!cwd) return std::unexpected(fmt::format("workspace scope: {}", cwd.error().text));
  }
  plan.cwd = *cwd;
  return plan;
}

std::expected<std::vector<RootLock>, std::string> workspace_locks_for(
    const agent_profiles::AgentProfile& profile, std::string_view cwd) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Canonical paths resolve symlinks and "..", so different spellings of one directory lead to the
  // same key in the lock table.
  const fs::path canon = fs::canonical(fs::path(std::string(cwd)), ec);
  if (ec || !fs::is_directory(canon, ec)) return std::unexpected(fmt::format("{} no longer exists", cwd));
  const std::string w = canon.string();
  std::vector<std::string> roots;
  for (const auto& ws : profile.workspaces) {
    std::error_code rec;
    const fs::path root = fs::canonical(fs::path(ws.root), rec);
    // A root that is gone cannot contain the existing cwd, so it is passed over without failing
    // the call.
    if (rec || !fs::is_directory(root, rec)) continue;
    if (within(root.string(), w)) roots.push_back(root.string());
  }
  if (roots.empty())
    return std::unexpected(
        fmt::format("{} is outside the workspace scope of agent {}", w, text::quoted(profile.name)));
  // Held while roots are added and mutexes collected, so that two callers cannot create separate
  // mutexes for one root. The collected mutexes are returned unlocked.
  std::lock_guard lock(WORKSPACE_LOCKS.mutex);
  for (const auto& r : roots)
    if (!WORKSPACE_LOCKS.entries.contains(r)) WORKSPACE_LOCKS.entries[r] = std::make_shared<std::mutex>();
  std::vector<RootLock> out;  // the map is ordered by key, ascending bytes
  // Takes in roots registered through other profiles too, both above and below the cwd. With "/w",
  // "/w/a/x" and "/w/b" in the table, a cwd of "/w/a" gets the first two. Because every caller
  // receives them in the same order, tasks that lock in that order cannot deadlock on each other.
  for (const auto& [key, m] : WORKSPACE_LOCKS.entries)
    if (within(key, w) || within(w, key)) out.push_back(m);
  return out;
}

// Either sign is enough: a summary that is not blank, or a tool name containing one of the two
// words. Matching a part of the name lets prefixed tools such as "x__Update_Document" count.
bool document_was_updated(const std::vector<std::string>& tool_names,
                          const std::optional<std::string>& summary) {
  if (summary && !text::trim(*summary).empty()) return true;
  return std::any_of(tool_names.begin(), tool_names.end(), [](const std::string& t) {
    const auto lower = ascii_lower(t);
    return lower.find("update_document") != std::string::npos ||
           lower.find("publish_document") != std::string::npos;
  });
}

// Clears by task id and also under the document's own key, which for document "d1" is "legacy:d1".
void end_task_live_presence(std::string_view task_id, std::string_view document_id) {
  doc_sessions::clear_live_for_task(task_id);
  doc_sessions::clear_live(fmt::format("legacy:{}", document_id));
}

}  // namespace quillory::worker
