// The environment of adapter processes and the tool paths a sandboxed agent may read.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "base/fsutil.h"
#include "base/process.h"
#include "base/text.h"
#include "discovery/adapter_install.h"
#include "discovery/discover.h"
#include "discovery/node_runtime.h"

namespace quillory::adapter_install {
namespace fs = std::filesystem;
namespace {

// At most this many links are followed from a tool program, so a link cycle or a pathological chain
// cannot grow the sandbox's grants without bound.
constexpr int MAX_LINK_STEPS = 16;

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path_env = std::getenv("PATH");
  auto found = process::find_program(
      name, path_env ? std::optional<std::string_view>(path_env) : std::optional<std::string_view>());
  if (!found) return std::nullopt;
  return *found;
}

std::optional<fs::path> canonical_env_form(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

fs::path normalized(const fs::path& p) {
  fs::path out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out /= part;
  return out;
}

std::string file_name_without_cmd(const fs::path& program) {
  fs::path name = normalized(program).filename();
  std::string text = name.native();
  if (text == ".." || !text::is_valid_utf8(text)) return {};
  while (text.ends_with(".cmd")) text.resize(text.size() - 4);
  return text;
}

bool under_package(const fs::path& program, const fs::path& prefix, std::string_view npm_package) {
  fs::path package_dir = prefix / "node_modules" / fs::path(npm_package);
  auto canonical_dir = canonical_env_form(package_dir);
  return (canonical_dir && lies_under(program, *canonical_dir)) || lies_under(program, package_dir);
}

bool contains(const std::vector<fs::path>& entries, const fs::path& p) {
  return std::any_of(entries.begin(), entries.end(), [&](const fs::path& e) { return same_path(e, p); });
}

std::vector<fs::path> tool_paths_of(const fs::path& program) {
  std::vector<fs::path> entries{program};
  fs::path current = program;
  for (int step = 0; step < MAX_LINK_STEPS; ++step) {
    std::error_code ec;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) break;
    fs::path next;
    if (target.is_absolute()) {
      next = target;
    } else {
      if (!current.has_parent_path()) break;
      next = current.parent_path() / target;
    }
    if (contains(entries, next)) break;
    entries.push_back(next);
    current = next;
  }
  // The program's files alone: what else it needs (its package, its interpreter, what a wrapper runs) the
  // policy finds from what it is. The folder it was found in may be a dotfiles repository or a cargo home,
  // with the user's tokens beside the program.
  auto real = canonical_env_form(program);
  if (real && !contains(entries, *real)) entries.push_back(*real);
  return entries;
}

}  // namespace

std::vector<EnvPair> adapter_spawn_env(std::string_view harness_id) {
  const AdapterPackage* package = adapter_package_for(harness_id);
  if (!package) return {};
  std::vector<EnvPair> env;
  const discover::BuiltInSpec* spec = discover::built_in_spec(harness_id);
  if (spec && spec->underlying_cli)
    if (auto program = find_on_path(*spec->underlying_cli))
      env.emplace_back(std::string(package->cli_env_var), displayed(*program));
  if (auto path = node_runtime::path_env_with_managed_runtime()) env.push_back(std::move(*path));
  return env;
}

std::vector<EnvPair> adapter_spawn_env_for_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  fs::path program = argv.front();
  fs::path resolved = canonical_env_form(program).value_or(program);
  std::string name = file_name_without_cmd(resolved);
  auto prefix = adapter_prefix();
  if (name == "claude-agent-acp") return adapter_spawn_env("claude_code");
  if (prefix && under_package(resolved, *prefix, adapter_package_for("claude_code")->npm_package))
    return adapter_spawn_env("claude_code");
  if (name == "codex-acp") return adapter_spawn_env("codex");
  if (!prefix) return {};
  if (under_package(resolved, *prefix, adapter_package_for("codex")->npm_package))
    return adapter_spawn_env("codex");
  return {};
}

namespace {

std::vector<fs::path> tool_paths_where(const std::function<bool(std::string_view harness_id)>& wanted) {
  std::vector<fs::path> all;
  for (const auto& spec : discover::BUILT_IN_SPECS) {
    if (!wanted(spec.id) || !adapter_package_for(spec.id) || !spec.underlying_cli) continue;
    auto program = find_on_path(*spec.underlying_cli);
    if (!program) continue;
    auto entries = tool_paths_of(*program);
    all.insert(all.end(), entries.begin(), entries.end());
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace

std::vector<fs::path> sandbox_readable_tool_paths() {
  return tool_paths_where([](std::string_view) { return true; });
}

std::vector<fs::path> sandbox_readable_tool_paths_of(std::string_view harness_id) {
  return tool_paths_where([harness_id](std::string_view id) { return id == harness_id; });
}

bool is_too_shallow_to_grant(const fs::path& dir) {
  fs::path plain = normalized(dir);
  if (std::distance(plain.begin(), plain.end()) < 3) return true;
  auto home = fsutil::home_dir();
  if (!home) return false;
  std::vector<fs::path> homes{normalized(*home)};
  if (auto real_home = canonical_env_form(*home)) homes.push_back(*real_home);
  std::vector<fs::path> forms{plain};
  if (auto real = canonical_env_form(plain)) forms.push_back(*real);
  for (const auto& form : forms)
    for (const auto& h : homes)
      if (same_path(form, h) || same_path(form.parent_path(), h)) return true;
  return false;
}

}  // namespace quillory::adapter_install
