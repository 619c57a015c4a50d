// The runtime's own programs stay out of every restricted agent's reach: the confinement step that each
// later restricted turn starts through, and the running program with what lies beside it (quillory-desktop,
// quillory, the window shell module), which the host and the user run unconfined, and the link path-install
// puts on the user's PATH. The step is bound by the descriptor checked at the launch, but an agent that may
// write the folder holding it, or a folder holding a link on the way to it, chooses what the next launch
// finds there.
//
// A folder is known by its device and inode, not by how it is spelled: a bind mount shows it under another
// name, and the mount table says where. A file's other names (hard links) cannot be found short of reading
// every approved folder, so a program that has any is refused instead.
#include <libmount/libmount.h>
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
#include "base/shared_library.h"
#include "base/text.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;
using detail::path_text;
using detail::refusal;
using detail::within;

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

shared_library::Library& libmount_library() {
  static shared_library::Library library("libmount.so.1", "libmount1");
  return library;
}

constexpr std::string_view HOLDS_PROGRAMS = ", which holds Quillory's own programs";
constexpr std::string_view HOLDS_LINK = ", which holds a link on the way to Quillory's own programs";
constexpr std::string_view PROGRAMS_ADVICE =
    " (an agent could replace what later turns start through and what runs unconfined). Use a narrower "
    "project root, or build or install Quillory outside every approved folder";

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> dir_id(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// One line of the mount table: the filesystem's device, the folder of it the mount shows, and where.
struct MountShown {
  dev_t devno = 0;
  fs::path root;
  fs::path target;
};

std::expected<std::vector<MountShown>, std::string> mount_table() {
  if (auto loaded = libmount_library().load(); !loaded) return std::unexpected(loaded.error());
  libmnt_table* table = mnt_new_table_from_file("/proc/self/mountinfo");
  if (!table) return std::unexpected(std::string("cannot read /proc/self/mountinfo"));
  libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
  std::vector<MountShown> out;
  libmnt_fs* entry = nullptr;
  while (iter && mnt_table_next_fs(table, iter, &entry) == 0) {
    const char* root = mnt_fs_get_root(entry);
    const char* target = mnt_fs_get_target(entry);
    if (root && target) out.push_back({mnt_fs_get_devno(entry), root, target});
  }
  if (iter) mnt_free_iter(iter);
  mnt_unref_table(table);
  if (!iter) return std::unexpected(std::string("cannot read /proc/self/mountinfo"));
  return out;
}

fs::path below(const fs::path& base, const fs::path& outer, const fs::path& inner) {
  const fs::path rest = inner.lexically_relative(outer);
  return rest.empty() || rest == "." ? base : base / rest;
}

// A folder no restricted agent may write: one holding a program, inside which no approved folder may lie
// either, or one holding a link met on the way to a program. `shown` holds every path that leads to it
// with no link on the way, one for each mount showing it.
struct GuardedFolder {
  FileId id;
  bool holds_program;
  std::vector<fs::path> shown;
};

// Every place the mount table shows the folder: the mount it is reached through gives its path inside
// its filesystem, and each mount of that filesystem whose root lies above that path shows it once more.
// Each place is taken only when it is that very folder (a mount stacked on the way may hide it).
std::vector<fs::path> places_shown(const fs::path& folder, const FileId& id,
                                   const std::vector<MountShown>& mounts) {
  std::vector<fs::path> out = {folder};
  const MountShown* through = nullptr;
  for (const auto& m : mounts)  // the last of the longest: the mount on top
    if (within(m.target, folder) && (!through || m.target.native().size() >= through->target.native().size()))
      through = &m;
  if (!through) return out;
  const fs::path inside = below(through->root, through->target, folder);
  for (const auto& m : mounts) {
    if (m.devno != through->devno || !within(m.root, inside)) continue;
    const fs::path place = below(m.target, m.root, inside);
    if (dir_id(place) == id && std::find(out.begin(), out.end(), place) == out.end()) out.push_back(place);
  }
  return out;
}

std::expected<std::vector<GuardedFolder>, Error> guarded_folders() {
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

  auto mounts = mount_table();
  if (!mounts)
    return std::unexpected(refusal("os_sandbox refused: cannot read the mount table: " + mounts.error()));
  std::vector<GuardedFolder> out;
  const auto add = [&](const fs::path& folder, bool holds_program) {
    const auto id = dir_id(folder);
    if (!id) return;
    for (auto& g : out)
      if (g.id == *id) {
        g.holds_program = g.holds_program || holds_program;
        return;
      }
    out.push_back({*id, holds_program, places_shown(folder, *id, *mounts)});
  };
  for (const auto& program : programs) {
    auto walk = detail::walk_links(program);
    if (!walk.end.empty()) add(walk.end.parent_path(), true);
    for (const auto& folder : walk.link_folders) add(folder, false);
  }
  return out;
}

std::optional<Error> refuse_place(std::string_view what, const fs::path& given,
                                  const std::vector<GuardedFolder>& guarded) {
  const fs::path place = canonicalize_or_norm(given);
  // The place and the folders above it, known by what they are: a mount of a program's folder shows the
  // folder itself under another name.
  std::vector<std::pair<fs::path, FileId>> above;
  for (fs::path p = place;; p = p.parent_path()) {
    if (auto id = dir_id(p)) above.emplace_back(p, *id);
    if (p == p.parent_path()) break;
  }
  for (const auto& g : guarded) {
    std::string how;
    for (const auto& shown : g.shown)
      if (within(place, shown)) {
        how = " contains " + text::escaped(path_text(shown));
        break;
      }
    if (how.empty() && g.holds_program)
      for (const auto& [p, id] : above)
        if (id == g.id) {
          how = " lies inside " + text::escaped(path_text(p));
          break;
        }
    if (how.empty()) continue;
    return refusal("os_sandbox refused: " + std::string(what) + " " + text::escaped(path_text(place)) + how +
                   std::string(g.holds_program ? HOLDS_PROGRAMS : HOLDS_LINK) + std::string(PROGRAMS_ADVICE));
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, Error> refuse_if_root_covers_own_programs(const std::vector<fs::path>& roots,
                                                              const fs::path& cwd) {
  auto guarded = guarded_folders();
  if (!guarded) return std::unexpected(guarded.error());
  for (const auto& root : roots)
    if (auto refused = refuse_place("workspace root", root, *guarded)) return std::unexpected(*refused);
  if (!cwd.empty())
    if (auto refused = refuse_place("session cwd", cwd, *guarded)) return std::unexpected(*refused);
  return {};
}

}  // namespace quillory::execution_policy

QUILLORY_FORWARD(quillory::execution_policy::libmount_library(), libmnt_table*, mnt_new_table_from_file,
                 (const char* filename), (filename))
QUILLORY_FORWARD(quillory::execution_policy::libmount_library(), libmnt_iter*, mnt_new_iter, (int direction),
                 (direction))
QUILLORY_FORWARD(quillory::execution_policy::libmount_library(), void, mnt_free_iter, (libmnt_iter * itr),
                 (itr))
QUILLORY_FORWARD(quillory::execution_policy::libmount_library(), int, mnt_table_next_fs,
                 (libmnt_table * tb, libmnt_iter* itr, libmnt_fs** fs), (tb, itr, fs))
QUILLORY_FORWARD(quillory::execution_policy::libmount_library(), const char*, mnt_fs_get_root,
                 (libmnt_fs * fs), (fs))
QUILLORY_FORWARD(quillory::execution_policy::libmount_library(), const char*, mnt_fs_get_target,
                 (libmnt_fs * fs), (fs))
QUILLORY_FORWARD(quillory::execution_policy::libmount_library(), dev_t, mnt_fs_get_devno, (libmnt_fs * fs),
                 (fs))
QUILLORY_FORWARD(quillory::execution_policy::libmount_library(), void, mnt_unref_table, (libmnt_table * tb),
                 (tb))
