// Files of the state directory. A file is replaced by writing a private temp file beside it and renaming
// it over the old one, so a crash or a full disk leaves either the old content or the new, never a torn or
// empty file; directories holding state are private to the user.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace quillory::fsutil {

struct Error {
  std::string text;    // one line, shown to the user as it is: what failed, on which path, and why
  std::string reason;  // the why alone, for callers whose messages carry the operating system's text bare
};

// Creates the directory and any missing parents (each new one 0700), then sets the directory itself to
// 0700; a failure of that last step is ignored, as on filesystems that have no modes.
[[nodiscard]] std::expected<void, Error> ensure_private_dir(const std::filesystem::path& dir);

struct ReplaceOptions {
  std::string temp_stem{};  // temp file "{stem}-{uuid}.tmp" beside the target; empty: the target's stem
  mode_t mode = 0600;       // the file has this mode from creation on, whatever the umask
  bool sync = true;         // fsync the file before the rename and the directory after it
};

// Replaces the target's content atomically. On failure the target is left as it was and the temp file
// is removed.
[[nodiscard]] std::expected<void, Error> replace_file(const std::filesystem::path& target,
                                                      std::string_view data,
                                                      const ReplaceOptions& options = {});

// The whole file; nullopt when it does not exist. A file larger than max_bytes is an error.
[[nodiscard]] std::expected<std::optional<std::string>, Error> read_file(
    const std::filesystem::path& path, std::size_t max_bytes = std::size_t{64} << 20);

// Writes all of data, going on after short writes and interruptions; 0, or the errno of the failure.
[[nodiscard]] int write_all(int fd, std::string_view data);

// ---- folders others may write into ----
// The state directory's scratch folders are written by agents too. These work from a descriptor of the
// folder above and never follow a link, so a link planted in place of a folder or inside one sends nothing
// of ours anywhere else.

// The directory `name` inside the one open at dir_fd, created when missing, mode 0700; never a link.
// Anything else found there (a link, a file) is removed first, and a directory whose owner's rights were
// taken away gets them back. None, with errno set, when it cannot be had.
[[nodiscard]] fd::Fd open_private_dir_at(int dir_fd, const char* name);

// Removes the entry `name` of the directory open at dir_fd and all it holds: links are unlinked, never
// entered, and a directory its owner can no longer list or enter gets its rights back first. Depth is not
// limited. Failures are ignored.
void remove_tree_at(int dir_fd, const char* name);

// The user's home directory: $HOME when set and not empty, else the password database's entry.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

}  // namespace quillory::fsutil
