// What the lock records of the state directory share: publishing a record whole, the table of the flocks
// this process keeps, and reading a record's file.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fd.h"
#include "state/daemon.h"

namespace quillory::daemon::internal {

enum class Publish { CreateNew, Replace };

// Puts `data` at `target` whole (a synced private temp file linked or renamed into place). The descriptor
// is open on the published file and holds its flock when `lock` is set.
[[nodiscard]] std::expected<fd::Fd, std::error_code> publish(const std::filesystem::path& target,
                                                             std::string_view data, Publish how, bool lock);
// Keeps the descriptor, and so its flock, until `drop_held` names its file.
void hold(fd::Fd fd);
// Whether this process keeps the flock of the file open at `fd` through a held descriptor.
[[nodiscard]] bool holds(int fd);
void drop_held(dev_t dev, ino_t ino);
// The whole file from offset 0; EFBIG beyond a record's size.
[[nodiscard]] std::expected<std::string, std::error_code> read_fd(int fd);
// Who holds the flock of the lock record open at `fd`: the one test of a live owner, for every record of
// the state directory. A record's pid decides nothing: a host in another PID namespace (a container sharing
// the home) writes an id that names nothing here or someone else, and an ended owner's id may have gone to
// a newcomer.
enum class Holder {
  Nobody,       // stale, whatever its pid names
  ThisProcess,  // through a descriptor this process keeps for its claim
  Another,      // a live owner, whatever its pid says
  Unknown,      // the probe failed: take it as held wherever a guess would remove something
};
[[nodiscard]] Holder holder(int fd);
// A record's text as a LockInfo: Io when it is no UTF-8, Message with the reader's text when it is not a
// record.
[[nodiscard]] std::expected<LockInfo, DaemonError> parse_record(std::string_view content);
// `fd` is open on the file that is at `path` now.
[[nodiscard]] bool same_file(int fd, const std::filesystem::path& path);

// A lock record whose flock another open description holds, read whole.
struct HeldRecord {
  fd::Fd file;
  std::string content;
  LockInfo info;           // empty when the content is no record
  std::string unreadable;  // why the content is no record; empty when it is one
};
// Opened without blocking and only as a regular file. Nothing when there is no such file, none that is a
// record (a link, a FIFO), or nobody holds it; an error when the look itself failed. A held file whose
// content is no record is returned with `unreadable` set: somebody runs there, whatever it wrote.
[[nodiscard]] std::expected<std::optional<HeldRecord>, std::error_code> held_record(
    const std::filesystem::path& path);
// What a stop says of a held record it cannot read: the file and why, in one line.
[[nodiscard]] DaemonError unreadable(const std::filesystem::path& path, std::string_view why);
// The user whose record the file open at `fd` is: its owner, who must own the folder at `path`'s parent
// too. A record planted in another user's folder is refused in one line.
[[nodiscard]] std::expected<uid_t, DaemonError> record_owner(const std::filesystem::path& path, int fd);

}  // namespace quillory::daemon::internal
