#include "base/liveness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <sstream>
#include <vector>

#include "base/text.h"

namespace quillory::liveness {

fd::Fd watch(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) {
    errno = ESRCH;
    return fd::Fd();
  }
  return fd::Fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

bool running(int pidfd) {
  if (pidfd < 0) return false;
  pollfd entry{pidfd, POLLIN, 0};
  while (true) {
    const int ready = ::poll(&entry, 1, 0);
    if (ready == 0) return true;
    if (ready > 0) return false;
    if (errno != EINTR) return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
  }
}

bool signal(int pidfd, int signal) {
  return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

bool await_end(int pidfd, std::chrono::milliseconds limit) {
  if (pidfd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return !running(pidfd);
    if (ready == 0 && left.count() <= 0) return false;
  }
}

bool exists(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

// A small /proc file read whole, relative to `dir` (an open /proc/PID, or AT_FDCWD).
std::optional<std::string> read_proc_file(int dir, const std::string& name) {
  fd::Fd file(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string content;
  char buffer[4096];
  while (content.size() < (1u << 16)) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

// The lines of `content` that start with `key`, each without it.
template <typename Each>
void for_lines(std::string_view content, std::string_view key, Each each) {
  while (!content.empty()) {
    const auto end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (line.starts_with(key) && !each(line.substr(key.size()))) return;
  }
}

// The value of a status file's "Field:\tvalue" line, trimmed.
std::optional<std::string> field_of(std::string_view status, std::string_view field) {
  std::optional<std::string> value;
  for_lines(status, std::string(field) + ":", [&](std::string_view rest) {
    value = std::string(text::trim(rest));
    return false;
  });
  return value;
}

}  // namespace

std::optional<std::string> status_field(pid_t pid, std::string_view field) {
  if (pid <= 0) return std::nullopt;
  const auto content = read_proc_file(AT_FDCWD, "/proc/" + std::to_string(pid) + "/status");
  if (!content) return std::nullopt;
  return field_of(*content, field);
}

bool stopped(pid_t pid) {
  const auto state = status_field(pid, "State");
  return state && (state->starts_with('T') || state->starts_with('t'));
}

fd::Fd open_record(const std::filesystem::path& path) {
  fd::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return file;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fd::Fd();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return fd::Fd();
  }
  return file;
}

Holder lock_holder(int fd) {
  if (fd < 0) return Holder::Unknown;
  // A second description of the same file, so that the probe never converts or drops a lock that `fd`
  // itself may hold.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  fd::Fd probe(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!probe.valid()) return Holder::Unknown;
  while (true) {
    if (::flock(probe.get(), LOCK_SH | LOCK_NB) == 0) return Holder::Nobody;  // closing drops it
    if (errno == EWOULDBLOCK) return Holder::Another;
    if (errno != EINTR) return Holder::Unknown;
  }
}

namespace {

// The four user ids of a status file's "Uid:" line: real, effective, saved, filesystem.
std::optional<std::vector<uid_t>> user_ids(std::string_view status) {
  const auto line = field_of(status, "Uid");
  if (!line) return std::nullopt;
  std::vector<uid_t> ids;
  std::istringstream words{*line};
  unsigned long long id = 0;
  while (words >> id) ids.push_back(static_cast<uid_t>(id));
  if (ids.size() != 4) return std::nullopt;
  return ids;
}

// Whether a descriptor's fdinfo lists an exclusive flock: the kernel lists there only the locks of the
// descriptor's own open file description ("lock:\t1: FLOCK  ADVISORY  WRITE 4242 fe:01:1234 0 EOF"), and
// the pid on that line, the lock's taker, is not read.
bool holds_exclusive_flock(std::string_view fdinfo) {
  bool held = false;
  for_lines(fdinfo, "lock:", [&](std::string_view rest) {
    std::istringstream words{std::string(rest)};
    std::string number, type, mode, access;
    held = (words >> number >> type >> mode >> access) && type == "FLOCK" && access == "WRITE";
    return !held;
  });
  return held;
}

HolderLook unknown(int error) {
  return {Found::Unknown, 0, error};
}

}  // namespace

HolderLook look_at_holder(int pidfd, pid_t pid, int record, uid_t owner) {
  if (pidfd < 0 || pid <= 0) return {Found::Ended};
  struct stat target {};
  if (::fstat(record, &target) != 0) return unknown(errno);
  const std::string where = "/proc/" + std::to_string(pid);
  const fd::Fd dir(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int open_error = errno;
  // Still running once its /proc folder is open: the folder is then the pidfd's process's own, and stays
  // so whoever is given the id later.
  if (!running(pidfd)) return {Found::Ended};
  if (!dir.valid()) return unknown(open_error);
  const auto gone_or = [&](int error) { return running(pidfd) ? unknown(error) : HolderLook{Found::Ended}; };

  const auto status = read_proc_file(dir.get(), "status");
  if (!status) return gone_or(errno);
  const auto ids = user_ids(*status);
  if (!ids) return gone_or(EINVAL);
  if (std::ranges::any_of(*ids, [&](uid_t id) { return id != owner; })) return {Found::OtherUser, (*ids)[0]};

  fd::Fd fds(::openat(dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds.valid()) return gone_or(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> list(::fdopendir(fds.get()), &::closedir);
  if (!list) return gone_or(errno);
  (void)fds.release();
  bool holds = false;
  while (!holds) {
    errno = 0;
    const dirent* entry = ::readdir(list.get());
    if (entry == nullptr) {
      if (errno != 0) return gone_or(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    struct stat open_file {};
    // Through the descriptor's own link: the file it has open, wherever that is mounted.
    if (::fstatat(::dirfd(list.get()), entry->d_name, &open_file, 0) != 0) continue;  // closed meanwhile
    if (open_file.st_dev != target.st_dev || open_file.st_ino != target.st_ino) continue;
    const auto info = read_proc_file(dir.get(), "fdinfo/" + std::string(name));
    holds = info && holds_exclusive_flock(*info);
  }
  if (!running(pidfd)) return {Found::Ended};
  return {holds ? Found::Holder : Found::NotHolder};
}

HolderLook signal_holder(int pidfd, pid_t pid, int record, uid_t owner, int signal_number) {
  const HolderLook look = look_at_holder(pidfd, pid, record, owner);
  if (look.found != Found::Holder) return look;
  if (signal(pidfd, signal_number)) return look;
  const int error = errno;
  if (error == ESRCH || !running(pidfd)) return {Found::Ended};
  return unknown(error);
}

}  // namespace quillory::liveness
