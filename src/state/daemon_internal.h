// What the lock records of the state directory share: publishing a record whole, the table of the flocks
// this process keeps, and reading a record's file.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fd.h"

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
// `fd` is open on the file that is at `path` now.
[[nodiscard]] bool same_file(int fd, const std::filesystem::path& path);

}  // namespace quillory::daemon::internal
