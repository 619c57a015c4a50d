// The runtime's own programs stay out of every restricted agent's reach: the confinement step that each
// later restricted turn starts through, and the running program with what lies beside it (quillory-desktop,
// quillory, the window shell module), which the host and the user run unconfined, and the link path-install
// puts on the user's PATH. The step is bound by the descriptor checked at the launch, but an agent that may
// write the folder holding it, or a folder holding a link on the way to it, chooses what the next launch
// finds there.
//
// A place is known by its device and inode, not by how it is spelled: a bind mount shows a folder, or a
// program's file alone, under another name, and the mount table says where. A file's other names (hard
// links) cannot be found short of reading every approved folder, so a program that has any is refused
// instead.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/fsutil.h"
#include "base/text.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;
using detail::path_text;
using detail::refusal;

std::optional<std::string> other_names_refusal(const fs::path& program, std::uint64_t links) {
  if (links <= 1) return std::nullopt;
  return text::escaped(path_text(program)) + " has " + std::to_string(links) +
         " names (hard links), and an agent that may write through another one could replace what later "
         "turns start through and what runs unconfined. Remove its other links (cp -al and rsync --link-dest "
         "snapshots make them), or build or install Quillory again";
}

namespace detail {

std::optional<Error> refuse_other_names(const fs::path& program, std::uint64_t links) {
  auto why = other_names_refusal(program, links);
  if (!why) return std::nullopt;
  return refusal("os_sandbox refused: " + *why);
}

}  // namespace detail

namespace {

constexpr std::string_view HOLDS_PROGRAMS = ", which holds Quillory's own programs";
constexpr std::string_view HOLDS_LINK = ", which holds a link on the way to Quillory's own programs";
constexpr std::string_view IS_PROGRAM = ", which is one of Quillory's own programs";
constexpr std::string_view PROGRAMS_ADVICE =
    " (an agent could replace what later turns start through and what runs unconfined). Use a narrower "
    "project root, or build or install Quillory outside every approved folder";

// A place no restricted agent may write: a folder holding a program, inside which no approved folder may
// lie either; a folder holding a link met on the way to a program; a program's file itself, which a mount
// of that file alone shows under another name.
enum class Guarded { HoldsProgram, HoldsLink, Program };

struct GuardedPlace {
  detail::KnownPlace place;
  Guarded what;
};

struct Guard {
  detail::MountTable table;
  std::vector<GuardedPlace> places;
};

std::expected<Guard, Error> guarded_places() {
  std::vector<fs::path> programs = {agent_confine_program()};
  std::error_code ec;
  // The file this process runs, as the kernel names it: the programs it starts or opens lie beside it.
  const fs::path running = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && running.is_absolute()) programs.push_back(running);
  // What the user runs as `quillory`, unconfined, wherever it leads.
  if (auto home = fsutil::home_dir()) {
    const fs::path link = *home / ".local" / "bin" / "quillory";
    if (fs::exists(fs::symlink_status(link, ec))) programs.push_back(link);
  }

  // A hard link in an approved folder is a way to the very file; where it lies is not known.
  for (const auto& [file, named] : {std::pair{agent_confine_program(), agent_confine_program()},
                                    std::pair{fs::path("/proc/self/exe"), running}}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      if (auto refused = detail::refuse_other_names(named, st.st_nlink)) return std::unexpected(*refused);
  }

  auto table = detail::MountTable::read();
  if (!table)
    return std::unexpected(refusal("os_sandbox refused: cannot read the mount table: " + table.error()));
  Guard out{std::move(*table), {}};
  const auto add = [&](const fs::path& path, Guarded what) {
    auto known = detail::know(path, out.table);
    if (!known) return;
    for (auto& g : out.places)
      if (g.place.id == known->id) {
        if (what == Guarded::HoldsProgram) g.what = what;
        return;
      }
    out.places.push_back({std::move(*known), what});
  };
  for (const auto& program : programs) {
    auto walk = detail::walk_links(program);
    if (!walk.end.empty()) {
      add(walk.end.parent_path(), Guarded::HoldsProgram);
      struct stat st {};
      if (::lstat(walk.end.c_str(), &st) == 0 && S_ISREG(st.st_mode)) add(walk.end, Guarded::Program);
    }
    for (const auto& folder : walk.link_folders) add(folder, Guarded::HoldsLink);
  }
  return out;
}

std::optional<Error> refuse_place(std::string_view what, const fs::path& given, const Guard& guard) {
  const fs::path place = canonicalize_or_norm(given);
  for (const auto& g : guard.places) {
    std::string how;
    if (auto name = detail::name_within(place, g.place)) {
      how = " contains " + text::escaped(path_text(*name));
    } else if (g.what == Guarded::HoldsProgram) {
      // A folder of the programs' folder, whatever shows it, is the programs' folder to write.
      if (auto inside = detail::lies_inside(place, g.place, guard.table))
        how = " lies inside " + text::escaped(path_text(*inside));
    }
    if (how.empty()) continue;
    const std::string_view which = g.what == Guarded::HoldsProgram ? HOLDS_PROGRAMS
                                   : g.what == Guarded::HoldsLink  ? HOLDS_LINK
                                                                   : IS_PROGRAM;
    return refusal("os_sandbox refused: " + std::string(what) + " " + text::escaped(path_text(place)) + how +
                   std::string(which) + std::string(PROGRAMS_ADVICE));
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, Error> refuse_if_root_covers_own_programs(const std::vector<fs::path>& roots,
                                                              const fs::path& cwd) {
  auto guarded = guarded_places();
  if (!guarded) return std::unexpected(guarded.error());
  for (const auto& root : roots)
    if (auto refused = refuse_place("workspace root", root, *guarded)) return std::unexpected(*refused);
  if (!cwd.empty())
    if (auto refused = refuse_place("session cwd", cwd, *guarded)) return std::unexpected(*refused);
  return {};
}

}  // namespace quillory::execution_policy
