// The policy build, the audit log and the path functions the permission decisions and the containment share.
#include "agent/execution_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "agent/execution_policy_internal.h"
#include "base/fsutil.h"
#include "base/platform_words.h"
#include "base/text.h"
#include "state/config.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;
using detail::path_text;
using detail::refusal;
using detail::within;
using detail::within_components;

namespace detail {

std::string path_text(const fs::path& path) {
  return text::to_valid_utf8(path.native());
}

namespace {

// Components as a path library that folds repeated separators and inner "." components sees them: the
// root first when there is one, a leading "." of a relative path kept.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  if (absolute) out.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view piece = path.substr(pos, next - pos);
    if (!piece.empty() && (piece != "." || (pos == 0 && !absolute))) out.push_back(piece);
    pos = next + 1;
  }
  return out;
}

}  // namespace

bool within_components(std::string_view root, std::string_view path) {
  const auto r = components(root);
  const auto p = components(path);
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i] != p[i]) return false;
  return true;
}

LinkWalk walk_links(const fs::path& path) {
  // As the kernel resolves a name: each link's target is put in front of the names still to go, so that
  // a link met inside another link's target is seen too, and its folder listed.
  constexpr int MAX_LINKS = 40;
  LinkWalk out;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return out;
  const fs::path relative = absolute.relative_path();
  const std::vector<fs::path> names(relative.begin(), relative.end());
  std::vector<fs::path> pending(names.rbegin(), names.rend());  // the names to go, last first
  fs::path real = absolute.root_path();
  int links = 0;
  while (!pending.empty()) {
    const fs::path name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      real = real.parent_path();
      continue;
    }
    const fs::path next = real / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // A name missing at the end still names where the path leads: whoever may write its folder may put
      // something there.
      if (pending.empty() && errno == ENOENT) out.end = next;
      return out;
    }
    if (!S_ISLNK(st.st_mode)) {
      real = next;
      continue;
    }
    out.link_folders.push_back(real);
    const fs::path target = fs::read_symlink(next, ec);
    if (ec || ++links > MAX_LINKS) return out;
    if (target.is_absolute()) real = target.root_path();
    const fs::path inner = target.relative_path();
    const std::vector<fs::path> ahead(inner.begin(), inner.end());
    pending.insert(pending.end(), ahead.rbegin(), ahead.rend());
  }
  out.end = real;
  return out;
}

std::vector<fs::path> link_folders_on_the_way(const fs::path& path) {
  return walk_links(path).link_folders;
}

}  // namespace detail

namespace {

constexpr std::string_view CONTAINMENT_REFUSED =
    "unattended agents run with your full user privileges unless an OS sandbox is enabled; set "
    "allow_full_user_agent=true (quillory config set allow_full_user_agent=true) to acknowledge that, or "
    "prefer_os_sandbox=true on macOS for seatbelt wrapping. Workspace roots and MCP allow lists still apply "
    "either way";

constexpr std::string_view COVERS_HOME_ADVICE =
    " contains the Desktop state directory (would re-open ipc_token/state to the agent). Use a narrower "
    "project root, or set allow_full_user_agent=true and prefer_os_sandbox=false";

bool has_parent_reference(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (path.substr(pos, next - pos) == "..") return true;
    pos = next + 1;
  }
  return false;
}

std::vector<ProfileScope> no_profiles() {
  return {};
}

}  // namespace

std::string_view containment_text(Containment containment) {
  switch (containment) {
    case Containment::OsSandbox:
      return "os_sandbox";
    case Containment::FullUserPrivileges:
      return "full_user_privileges";
  }
  return "full_user_privileges";
}

// ---- paths ----

std::expected<fs::path, Error> normalize_existing_dir(std::string_view input) {
  const std::string trimmed(text::trim(input));
  const std::string shown = text::escaped(trimmed);
  if (trimmed.empty()) return std::unexpected(refusal("empty path"));
  if (has_parent_reference(trimmed))
    return std::unexpected(refusal("path " + shown + " must not contain .."));
  std::error_code ec;
  if (!fs::is_directory(trimmed, ec))
    return std::unexpected(refusal(shown + " is not an existing directory"));
  fs::path canonical = fs::canonical(trimmed, ec);
  if (ec) return std::unexpected(refusal("canonicalize " + shown + ": " + ec.message()));
  return canonical;
}

