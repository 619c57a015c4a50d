// Single-instance lock files of the state directory and the local service token.
//
// `daemon.lock` names the one process that serves the local service of a state directory, `worker.lock`
// the one foreground worker. Each holds a small JSON record naming its owner. The record is what other
// processes read; what makes the claim exclusive is an flock(2) that the owner keeps on the file for as
// long as it holds the claim, and records are only ever published whole (written to a private temp file,
// then linked or renamed into place), so two claimants can never both win, neither by racing over a stale
// record nor by reading a record that is still being written.
//
// `ipc_token` is the secret local clients present to the loopback service.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "state/config.h"

namespace quillory::daemon {

// The address `running_addr` answers when no record says otherwise.
inline constexpr std::string_view DEFAULT_ADDR = "127.0.0.1:17321";

struct DaemonError {
  enum class Kind { Io, Message };
  Kind kind = Kind::Message;
  std::error_code code;  // Io only
  std::string detail;    // Io: the operating system's text; Message: the message

  static DaemonError io(std::error_code code) { return {Kind::Io, code, code.message()}; }
  static DaemonError io(std::error_code code, std::string text) { return {Kind::Io, code, std::move(text)}; }
  static DaemonError message(std::string text) { return {Kind::Message, {}, std::move(text)}; }

  // "io: {}" or the message as it stands.
  std::string text() const;
};

// The content of `daemon.lock` and `worker.lock`.
struct LockInfo {
  std::uint32_t pid = 0;
  std::string addr;        // the listen address, or "worker"
  std::string started_at;  // RFC 3339 in UTC written as "+00:00"

