// Ending the process that holds a lock record: `stop` does it to the service and to a tray.
#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/liveness.h"
#include "state/daemon.h"
#include "state/daemon_internal.h"

namespace quillory::daemon {
namespace {

namespace fs = std::filesystem;

}  // namespace

namespace internal {

std::expected<std::optional<HeldRecord>, std::error_code> held_record(const fs::path& path) {
  fd::Fd file = liveness::open_record(path);
  if (!file.valid()) {
    // No file, or none that is a record: a link, a FIFO, a socket.
    if (errno == ENOENT || errno == ELOOP || errno == EINVAL || errno == ENXIO) return std::nullopt;
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  switch (holder(file.get())) {
    case Holder::Nobody:
      return std::nullopt;
    case Holder::Unknown:
      return std::unexpected(std::error_code(errno, std::generic_category()));
    case Holder::ThisProcess:
    case Holder::Another:
      break;
  }
  auto content = read_fd(file.get());
  if (!content) return std::unexpected(content.error());
  auto info = parse_record(*content);
  if (!info) return std::nullopt;
  return HeldRecord{std::move(file), std::move(*content), std::move(*info)};
}

bool flock_taken_by(int fd, std::uint32_t pid) {
  struct stat st {};
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX) || ::fstat(fd, &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"; a waiter's line has "->" after its number. Only the
  // inode is compared: the device /proc/locks names is the filesystem's own, which stat does not report
  // on every filesystem (overlays).
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string number, type, mode, access, owner, file;
    if (!(words >> number >> type >> mode >> access >> owner >> file)) continue;
    if (type != "FLOCK" || owner != std::to_string(pid)) continue;
    if (file.size() > inode.size() && file.ends_with(inode)) return true;
  }
  return false;
}

}  // namespace internal

namespace {

// Whether the record at `path` is still held and names `pid`; a look that fails counts as held.
bool still_held_by(const fs::path& path, std::uint32_t pid) {
  auto held = internal::held_record(path);
  return !held || (*held && (*held)->info.pid == pid);
}

}  // namespace

std::expected<Ending, DaemonError> end_holder(const fs::path& record, std::optional<std::uint32_t> named,
                                              const AskQuit& ask,
                                              std::chrono::steady_clock::time_point deadline) {
  auto found = internal::held_record(record);
  if (!found) return std::unexpected(DaemonError::io(found.error()));
  if (!*found || (named && (*found)->info.pid != *named)) return Ending{};
  Ending ending{Ending::Outcome::Ended, (*found)->info, {}};
  const std::uint32_t pid = ending.holder.pid;
  // Taken before the holder is confirmed: a process it follows had `pid` before the confirmation, so
  // once the record is confirmed held by `pid` itself, it is that holder (or one that has ended).
  const fd::Fd process = liveness::watch(pid);
  const int watch_error = errno;
  bool by_signal = !ask;
  if (ask) {
    auto asked = ask(ending.holder);
    if (!asked) return std::unexpected(DaemonError::message(asked.error()));
    by_signal = asked->asked == Asked::Unanswered;
    ending.unanswered = asked->why;
  }
  // A process this stop signalled is awaited to its end, not only until it lets the record go (a tray
  // gives its record up shortly before it ends); one that quits when asked is awaited as its record says.
  bool signalled = false;
  if (by_signal) {
    if (!process.valid() && watch_error != ESRCH)
      return std::unexpected(DaemonError::io(std::error_code(watch_error, std::generic_category())));
    auto again = internal::held_record(record);
    if (!again) return std::unexpected(DaemonError::io(again.error()));
    // Let go meanwhile, or taken over by another: the wait below sees it gone.
    if (*again && (*again)->info.pid == pid) {
      if (!process.valid() || !internal::flock_taken_by((*again)->file.get(), pid))
        return std::unexpected(
            DaemonError::message(fmt::format("{} names pid {}, which does not hold it: nothing was signalled",
                                             record.filename().string(), pid)));
      signalled = liveness::signal(process.get(), SIGTERM);
      if (!signalled) {
        const int error = errno;
        // One that has ended meanwhile needs no signal.
        if (liveness::running(process.get()))
          return std::unexpected(DaemonError::io(std::error_code(error, std::generic_category())));
      }
    }
  }
  while (still_held_by(record, pid) || (signalled && liveness::running(process.get()))) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      ending.outcome = Ending::Outcome::StillRunning;
      return ending;
    }
    const auto slice = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(50), std::chrono::ceil<std::chrono::milliseconds>(left));
    if (process.valid() && liveness::running(process.get()))
      (void)liveness::await_end(process.get(), slice);
    else
      std::this_thread::sleep_for(slice);
  }
  return ending;
}

}  // namespace quillory::daemon
