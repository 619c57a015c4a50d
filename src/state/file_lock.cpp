#include "state/file_lock.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/liveness.h"
#include "base/run_clock.h"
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

std::expected<int, Error> open_lock_file(const std::filesystem::path& lock_path) {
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
  return fd;
}

Error lock_error(const std::filesystem::path& lock_path, int error) {
  return Error{fmt::format("cannot lock {}: {}", text::escaped(lock_path.native()), errno_text(error)),
               errno_text(error)};
}

std::filesystem::path lock_path_of(const std::filesystem::path& guarded) {
  std::filesystem::path lock_path = guarded;
  lock_path += ".lock";
  return lock_path;
}

}  // namespace

std::expected<FileLock, Error> FileLock::exclusive(const std::filesystem::path& guarded) {
  const auto lock_path = lock_path_of(guarded);
  auto fd = open_lock_file(lock_path);
  if (!fd) return std::unexpected(fd.error());
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(*fd);
    return std::unexpected(lock_error(lock_path, error));
  }
  return FileLock(*fd);
}

std::expected<std::optional<FileLock>, Error> FileLock::exclusive_within(const std::filesystem::path& guarded,
                                                                         std::chrono::milliseconds limit) {
  auto followed = exclusive_following(guarded, limit, false);
  if (!followed) return std::unexpected(followed.error());
  if (auto* lock = std::get_if<FileLock>(&*followed)) return std::optional<FileLock>(std::move(*lock));
  return std::optional<FileLock>();
}

std::expected<std::variant<FileLock, FileLock::NotTaken>, Error> FileLock::exclusive_following(
    const std::filesystem::path& guarded, std::chrono::milliseconds limit) {
  return exclusive_following(guarded, limit, true);
}

std::expected<std::variant<FileLock, FileLock::NotTaken>, Error> FileLock::exclusive_following(
    const std::filesystem::path& guarded, std::chrono::milliseconds limit, bool follow) {
  const auto lock_path = lock_path_of(guarded);
  auto fd = open_lock_file(lock_path);
  if (!fd) return std::unexpected(fd.error());
  // flock has no time limit of its own: the lock is tried, and tried again after a pause that grows, so
  // that a lock given up a moment ago is taken soon and a long wait costs few wake-ups. Between tries the
  // holder is looked at now and then: one that is stopped lets go of nothing until someone resumes it.
  // Counted as the holder's own bound is, in the time the process could act: a waiter stopped beside its
  // holder (the same process stopped) still waits, once resumed, for what that holder stores.
  const run_clock::Deadline deadline(limit);
  auto pause = std::chrono::milliseconds(2);
  auto next_look = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return FileLock(*fd);
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) {
      ::close(*fd);
      return std::unexpected(lock_error(lock_path, error));
    }
    const auto now = std::chrono::steady_clock::now();
    if (follow && now >= next_look) {
      next_look = now + std::chrono::milliseconds(100);
      if (const auto holder = taker_of(guarded); holder && liveness::stopped(*holder)) {
        ::close(*fd);
        return NotTaken{holder, true};
      }
    }
    if (deadline.passed()) break;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline.left()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  ::close(*fd);
  return NotTaken{taker_of(guarded), false};
}

std::string FileLock::note() const {
  char buffer[4096];
  const ssize_t got = ::pread(fd_, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

void FileLock::set_note(std::string_view text) const {
  if (::ftruncate(fd_, 0) != 0) return;
  const std::string_view kept = text.substr(0, 4096);
  (void)!::pwrite(fd_, kept.data(), kept.size(), 0);
}

std::optional<pid_t> taker_of(const std::filesystem::path& guarded) {
  struct stat st {};
  if (::stat(lock_path_of(guarded).c_str(), &st) != 0) return std::nullopt;
  // Lines read "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the taker, then the file's device
  // (major:minor, in hexadecimal) and inode. A lock waited for is listed with "->" and is no holder.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos) continue;
    std::istringstream in(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    if (!(in >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && pid > 0)
      return static_cast<pid_t>(pid);
  }
  return std::nullopt;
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
