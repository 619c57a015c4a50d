// Ending the process that holds a lock record: `stop` does it to the service and to a tray.
#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "base/liveness.h"
#include "base/text.h"
#include "state/daemon.h"
#include "state/daemon_internal.h"

namespace quillory::daemon {
namespace {

namespace fs = std::filesystem;

std::string file_name(const fs::path& path) {
  return text::escaped(path.filename().string());
}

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
  HeldRecord held{std::move(file), std::move(*content), {}, {}};
  if (auto info = parse_record(held.content))
    held.info = std::move(*info);
  else
    held.unreadable = info.error().detail;
  return held;
}

DaemonError unreadable(const fs::path& path, std::string_view why) {
  return DaemonError::message(
      fmt::format("{} is unreadable ({}): nothing was signalled", file_name(path), text::escaped(why)));
}

std::expected<uid_t, DaemonError> record_owner(const fs::path& path, int fd) {
  struct stat file {};
  struct stat folder {};
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (::fstat(fd, &file) != 0 || ::stat(dir.c_str(), &folder) != 0)
    return std::unexpected(DaemonError::io(std::error_code(errno, std::generic_category())));
  if (file.st_uid != folder.st_uid)
    return std::unexpected(DaemonError::message(fmt::format(
        "{} belongs to uid {} while its folder belongs to uid {}: no quit was asked and nothing was "
        "signalled",
        file_name(path), file.st_uid, folder.st_uid)));
  return file.st_uid;
}

}  // namespace internal

namespace {

// Whether the record at `path` is still held and names `pid`; a look that fails, or a record that cannot
// be read, counts as held.
bool still_held_by(const fs::path& path, std::uint32_t pid) {
  auto held = internal::held_record(path);
  return !held || (*held && (!(*held)->unreadable.empty() || (*held)->info.pid == pid));
}

DaemonError unconfirmed(const fs::path& record, std::uint32_t pid, const liveness::HolderLook& look,
                        uid_t owner) {
  const std::string file = file_name(record);
  switch (look.found) {
    case liveness::Found::OtherUser:
      return DaemonError::message(
          fmt::format("{} names pid {}, which runs as uid {}, not as uid {} whose record it is: nothing was "
                      "signalled",
                      file, pid, look.uid, owner));
    case liveness::Found::Unknown:
      return DaemonError::message(
          fmt::format("cannot tell whether pid {} holds {} ({}): nothing was signalled", pid, file,
                      std::generic_category().message(look.error)));
    default:
      return DaemonError::message(
          fmt::format("{} names pid {}, which does not hold it: nothing was signalled", file, pid));
  }
}

}  // namespace

std::expected<Ending, DaemonError> end_holder(const fs::path& record, std::optional<std::uint32_t> named,
                                              const AskQuit& ask,
                                              std::chrono::steady_clock::time_point deadline,
                                              const LaterDeadline& later) {
  auto found = internal::held_record(record);
  if (!found) return std::unexpected(DaemonError::io(found.error()));
  if (!*found) return Ending{};
  // Held, so somebody runs: what that is cannot be told, and it is not taken for nothing.
  if (!(*found)->unreadable.empty())
    return std::unexpected(internal::unreadable(record, (*found)->unreadable));
  if (named && (*found)->info.pid != *named) return Ending{};
  // A record its folder's user does not own is nobody's word for anything.
  auto owner = internal::record_owner(record, (*found)->file.get());
  if (!owner) return std::unexpected(owner.error());
  Ending ending{Ending::Outcome::Ended, (*found)->info, {}};
  const std::uint32_t pid = ending.holder.pid;
  // Taken before the holder is confirmed, so that the process confirmed is the one signalled, and never
  // a newcomer given its id in between.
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
    if (*again && !(*again)->unreadable.empty())
      return std::unexpected(internal::unreadable(record, (*again)->unreadable));
    // Let go meanwhile, or taken over by another: the wait below sees it gone.
    if (*again && (*again)->info.pid == pid) {
      const auto look = process.valid() ? liveness::signal_holder(process.get(), static_cast<pid_t>(pid),
                                                                  (*again)->file.get(), *owner, SIGTERM)
                                        : liveness::HolderLook{liveness::Found::Ended};
      signalled = look.found == liveness::Found::Holder;
      // One that has ended needs no signal, unless the record it names is held still: by someone else.
      if (!signalled && (look.found != liveness::Found::Ended || still_held_by(record, pid)))
        return std::unexpected(unconfirmed(record, pid, look, *owner));
    }
  }
  while (still_held_by(record, pid) || (signalled && liveness::running(process.get()))) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      if (auto moved = later ? later(ending.holder) : std::nullopt; moved && *moved > deadline) {
        deadline = *moved;
        continue;
      }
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