fs::path canonicalize_or_norm(const fs::path& path) {
  std::error_code ec;
  if (!path.empty()) {
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
  }
  std::string s = path_text(path);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return fs::path("/");
  return fs::path(s);
}

fs::path rewrite_private_tmp(const fs::path& path) {
  const std::string& s = path.native();
  if (s == "/tmp" || s.starts_with("/tmp/")) return fs::path("/private/tmp" + s.substr(4));
  return path;
}

bool path_within_root(const fs::path& root, const fs::path& path) {
  const fs::path r = canonicalize_or_norm(root);
  const fs::path p = canonicalize_or_norm(path);
  if (within_components(r.native(), p.native())) return true;
  return within_components(rewrite_private_tmp(r).native(), rewrite_private_tmp(p).native());
}

bool mcp_name_allowed(const ExecutionPolicy& policy, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& allowed : policy.mcp_allow) {
    if (allowed.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(allowed[i]) == lower(name[i]);
    if (same) return true;
  }
  return false;
}

std::expected<void, Error> refuse_if_root_covers_desktop_home(const std::vector<fs::path>& roots,
                                                              const fs::path& cwd) {
  auto dir = config::dir();
  if (!dir) return std::unexpected(refusal(dir.error().text()));
  // Known by what it is: a mount of it, of the home or of a folder above both shows it under another name.
  // Without a mount table (none on macOS) it has its own name alone; on Linux the check of the runtime's
  // own programs that follows refuses a turn then.
  const auto table = detail::MountTable::read();
  const detail::KnownPlace state =
      detail::know_as_far_as_it_exists(*dir, table ? *table : detail::MountTable{});
  const auto covers = [&](const fs::path& folder) {
    return detail::name_within(canonicalize_or_norm(folder), state).has_value();
  };
  for (const auto& root : roots) {
    if (covers(root))
      return std::unexpected(refusal("os_sandbox refused: workspace root " + text::escaped(path_text(root)) +
                                     std::string(COVERS_HOME_ADVICE)));
  }
  if (!cwd.empty() && covers(cwd))
    return std::unexpected(refusal("os_sandbox refused: session cwd " + text::escaped(path_text(cwd)) +
                                   std::string(COVERS_HOME_ADVICE)));
  return {};
}

// ---- the build ----

