#include "base/liveness.h"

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

std::optional<std::string> status_field(pid_t pid, std::string_view field) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  fd::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string content;
  char buffer[4096];
  while (content.size() < (1u << 16)) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::string(text::trim(line.substr(field.size() + 1)));
  }
  return std::nullopt;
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

}  // namespace quillory::liveness
