#include "base/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"

namespace quillory::fsutil {
namespace {

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

std::expected<std::string, int> random_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<void, Error> ensure_private_dir(const std::filesystem::path& dir) {
  auto failed = [&](int error) {
    const std::string why = errno_text(error);
    return std::unexpected(
        Error{fmt::format("cannot create directory {}: {}", text::escaped(dir.native()), why), why});
  };
  if (dir.empty()) return failed(ENOENT);
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    if (part.empty()) continue;  // the trailing separator of "a/b/"
    prefix /= part;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return failed(errno);
    // Every directory made here starts private; the umask can only narrow that further.
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      int error = errno;
      // Someone else may have made it in the meantime.
      if (error != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failed(error);
    }
  }
  ::chmod(dir.c_str(), 0700);  // ignored: some filesystems have no modes, and the directory exists
  return {};
}

std::expected<void, Error> replace_file(const std::filesystem::path& target, std::string_view data,
                                        const ReplaceOptions& options) {
  auto failed = [&](std::string_view why) {
    return std::unexpected(
        Error{fmt::format("cannot replace {}: {}", text::escaped(target.native()), why), std::string(why)});
  };
  if (!target.has_filename()) return failed("the path does not name a file");
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto uuid = random_uuid();
  if (!uuid) return failed(fmt::format("no random temp name: {}", errno_text(uuid.error())));
  std::string stem = options.temp_stem.empty() ? target.stem().string() : options.temp_stem;
  const std::filesystem::path temp = dir / fmt::format("{}-{}.tmp", stem, *uuid);

  int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) return failed(errno_text(errno));
  // The umask may have narrowed the mode given to open. A failure here leaves it narrower, never wider.
  ::fchmod(fd, options.mode);

  int error = write_all(fd, data);
  if (error == 0 && options.sync && ::fsync(fd) != 0) error = errno;
  // Some filesystems (NFS) report a failed write only when the file is closed.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return failed(errno_text(error));
  }

  if (options.sync) {
    // Makes the rename itself durable. The new content is in place either way, so a failure here (some
    // filesystems cannot sync a directory) is not reported as a failed replace.
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      ::fsync(dir_fd);
      ::close(dir_fd);
    }
  }
  ::chmod(target.c_str(), options.mode);  // ignored like the fchmod above
  return {};
}

std::expected<std::optional<std::string>, Error> read_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes) {
  auto failed = [&](std::string_view why) {
    return std::unexpected(
        Error{fmt::format("cannot read {}: {}", text::escaped(path.native()), why), std::string(why)});
  };
  auto too_large = [&] { return failed(fmt::format("the file is larger than {} bytes", max_bytes)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failed(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return failed(errno_text(EISDIR));
    }
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
      ::close(fd);
      return too_large();
    }
  }
  // The size from stat is only a hint: files in /proc report 0, and the file may grow while we read.
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return failed(errno_text(error));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - content.size()) {
      ::close(fd);
      return too_large();
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

namespace {

// One directory being emptied. Only the deepest one is open: the others are opened again through ".."
// on the way back and must then still be the directory they were, so a tree of any depth needs one
// descriptor and a tree moved meanwhile is left alone.
struct Level {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // in the level above
  std::vector<std::string> entries;
  std::size_t next = 0;
};

// The agent may have taken its own rights away (a read-only home or folder), which would keep us from
// listing and unlinking; the descriptor was opened without following links, so only this very directory
// gets owner rwx back.
bool enter(Level& level, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  level.fd = fd;
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!dir) {
    if (list_fd >= 0) ::close(list_fd);
    return true;  // nothing to list: only removing the directory itself is left to try
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") level.entries.emplace_back(name);
  }
  ::closedir(dir);
  return true;
}

// Removes the entry when it is a file, a link or an empty directory (-1); returns a descriptor of it when
// it is a directory that must be emptied first (-1 too when it cannot be opened).
int remove_or_open(int dfd, const char* name) {
  if (::unlinkat(dfd, name, 0) == 0 || errno == ENOENT) return -1;
  if (errno != EISDIR && errno != EPERM) return -1;
  if (::unlinkat(dfd, name, AT_REMOVEDIR) == 0) return -1;
  int sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0 && (errno == EACCES || errno == EPERM)) {
    // A directory the agent made unreadable; the flag keeps a link swapped in meanwhile untouched.
    if (::fchmodat(dfd, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
      sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return sub;
}

// Removes everything inside the directory open at fd (closed here), entry by entry relative to it, so a
// link is unlinked, never entered. Depth is not limited: the walk keeps one level per directory in
// memory, not on the stack.
void remove_contents(int fd) {
  std::vector<Level> stack(1);
  if (!enter(stack.back(), fd)) return;
  while (true) {
    Level& level = stack.back();
    int sub = -1;
    std::string sub_name;
    while (sub < 0 && level.next < level.entries.size()) {
      sub_name = level.entries[level.next++];
      sub = remove_or_open(level.fd, sub_name.c_str());
    }
    if (sub >= 0) {
      Level child;
      child.name = std::move(sub_name);
      if (enter(child, sub)) {
        ::close(level.fd);
        level.fd = -1;
        stack.push_back(std::move(child));
      }
      continue;
    }
    if (stack.size() == 1) {
      ::close(level.fd);
      return;
    }
    // This level is done: back to its parent, which must still be the directory we left.
    const int up = ::openat(level.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(level.fd);
    const std::string name = std::move(level.name);
    stack.pop_back();
    Level& parent = stack.back();
    struct stat st {};
    if (up < 0 || ::fstat(up, &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
      if (up >= 0) ::close(up);
      return;
    }
    parent.fd = up;
    (void)::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void remove_tree_at(int dir_fd, const char* name) {
  const int fd = remove_or_open(dir_fd, name);
  if (fd >= 0) {
    remove_contents(fd);
    (void)::unlinkat(dir_fd, name, AT_REMOVEDIR);
  }
}

fd::Fd open_private_dir_at(int dir_fd, const char* name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::mkdirat(dir_fd, name, 0700) != 0 && errno != EEXIST) return fd::Fd();
    fd::Fd dir(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid()) {
      (void)::fchmod(dir.get(), 0700);
      return dir;
    }
    if (errno == EACCES) {
      // Its owner's rights taken away: given back to this very directory (the flag leaves a link alone).
      if (::fchmodat(dir_fd, name, 0700, AT_SYMLINK_NOFOLLOW) != 0) {
        errno = EACCES;
        return fd::Fd();
      }
      continue;
    }
    if (errno != ELOOP && errno != ENOTDIR) return fd::Fd();
    if (::unlinkat(dir_fd, name, 0) != 0) return fd::Fd();
  }
  errno = ELOOP;
  return fd::Fd();
}

}  // namespace quillory::fsutil
