// What a place is, under every name it has. A restricted turn's decisions (which approved folder would show
// the state directory or the runtime's programs, what of a harness may be bound, where the state directory
// must be covered) are about places, not about how a path is spelled: a bind mount (an fstab bind, a
// container's or a backup tool's mount) shows a folder, or a single file, under another name that no
// comparison of paths and no resolving of links finds. The mount table says where each mount shows which
// folder of which filesystem, so every name of a place can be listed, and each is checked to be that very
// place (same device and inode) before it counts.
//
// A filesystem in user space that mirrors another (bindfs, sshfs) gives its files inode numbers of its own:
// such a mirror is not recognised, and must not be approved.
#include <libmount/libmount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/fsutil.h"
#include "base/shared_library.h"
#include "state/config.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;
using detail::within;

namespace {

shared_library::Library& libmount_library() {
  static shared_library::Library library("libmount.so.1", "libmount1");
  return library;
}

// As the log names them, in the order of UsersOwn.
constexpr std::string_view USERS_OWN_TEXT[] = {"the home", "the state directory", "the keyring folder",
                                               "~/.ssh"};

fs::path below(const fs::path& base, const fs::path& outer, const fs::path& inner) {
  const fs::path rest = inner.lexically_relative(outer);
  return rest.empty() || rest == "." ? base : base / rest;
}

}  // namespace

namespace detail {

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::expected<MountTable, std::string> MountTable::read() {
  if (auto loaded = libmount_library().load(); !loaded) return std::unexpected(loaded.error());
  libmnt_table* table = mnt_new_table_from_file("/proc/self/mountinfo");
  if (!table) return std::unexpected(std::string("cannot read /proc/self/mountinfo"));
  libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
  MountTable out;
  libmnt_fs* entry = nullptr;
  while (iter && mnt_table_next_fs(table, iter, &entry) == 0) {
    const char* root = mnt_fs_get_root(entry);
    const char* target = mnt_fs_get_target(entry);
    if (root && target) out.mounts_.push_back({mnt_fs_get_devno(entry), root, target});
  }
  if (iter) mnt_free_iter(iter);
  mnt_unref_table(table);
  if (!iter) return std::unexpected(std::string("cannot read /proc/self/mountinfo"));
  return out;
}

std::optional<MountTable::Address> MountTable::address(const fs::path& place) const {
  const Mount* through = nullptr;
  for (const auto& m : mounts_)  // the last of the longest: the mount on top
    if (within(m.target, place) && (!through || m.target.native().size() >= through->target.native().size()))
      through = &m;
  if (!through) return std::nullopt;
  return Address{through->devno, below(through->root, through->target, place)};
}

std::vector<fs::path> MountTable::names_of(const fs::path& place, const FileId& id) const {
  std::vector<fs::path> out = {place};
  const auto at = address(place);
  if (!at) return out;
  // Each mount of that filesystem whose root is the place or a folder above it shows the place once more;
  // a mount of a single file has that file as its root.
  for (const auto& m : mounts_) {
    if (m.devno != at->devno || !within(m.root, at->inside)) continue;
    const fs::path name = below(m.target, m.root, at->inside);
    if (file_id(name) == id && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

std::vector<fs::path> MountTable::parts_shown(const fs::path& place) const {
  std::vector<fs::path> out;
  const auto at = address(place);
  if (!at) return out;
  for (const auto& m : mounts_) {
    if (m.devno != at->devno || m.root == at->inside || !within(at->inside, m.root)) continue;
    // Only where the mount shows that very part, and not inside the place itself.
    const fs::path part = below(place, at->inside, m.root);
    const auto id = file_id(part);
    if (id && file_id(m.target) == id && !within(place, m.target) &&
        std::find(out.begin(), out.end(), m.target) == out.end())
      out.push_back(m.target);
  }
  return out;
}

std::optional<KnownPlace> know(const fs::path& path, const MountTable& table) {
  const fs::path place = canonicalize_or_norm(path);
  const auto id = file_id(place);
  if (!id) return std::nullopt;
  return KnownPlace{*id, table.names_of(place, *id), table.address(place)};
}

KnownPlace know_as_far_as_it_exists(const fs::path& path, const MountTable& table) {
  for (fs::path p = canonicalize_or_norm(path);; p = p.parent_path()) {
    if (auto known = know(p, table)) return *known;
    if (p == p.parent_path()) return KnownPlace{{}, {p}, std::nullopt};
  }
}

std::optional<fs::path> name_within(const fs::path& folder, const KnownPlace& place) {
  for (const auto& name : place.names)
    if (within(folder, name)) return name;
  return std::nullopt;
}

std::optional<fs::path> lies_inside(const fs::path& path, const KnownPlace& place, const MountTable& table) {
  const fs::path resolved = canonicalize_or_norm(path);
  // The place itself on the way, under whatever name the path reaches it.
  for (fs::path p = resolved;; p = p.parent_path()) {
    if (file_id(p) == place.id) return p;
    if (p == p.parent_path()) break;
  }
  if (auto name = std::find_if(place.names.begin(), place.names.end(),
                               [&](const fs::path& n) { return within(n, resolved); });
      name != place.names.end())
    return *name;
  // Or a mount showing only a folder inside the place: its filesystem and the path inside it say so.
  const auto at = table.address(resolved);
  if (at && place.address && at->devno == place.address->devno && within(place.address->inside, at->inside))
    return place.names.front();
  return std::nullopt;
}

std::vector<UsersOwnPlace> users_own_places(const MountTable& table) {
  std::vector<UsersOwnPlace> out;
  const auto home = fsutil::home_dir();
  if (home) out.push_back({UsersOwn::Home, know_as_far_as_it_exists(*home, table)});
  if (auto dir = config::dir())
    out.push_back({UsersOwn::StateDirectory, know_as_far_as_it_exists(*dir, table)});
  if (home)
    out.push_back({UsersOwn::Keyrings, know_as_far_as_it_exists(*home / ".local/share/keyrings", table)});
  // gnome-keyring keeps its files under XDG_DATA_HOME when that is set; the default spelling stays guarded
  // too, as files kept there before it was set remain.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && fs::path(data).is_absolute())
    out.push_back({UsersOwn::Keyrings, know_as_far_as_it_exists(fs::path(data) / "keyrings", table)});
  if (home) out.push_back({UsersOwn::Ssh, know_as_far_as_it_exists(*home / ".ssh", table)});
  return out;
}

std::optional<std::string_view> users_own_held(const fs::path& place, const std::vector<UsersOwnPlace>& own) {
  const fs::path written = place.lexically_normal();
  const fs::path resolved = canonicalize_or_norm(place);
  for (const auto& o : own) {
    if (name_within(written, o.place) || name_within(resolved, o.place))
      return USERS_OWN_TEXT[static_cast<std::size_t>(o.which)];
  }
  return std::nullopt;
}

}  // namespace detail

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
