// The runtime's own programs stay out of every restricted agent's reach: the confinement step that each
// later restricted turn starts through, and the running program with what lies beside it (quillory-desktop,
// quillory, the window shell module), which the host and the user run unconfined. The step is bound by the
// descriptor checked at the launch, but an agent that may write the folder holding it, or a folder holding
// a link on the way to it, chooses what the next launch finds there.
#include <string>
#include <system_error>
#include <vector>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/text.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;
using detail::path_text;
using detail::refusal;

namespace {

constexpr std::string_view HOLDS_PROGRAMS = ", which holds Quillory's own programs";
constexpr std::string_view HOLDS_LINK = ", which holds a link on the way to Quillory's own programs";
constexpr std::string_view PROGRAMS_ADVICE =
    " (an agent could replace what later turns start through and what runs unconfined). Use a narrower "
    "project root, or build or install Quillory outside every approved folder";

// A folder no restricted agent may write: one holding a program, inside which no approved folder may lie
// either, or one holding a link met on the way to a program.
struct GuardedFolder {
  fs::path folder;
  bool holds_program;
};

std::vector<GuardedFolder> guarded_folders() {
  std::vector<fs::path> programs = {agent_confine_program()};
  std::error_code ec;
  // The file this process runs, as the kernel names it: the programs it starts or opens lie beside it.
  const fs::path running = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && running.is_absolute()) programs.push_back(running);
  std::vector<GuardedFolder> out;
  for (const auto& program : programs) {
    out.push_back({canonicalize_or_norm(program).parent_path(), true});
    for (auto& folder : detail::link_folders_on_the_way(program)) out.push_back({std::move(folder), false});
  }
  return out;
}

std::optional<Error> refuse_place(std::string_view what, const fs::path& place,
                                  const std::vector<GuardedFolder>& guarded) {
  for (const auto& g : guarded) {
    std::string_view how;
    if (path_within_root(place, g.folder))
      how = " contains ";
    else if (g.holds_program && path_within_root(g.folder, place))
      how = " lies inside ";
    else
      continue;
    return refusal("os_sandbox refused: " + std::string(what) + " " + text::escaped(path_text(place)) +
                   std::string(how) + text::escaped(path_text(g.folder)) +
                   std::string(g.holds_program ? HOLDS_PROGRAMS : HOLDS_LINK) + std::string(PROGRAMS_ADVICE));
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, Error> refuse_if_root_covers_own_programs(const std::vector<fs::path>& roots,
                                                              const fs::path& cwd) {
  const std::vector<GuardedFolder> guarded = guarded_folders();
  for (const auto& root : roots)
    if (auto refused = refuse_place("workspace root", root, guarded)) return std::unexpected(*refused);
  if (!cwd.empty())
    if (auto refused = refuse_place("session cwd", cwd, guarded)) return std::unexpected(*refused);
  return {};
}

}  // namespace quillory::execution_policy