namespace {

// Each root comes with the text it was approved as, in `texts`.
std::expected<std::vector<fs::path>, Error> profile_roots(const ProfileScope& profile, const fs::path& cwd,
                                                          std::vector<std::string>& texts) {
  const std::string name = text::quoted(profile.name);
  if (profile.workspace_roots.empty())
    return std::unexpected(refusal("agent " + name + " has no workspace scope; edit it before running"));
  std::vector<fs::path> roots;
  for (const auto& root : profile.workspace_roots) {
    if (auto normalized = normalize_existing_dir(root)) {
      roots.push_back(std::move(*normalized));
      texts.push_back(root);
    }
  }
  if (roots.empty())
    return std::unexpected(refusal("no workspace of agent " + name + " exists on this machine"));
  bool covered = false;
  for (const auto& root : roots) covered = covered || path_within_root(root, cwd);
  if (!covered)
    return std::unexpected(
        refusal(text::escaped(path_text(cwd)) + " is outside the workspace scope of agent " + name));
  return roots;
}

std::expected<std::vector<fs::path>, Error> legacy_roots(const fs::path& cwd, const Sources& sources,
                                                         const config::Result<config::State>& state,
                                                         std::vector<std::string>& texts) {
  if (!state) return std::unexpected(refusal(state.error().text()));
  std::vector<fs::path> roots;
  for (const auto& entry : state->default_workspace_roots) {
    if (!fs::path(entry).is_absolute()) continue;
    if (auto normalized = normalize_existing_dir(entry)) {
      roots.push_back(std::move(*normalized));
      texts.push_back(entry);
    }
  }
  if (roots.empty()) {
    auto profiles = sources.list_profiles ? sources.list_profiles() : no_profiles();
    if (!profiles) return std::unexpected(refusal("agent profiles: " + profiles.error()));
    for (const auto& profile : *profiles) {
      for (const auto& root : profile.workspace_roots) {
        auto normalized = normalize_existing_dir(root);
        if (!normalized || !path_within_root(*normalized, cwd)) continue;
        bool taken = false;
        for (const auto& r : roots) taken = taken || r == *normalized;
        if (!taken) {
          roots.push_back(std::move(*normalized));
          texts.push_back(root);
        }
      }
    }
  }
  if (roots.empty())
    return std::unexpected(
        refusal("legacy tasks require default_workspace_roots or a workspace-scoped profile; unattended work "
                "without an "
                "approved root is refused"));
  bool covered = false;
  for (const auto& root : roots) covered = covered || path_within_root(root, cwd);
  if (!covered)
    return std::unexpected(
        refusal(text::escaped(path_text(cwd)) +
                " is outside every approved legacy root; set default_workspace_roots or use a "
                "named agent profile"));
  return roots;
}

// Whether the text passes a link kept in a directory an agent may write (a root, agent-scratch): one
// turn's agent could have put it there to have the next turn bind whatever it points at.
bool leads_through_agent_link(const std::string& text, const std::vector<fs::path>& writable) {
  for (const auto& folder : detail::link_folders_on_the_way(fs::path(std::string(text::trim(text)))))
    for (const auto& place : writable)
      if (within_components(place.native(), folder.native())) return true;
  return false;
}

// Under the sandbox, the roots reached through such a link are left out, each with one log line.
std::vector<fs::path> roots_without_agent_links(const std::vector<fs::path>& roots,
                                                const std::vector<std::string>& texts) {
  std::vector<fs::path> writable = roots;
  if (auto dir = config::dir()) writable.push_back(canonicalize_or_norm(*dir / "agent-scratch"));
  std::vector<fs::path> kept;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i < texts.size() && leads_through_agent_link(texts[i], writable)) {
      std::fprintf(
          stderr,
          "execution_policy: workspace root %s left out of this turn: it leads through a link inside an "
          "approved folder; approve the folder it points at instead\n",
          redact_path_shared(roots[i]).c_str());
      continue;
    }
    kept.push_back(roots[i]);
  }
  return kept;
}

// The folders some agent may write: the turn's roots, every profile's, the default roots and the state
// directory.
std::vector<fs::path> agents_writable(std::vector<fs::path> writable, const Sources& sources,
                                      const config::Result<config::State>& settings) {
  if (sources.approved_anywhere)
    for (const auto& root : sources.approved_anywhere()) writable.push_back(canonicalize_or_norm(root));
  if (settings)
    for (const auto& root : settings->default_workspace_roots) writable.push_back(canonicalize_or_norm(root));
  if (auto dir = config::dir()) writable.push_back(canonicalize_or_norm(*dir));
  return writable;
}

// Under the sandbox, a tool path in a folder some agent may write, or leading into one, is left out, each
// with one log line: that agent could swap it for a link to wherever it likes the next turn to be shown,
// the user's home for one.
std::vector<fs::path> tools_out_of_agents_reach(const std::vector<fs::path>& tools,
                                                const std::vector<fs::path>& writable) {
  std::vector<fs::path> kept;
  for (const auto& tool : tools) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(tool, ec);
    const bool reachable = std::any_of(writable.begin(), writable.end(), [&](const fs::path& place) {
      return within(place, tool) || (!ec && within(place, resolved));
    });
    if (!reachable) {
      kept.push_back(tool);
      continue;
    }
    std::fprintf(
        stderr,
        "execution_policy: tool path %s left out of this turn: it lies in a folder an agent may write\n",
        redact_path_shared(tool).c_str());
  }
  return kept;
}

std::expected<Containment, Error> choose_containment(const config::Result<config::State>& state) {
  bool prefer_sandbox = false;
  bool allow_full = false;
  // An unreadable state counts as both preferences off, which ends in the refusal below.
  if (state) {
    prefer_sandbox = state->prefer_os_sandbox;
    allow_full = state->allow_full_user_agent;
  }
  if (prefer_sandbox && sandbox_exec_available()) return Containment::OsSandbox;
  if (allow_full) return Containment::FullUserPrivileges;
  return std::unexpected(refusal(platform_words::adapt(CONTAINMENT_REFUSED)));
}

}  // namespace

