#include "state/file_lock.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/text.h"

namespace quillory::file_lock {
namespace {

thread_local int held_here = 0;

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

// Only the missing directories are made, private to the user: the guarded files hold user state, and an
// existing directory's mode is its owner's business.
int make_missing_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    if (part.empty()) continue;
    prefix /= part;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      continue;
    }
    if (errno != ENOENT) return errno;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

}  // namespace

std::expected<FileLock, Error> FileLock::exclusive(const std::filesystem::path& guarded) {
  std::filesystem::path lock_path = guarded;
  lock_path += ".lock";
  if (lock_path.has_parent_path()) {
    if (int error = make_missing_dirs(lock_path.parent_path()); error != 0)
      return std::unexpected(
          Error{fmt::format("cannot create directory {}: {}", text::escaped(lock_path.parent_path().native()),
                            errno_text(error)),
                errno_text(error)});
  }
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(
        Error{fmt::format("cannot open {}: {}", text::escaped(lock_path.native()), errno_text(error)),
              errno_text(error)});
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    return std::unexpected(
        Error{fmt::format("cannot lock {}: {}", text::escaped(lock_path.native()), errno_text(error)),
              errno_text(error)});
  }
  return FileLock(fd);
}

FileLock::FileLock(int fd) : fd_(fd), holder_(std::this_thread::get_id()) {
  ++held_here;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), holder_(other.holder_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    holder_ = other.holder_;
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);  // closing would release it too; a failure changes nothing
  ::close(fd_);
  fd_ = -1;
  if (holder_ == std::this_thread::get_id()) --held_here;
}

bool held_on_this_thread() {
  return held_here > 0;
}

}  // namespace quillory::file_lock