  bool operator==(const LockInfo&) const = default;
};

// All three keys are required; unknown keys are skipped.
json::Status json_read(json::Reader& r, const json::Node& n, LockInfo& out);
// pid, addr, started_at in this order, pretty, ending in a newline.
std::string to_text(const LockInfo& info);

// Claims `daemon.lock` (or `worker.lock`) in the state directory for this process, creating the directory
// when needed. A record of this very process counts as held already and stays as it is; a record whose
// flock another process holds refuses the claim with "daemon already running (pid {} on {})" ("worker
// ..."); a record nobody holds, or that cannot be read, is replaced, whatever its pid names.
[[nodiscard]] std::expected<void, DaemonError> acquire(const std::filesystem::path& state_dir,
                                                       std::string_view addr);
[[nodiscard]] std::expected<void, DaemonError> acquire_worker(const std::filesystem::path& state_dir,
                                                              std::string_view addr);

// Publishes this process's record at `lock_path` only when no file is there; fails with EEXIST otherwise.
// On success this process holds the file's flock until the record is released.
[[nodiscard]] std::expected<void, DaemonError> try_create_exclusive(const std::filesystem::path& lock_path,
                                                                    std::string_view addr);

// Io when the file cannot be read or is no regular file (a link or a FIFO in its place is neither followed
// nor waited on), Message with the reader's text when it is not a record.
[[nodiscard]] std::expected<LockInfo, DaemonError> read_lock_path(const std::filesystem::path& lock_path);

// Deletes `daemon.lock` when its record names this process. No file is success; a record of another
// process is left alone; a record that cannot be read is an error and stays.
[[nodiscard]] std::expected<void, DaemonError> release_if_owner(const std::filesystem::path& state_dir);

// Whether this very process owns `daemon.lock`: its record names this pid and this process holds the
// file's flock (a record that merely names our pid, left by an earlier process, does not count).
[[nodiscard]] bool held_by_this_process(const std::filesystem::path& state_dir);
// Rewrites this process's `daemon.lock` with `addr`, keeping its pid and start time; the new record is
// locked before it replaces the old one, so the claim never lapses. Refused with "daemon lock not held by
// this process" when `held_by_this_process` is false.
[[nodiscard]] std::expected<void, DaemonError> republish_addr(const std::filesystem::path& state_dir,
                                                              std::string_view addr);

// Whether `daemon.lock` holds a record whose owner, this process included, still holds its flock.
[[nodiscard]] bool is_running(const std::filesystem::path& state_dir);
// Whether another process holds the flock of `daemon.lock` or `worker.lock`: a host that may be running
// turns of the state directory, whatever pid its record names (one in another PID namespace names nothing
// here). A record that cannot be probed counts as held.
[[nodiscard]] bool another_host_running(const std::filesystem::path& state_dir);
// Whether anyone, this process included, holds the flock of `daemon.lock`, whatever the file holds; a
// look that fails counts as held.
[[nodiscard]] bool lock_held(const std::filesystem::path& state_dir);
// The address in `daemon.lock`, live or not; DEFAULT_ADDR without a readable record.
[[nodiscard]] std::string running_addr(const std::filesystem::path& state_dir);
// Polls `is_running` every 50 ms; true when nothing runs any more by the limit.
[[nodiscard]] bool wait_until_stopped(const std::filesystem::path& state_dir,
                                      std::chrono::milliseconds limit);

// A desktop process whose local service could not start runs on (tray, window, worker hooks) without
// `daemon.lock`. So that `stop` and `status` still find it, it keeps a record of its own,
// "tray-{pid}.lock", for as long as it runs: the owner holds the file's flock, as `daemon.lock`'s owner
// does, and the record says why it serves nothing. A record whose flock nobody holds is stale.
struct WithoutService {
  std::uint32_t pid = 0;
  std::string addr;    // the address it could not serve
  std::string reason;  // "port 17321 is in use", or the service's start error
  std::string started_at;
};

// `pid`, `addr` and `started_at` are required; `reason` may be missing.
json::Status json_read(json::Reader& r, const json::Node& n, WithoutService& out);

[[nodiscard]] std::expected<void, DaemonError> record_without_service(const std::filesystem::path& state_dir,
                                                                      std::string_view addr,
                                                                      std::string_view reason);
// Deletes this process's record; nothing when there is none.
void release_without_service(const std::filesystem::path& state_dir);
// The live records, by pid: those held by the process they name. A record nobody holds any more (its tray
// was killed) is deleted on the way; what is no record (a FIFO, a link) is passed over.
[[nodiscard]] std::vector<WithoutService> running_without_service(const std::filesystem::path& state_dir);
// The first tray record someone holds that holds no record, as the line `stop` says of it: somebody runs
// there, and what it is cannot be told, so it is neither signalled nor taken for nothing.
[[nodiscard]] std::expected<void, DaemonError> readable_without_service(
    const std::filesystem::path& state_dir);
// Ends the owner of a live record by the signal a quit takes, as a service manager would (`end_holder`
// without a request), waiting at most `limit`: true when it has ended (the record it leaves is deleted).
[[nodiscard]] std::expected<bool, DaemonError> stop_without_service(const std::filesystem::path& state_dir,
                                                                    std::uint32_t pid,
                                                                    std::chrono::milliseconds limit);

// ---- ending the holder of a lock record, as `stop` ends the service and each tray ----

enum class Asked {
  Accepted,    // the holder quits by itself
  Unanswered,  // the request could not be delivered, or got no answer in time
};
struct AskOutcome {
  Asked asked = Asked::Accepted;
  std::string why;  // the transport's words when unanswered
};
// Sends the quit request to the holder its record names. An error is a refusal (a wrong token), the
// stop's answer as it stands: nothing is signalled then.
using AskQuit = std::function<std::expected<AskOutcome, std::string>(const LockInfo& holder)>;

struct Ending {
  enum class Outcome {
    NotRunning,    // nobody holds the record (or it names another pid than asked for)
    Ended,         // its holder has let it go
    StillRunning,  // still held at the deadline
  };
  Outcome outcome = Outcome::NotRunning;
  LockInfo holder;         // the record as read, unless NotRunning
  std::string unanswered;  // why the request went unanswered, when the holder was signalled
};

// Ends the holder of the record at `record`: asks it with `ask` when there is one, and sends it SIGTERM,
// the signal a quit takes, when there is none or the request goes unanswered; then waits until the record
// is let go, at most until `deadline`. The signal goes through a pidfd taken before the asking, and only
// once `liveness::signal_holder` has confirmed through that very process that it holds the record itself
// and runs as the record's user: a newcomer given an ended holder's id, a holder of another file with the
// same inode number, or a process a record merely names is never signalled, and where that cannot be
// confirmed the stop fails in one line saying what it found. A record its folder's user does not own, and
// a held record that cannot be read, are refused before anything is asked. `named`: the pid the record
// must name (a tray's file name). `later`, asked once the deadline is reached with the holder still there,
// may give a later one (the holder still carries work it sent to its end).
using LaterDeadline =
    std::function<std::optional<std::chrono::steady_clock::time_point>(const LockInfo& holder)>;
[[nodiscard]] std::expected<Ending, DaemonError> end_holder(const std::filesystem::path& record,
                                                            std::optional<std::uint32_t> named,
                                                            const AskQuit& ask,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            const LaterDeadline& later = {});

// `daemon.lock` held for the guard's life.
class LockGuard {
 public:
  [[nodiscard]] static std::expected<LockGuard, DaemonError> acquire(std::filesystem::path state_dir,
                                                                     std::string_view addr);
  LockGuard(LockGuard&& other) noexcept;
  LockGuard& operator=(LockGuard&& other) noexcept;
  ~LockGuard();

  // Releases through `release_if_owner`, ignoring its outcome.
  void release_now();
  [[nodiscard]] bool armed() const { return armed_; }

 private:
  explicit LockGuard(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)), armed_(true) {}
  std::filesystem::path state_dir_;
  bool armed_ = false;
};

// `worker.lock` held for the guard's life.
class WorkerGuard {
 public:
  [[nodiscard]] static std::expected<WorkerGuard, DaemonError> acquire(std::filesystem::path state_dir,
                                                                       std::string_view addr);
  WorkerGuard(WorkerGuard&& other) noexcept;
  WorkerGuard& operator=(WorkerGuard&& other) noexcept;
  ~WorkerGuard();

  // Deletes `worker.lock` when it names this process; failures are ignored.
  void release_now();
  [[nodiscard]] bool armed() const { return armed_; }

 private:
  explicit WorkerGuard(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)), armed_(true) {}
  std::filesystem::path state_dir_;
  bool armed_ = false;
};

}  // namespace quillory::daemon

namespace quillory::config {

// The local service token from `ipc_token` in the state directory, made (64 lower-case hex digits from 32
// random bytes) when the file is missing or holds fewer than 16 bytes. The directory is made private and
// the file 0600.
[[nodiscard]] std::expected<std::string, ConfigError> ensure_ipc_token();
// The trimmed content of `ipc_token`; the empty text when there is no such file.
[[nodiscard]] std::expected<std::string, ConfigError> read_ipc_token();

}  // namespace quillory::config
