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
// Stopped by a signal (T) or held by a debugger (t): it lets go of nothing until someone resumes it.
[[nodiscard]] bool stopped(pid_t pid);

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

// What a look at the process a lock record names found about it.
enum class Found {
  Holder,     // it holds the record itself and runs as the record's owner
  Ended,      // it has ended
  NotHolder,  // none of its own descriptors is the record holding its flock
  OtherUser,  // it runs, wholly or partly, as another user than the record's owner
  Unknown,    // its descriptors or its ids could not be read (errno kept)
};
struct HolderLook {
  Found found = Found::Unknown;
  uid_t uid = 0;  // OtherUser: the (real) user it runs as
  int error = 0;  // Unknown: why
};
// Whether the process behind `pidfd` (taken on `pid` beforehand, so a process that ended since and a
// newcomer with its id are never mixed up) holds the lock record open at `record` itself: one of its own
// descriptors is this very file, by device and inode, and holds an exclusive flock of it (fdinfo lists the
// locks of a descriptor's own open file description). The pid /proc/locks names is never asked: it is the
// pid of whoever took the lock, which may have ended and left its id to anyone. Every user id of the
// process (real, effective, saved, filesystem) must be `owner`.
[[nodiscard]] HolderLook look_at_holder(int pidfd, pid_t pid, int record, uid_t owner);
// `look_at_holder`, then `signal` sent through the pidfd when it found the holder: the only way a stop
// signals a process it did not start. Ended when the holder ended before the signal reached it.
[[nodiscard]] HolderLook signal_holder(int pidfd, pid_t pid, int record, uid_t owner, int signal);

}  // namespace quillory::liveness
