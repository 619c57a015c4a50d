// Whether a process still runs and whether a lock file's owner still holds it, asked one way everywhere.
//
// A pid alone says little: it may name nothing here although its process runs in another PID namespace,
// or name a newcomer that took a reused id. A pidfd follows one process for as long as it is held, and a
// flock is held by an open file description whatever namespace its owner runs in, so decisions that
// remove or signal something go through those; `exists` is only for reports.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace quillory::liveness {

// A close-on-exec pidfd on `pid`. Invalid with errno kept when there is none: ESRCH when no such process
// runs (or it has been reaped), anything else (EMFILE, ENOMEM) when none could be had, which says nothing
// about the process. Ids outside pid_t's positive range name no process (ESRCH).
[[nodiscard]] fd::Fd watch(std::int64_t pid);
// Whether the process behind a pidfd has not ended.
[[nodiscard]] bool running(int pidfd);
// Sends `signal` to the process behind a pidfd; false when it has ended (or the send failed).
bool signal(int pidfd, int signal);
// Waits at most `limit` for the process behind a pidfd to end; true when it has.
[[nodiscard]] bool await_end(int pidfd, std::chrono::milliseconds limit);

// Whether a process with this id exists here, also one of another user (EPERM).
[[nodiscard]] bool exists(std::int64_t pid);

// One field of /proc/PID/status ("PPid", "NSpid"), its value trimmed; nothing when the process or the
// field is not there. Read with plain calls: a process reaped mid-read is simply not there.
[[nodiscard]] std::optional<std::string> status_field(pid_t pid, std::string_view field);

// Opens a lock record to read: never through a link at its last step, never blocking on a FIFO, and only
// when it is a regular file. Invalid otherwise (errno set; ENOENT stays ENOENT).
[[nodiscard]] fd::Fd open_record(const std::filesystem::path& path);

enum class Holder {
  Nobody,   // no open file description holds a flock of it
  Another,  // another open file description does: a live owner, whatever its pid says or names
  Unknown,  // the probe itself failed
};
// Who holds a flock of the file open at `fd`, other than `fd` itself. The probe takes a shared lock and
// gives it up at once, so readers side by side never take each other for the owner; a flock of this
// very process through another descriptor counts as Another.
[[nodiscard]] Holder lock_holder(int fd);

}  // namespace quillory::liveness