std::expected<ExecutionPolicy, Error> build(std::string_view task_id, std::string_view document_id,
                                            const std::optional<ProfileScope>& profile, const fs::path& cwd,
                                            const Sources& sources) {
  ExecutionPolicy policy;
  policy.task_id = std::string(task_id);
  policy.document_id = std::string(document_id);

  auto normalized_cwd = normalize_existing_dir(cwd.native());
  if (!normalized_cwd) return std::unexpected(normalized_cwd.error());
  policy.cwd = std::move(*normalized_cwd);

  // Settings, not tokens: the file alone answers them, without the token store's round trips.
  const auto settings = config::load_file_only();
  std::vector<std::string> root_texts;
  auto roots = profile ? profile_roots(*profile, policy.cwd, root_texts)
                       : legacy_roots(policy.cwd, sources, settings, root_texts);
  if (!roots) return std::unexpected(roots.error());
  policy.roots = std::move(*roots);
  if (profile) policy.agent_id = profile->id;

  policy.mcp_allow = {"quillory"};

  auto containment = choose_containment(settings);
  if (!containment) return std::unexpected(containment.error());
  policy.containment = *containment;
  if (policy.containment == Containment::OsSandbox) {
    if (auto covered = refuse_if_root_covers_desktop_home(policy.roots, policy.cwd); !covered)
      return std::unexpected(covered.error());
    if (auto covered = refuse_if_root_covers_own_programs(policy.roots, policy.cwd); !covered)
      return std::unexpected(covered.error());
    policy.roots = roots_without_agent_links(policy.roots, root_texts);
    bool covered = false;
    for (const auto& root : policy.roots) covered = covered || path_within_root(root, policy.cwd);
    if (!covered)
      return std::unexpected(refusal(text::escaped(path_text(policy.cwd)) +
                                     " is reached through a link inside an approved folder; approve the "
                                     "folder it points at instead"));
  }

  if (sources.readable_tool_paths) policy.readable_tool_paths = sources.readable_tool_paths();
  if (policy.containment == Containment::OsSandbox) {
    policy.agent_writable = agents_writable(policy.roots, sources, settings);
    policy.readable_tool_paths = tools_out_of_agents_reach(policy.readable_tool_paths, policy.agent_writable);
    // What each harness program needs comes from what it is, never from the folder it was found in, and
    // is looked up on the PATH the agent inherits.
    const char* path_env = std::getenv("PATH");
    auto served = tool_places(policy, policy.readable_tool_paths,
                              path_env ? std::optional<std::string_view>(path_env) : std::nullopt);
    if (!served) return std::unexpected(served.error());
    policy.readable_tool_paths = std::move(*served);
  }

  audit(AuditEvent{
      .kind = "policy_built",
      .task_id = policy.task_id,
      .document_id = policy.document_id,
      .agent_id = policy.agent_id,
      .action_class = "turn",
      .decision = "allow",
      .containment = std::string(containment_text(policy.containment)),
      .detail = "cwd=" + redact_path_shared(policy.cwd) + " roots=" + std::to_string(policy.roots.size()),
  });
  return policy;
}

// ---- audit log ----

std::string audit_line(const AuditEvent& event, datetime::Time at) {
  nlohmann::ordered_json line;
  line["at"] = datetime::format_rfc3339(at, datetime::Fraction::Auto, datetime::Offset::PlusZero);
  line["kind"] = event.kind;
  line["task_id"] = event.task_id;
  line["document_id"] = event.document_id;
  if (event.agent_id) line["agent_id"] = *event.agent_id;
  line["action_class"] = event.action_class;
  line["decision"] = event.decision;
  line["containment"] = event.containment;
  if (event.detail) line["detail"] = *event.detail;
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void audit(const AuditEvent& event) {
  auto dir = config::dir();
  if (!dir) return;
  if (!fsutil::ensure_private_dir(*dir)) return;
  std::string line;
  try {
    line = audit_line(event, datetime::now()) + "\n";
  } catch (...) {
    return;
  }
  const fs::path file = *dir / "audit.jsonl";
  // Private from creation on: a descriptor opened while the file was still readable to others would keep
  // reading every later entry.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  // One write, so that entries appended by other threads and processes never interleave within a line.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace quillory::execution_policy
