// Exclusive advisory locks on a companion "<file>.lock", held for the life of the lock object, so that
// every read-modify-write of a shared JSON file is serialised across processes and across threads of one
// process (each lock is its own open file, so two locks on one file in one process exclude each other).
// The lock file stays on disk; only the lock on it matters, and what it holds is a holder's note to the next
// one (`note`).
// While a thread holds one, no keyring call of that thread asks for a password (secret::may_ask): a
// dialog nobody answers would keep every other process waiting for the lock.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace quillory::file_lock {

struct Error {
  std::string text;    // one line, shown to the user as it is
  std::string reason;  // the operating system's text alone, for callers that show it bare
};

class FileLock {
 public:
  // Locks "<guarded>.lock", creating it (0600) and its missing parent directories (0700) when needed.
  // Blocks until the lock is granted, without a time limit.
  [[nodiscard]] static std::expected<FileLock, Error> exclusive(const std::filesystem::path& guarded);
  // The same, waiting at most `limit` for another holder, which may be stopped or hung: nullopt when the
  // lock was still held then.
  [[nodiscard]] static std::expected<std::optional<FileLock>, Error> exclusive_within(
      const std::filesystem::path& guarded, std::chrono::milliseconds limit);
  // How a wait that follows the holder ended without the lock.
  struct NotTaken {
    std::optional<pid_t> holder;  // as /proc/locks names it
    bool stopped = false;         // the holder is stopped (Ctrl-Z, a debugger), so was not waited for
  };
  // Waits while the holder runs, at most `limit` of the time this process could act (base/run_clock.h); a
  // holder that is stopped is not waited for. Either the lock or why not.
  [[nodiscard]] static std::expected<std::variant<FileLock, NotTaken>, Error> exclusive_following(
      const std::filesystem::path& guarded, std::chrono::milliseconds limit);

  // What the last holder left in the lock file for the next one (at most 4 KiB); empty when nothing.
  [[nodiscard]] std::string note() const;
  // Replaces the note. A note that cannot be written (a full disk) is simply not left.
  void set_note(std::string_view text) const;

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock

 private:
  explicit FileLock(int fd);
  [[nodiscard]] static std::expected<std::variant<FileLock, NotTaken>, Error> exclusive_following(
      const std::filesystem::path& guarded, std::chrono::milliseconds limit, bool follow);
  void release() noexcept;
  int fd_ = -1;
  // The thread that took it. A lock let go on another thread leaves that one counted as holding a lock
  // for good: it then never asks, which is the safe side.
  std::thread::id holder_;
};

// The process that took the lock on "<guarded>.lock", as /proc/locks names it; for what a user is told
// and whether it is stopped, never for a signal (the taker may have ended and left the lock to a child, and
// its id to anyone).
[[nodiscard]] std::optional<pid_t> taker_of(const std::filesystem::path& guarded);

// Whether the calling thread holds a FileLock.
[[nodiscard]] bool held_on_this_thread();

}  // namespace quillory::file_lock
