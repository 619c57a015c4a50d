// What a task takes from the profiles: the identity block in front of its prompt, the identities the
// heartbeat announces, and the directory its agent runs in, which must lie inside a workspace the user
// gave (a profile's, or a configured default root when there are no profiles).
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "profiles/agent_profiles.h"
#include "state/config.h"

namespace quillory::agent_profiles {

namespace fs = std::filesystem;

namespace {

// The path with links, "." and ".." resolved, when it names an existing directory.
std::optional<fs::path> resolve_dir(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec || !fs::is_directory(resolved, ec)) return std::nullopt;
  return resolved;
}

// By whole components, so "/w/app" does not contain "/w/apps". Both paths are canonical.
bool lies_under(const fs::path& root, const fs::path& path) {
  auto [root_end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

std::string path_text(const fs::path& p) {
  return text::to_valid_utf8(p.string());
}

bool has_dot_dot(std::string_view path) {
  return std::ranges::any_of(fs::path(path), [](const fs::path& part) { return part == ".."; });
}

constexpr std::string_view OUTSIDE_PROFILES =
    "working directory is outside every agent profile workspace; edit a profile or open the project under a "
    "workspace root";
constexpr std::string_view NO_ROOTS =
    "no agent profiles and no default_workspace_roots; create a profile or `quillory config set "
    "default_workspace_roots=/path/to/project` before unattended work";
constexpr std::string_view OUTSIDE_ROOTS =
    "working directory is outside every default_workspace_roots entry; edit config or create an agent "
    "profile";

Result<std::string> first_resolving(std::span<const AgentProfile> profiles, std::string_view requested) {
  for (const auto& p : profiles)
    if (auto cwd = resolve_cwd(p, requested)) return cwd;
  return std::unexpected(Error{std::string(OUTSIDE_PROFILES)});
}

// The chosen directory as the task will see it: checked again, then resolved.
Result<std::string> use_dir(std::string_view dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::path(dir), ec))
    return std::unexpected(Error{fmt::format("{} no longer exists", text::escaped(dir))});
  auto normal = normalize(dir);
  if (!normal) return std::unexpected(normal.error());
  return path_text(*normal);
}

Result<std::string> constrain_to_default_roots(std::string_view preferred, std::string_view fallback) {
  auto state = config::load_file_only();
  if (!state) return std::unexpected(Error{state.error().text()});
  std::vector<std::string> roots;
  std::error_code ec;
  for (const auto& root : state->default_workspace_roots)
    if (fs::is_directory(fs::path(root), ec)) roots.push_back(root);
  if (roots.empty()) return std::unexpected(Error{std::string(NO_ROOTS)});

  // ".." is refused outright: it could climb out of a root through a link the check does not see.
  auto under_a_root = [&](std::string_view dir) -> Result<bool> {
    if (has_dot_dot(dir))
      return std::unexpected(Error{fmt::format("path {} must not contain ..", text::escaped(dir))});
    return std::ranges::any_of(roots,
                               [&](const std::string& root) { return path_within(root, fs::path(dir)); });
  };
  if (!preferred.empty()) {
    auto inside = under_a_root(preferred);
    if (!inside) return std::unexpected(inside.error());
    if (*inside) return use_dir(preferred);
  }
  if (!fallback.empty()) {
    auto inside = under_a_root(fallback);
    if (!inside) return std::unexpected(inside.error());
    if (*inside) return use_dir(fallback);
  }
  if (preferred.empty()) {
    for (const auto& root : roots)
      if (fs::is_directory(fs::path(root), ec)) return use_dir(root);
  }
  return std::unexpected(Error{std::string(OUTSIDE_ROOTS)});
}

}  // namespace

std::string identity_block(const AgentProfile& profile) {
  if (profile.identity_prompt.empty()) return {};
  // The name sits in a double-quoted attribute; a double quote in it would end the attribute early.
  std::string name = profile.name;
  std::ranges::replace(name, '"', '\'');
  return fmt::format("<agent-identity name=\"{}\">\n{}\n</agent-identity>\n\n", name,
                     profile.identity_prompt);
}

std::string compose_prompt(const AgentProfile& profile, std::string_view task_prompt) {
  return identity_block(profile) + std::string(task_prompt);
}

std::vector<AgentIdentity> publish_payload(std::span<const AgentProfile> profiles,
                                           std::span<const std::string> ready_harness_ids) {
  std::vector<AgentIdentity> out;
  for (const auto& p : profiles) {
    if (!p.cloud.published || text::trim(p.capability) != default_capability()) continue;
    bool ready = std::ranges::find(ready_harness_ids, p.harness_id) != ready_harness_ids.end();
    out.push_back(
        AgentIdentity{p.id, p.name, ready ? "ready" : "not_ready", p.harness_id, p.avatar_id, p.purpose});
  }
  return out;
}

Result<std::string> resolve_cwd(const AgentProfile& profile, std::string_view requested) {
  if (profile.workspaces.empty())
    return std::unexpected(Error{
        fmt::format("agent {} has no workspace scope; edit it before running", text::quoted(profile.name))});
  std::vector<fs::path> roots;
  for (const auto& w : profile.workspaces)
    if (auto root = resolve_dir(fs::path(w.root))) roots.push_back(std::move(*root));

  std::string_view wanted = text::trim(requested);
  if (!wanted.empty()) {
    auto dir = resolve_dir(fs::path(wanted));
    if (!dir) return std::unexpected(Error{fmt::format("{} no longer exists", text::escaped(wanted))});
    if (std::ranges::any_of(roots, [&](const fs::path& root) { return lies_under(root, *dir); }))
      return path_text(*dir);
    return std::unexpected(Error{fmt::format("{} is outside the workspace scope of agent {}",
                                             text::escaped(wanted), text::quoted(profile.name))});
  }
  if (roots.empty())
    return std::unexpected(
        Error{fmt::format("no workspace of agent {} exists on this machine", text::quoted(profile.name))});
  return path_text(roots.front());
}

bool path_within(const fs::path& root, const fs::path& path) {
  auto r = resolve_dir(root);
  auto p = resolve_dir(path);
  return r && p && lies_under(*r, *p);
}

Result<std::string> constrain_worker_cwd(std::string_view preferred, std::string_view fallback) {
  auto profiles = list();
  if (!profiles) return std::unexpected(Error{fmt::format("agent profiles: {}", profiles.error().text)});
  preferred = text::trim(preferred);
  fallback = text::trim(fallback);
  if (profiles->empty()) return constrain_to_default_roots(preferred, fallback);

  // With profiles, only their workspaces count; a directory that fits none is refused rather than swapped
  // for a workspace, since the task asked for that directory.
  if (!preferred.empty()) {
    if (auto cwd = first_resolving(*profiles, preferred)) return cwd;
    if (!fallback.empty()) return first_resolving(*profiles, fallback);
    return std::unexpected(Error{std::string(OUTSIDE_PROFILES)});
  }
  if (!fallback.empty())
    if (auto cwd = first_resolving(*profiles, fallback)) return cwd;
  return first_resolving(*profiles, "");
}

}  // namespace quillory::agent_profiles
