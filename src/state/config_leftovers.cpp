// The temp files of killed writes in the state folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "state/config.h"
#include "state/config_stores.h"

namespace quillory::config {
namespace {

// A version-4 UUID as the writers name their temp files: lowercase, hyphenated.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_temp_of(std::string_view name, const StoreFiles& store) {
  constexpr std::string_view suffix = ".tmp";
  if (!name.starts_with(store.temp_stem) || !name.ends_with(suffix)) return false;
  name.remove_prefix(store.temp_stem.size());
  name.remove_suffix(suffix.size());
  return name.starts_with('-') && is_uuid_text(name.substr(1));
}

// The store's lock when nobody holds it; none while a write may be under way.
fd::Fd try_lock_store(int dir_fd, const StoreFiles& store) {
  const std::string lock_name = std::string(store.file) + ".lock";
  fd::Fd lock(::openat(dir_fd, lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return {};
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return {};
  return lock;
}

// The names in the folder that look like a store's temp files, by store.
std::array<std::vector<std::string>, STORES.size()> temp_names(int dir_fd) {
  std::array<std::vector<std::string>, STORES.size()> found;
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return found;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return found;
  }
  while (const dirent* entry = ::readdir(listing))
    for (std::size_t i = 0; i < STORES.size(); ++i)
      if (is_temp_of(entry->d_name, STORES[i])) found[i].emplace_back(entry->d_name);
  ::closedir(listing);
  return found;
}

}  // namespace

void remove_leftover_temp_files() {
  const auto state_dir = dir();
  if (!state_dir) return;
  const fd::Fd dir_fd(::open(state_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  const auto found = temp_names(dir_fd.get());
  for (std::size_t i = 0; i < STORES.size(); ++i) {
    if (found[i].empty()) continue;
    // Held across the removal: a write that starts meanwhile waits, and its own temp file is never
    // among those found before.
    const fd::Fd lock = try_lock_store(dir_fd.get(), STORES[i]);
    if (!lock.valid()) continue;
    for (const auto& name : found[i]) {
      struct stat st {};
      if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      (void)::unlinkat(dir_fd.get(), name.c_str(), 0);
    }
  }
}

}  // namespace quillory::config
