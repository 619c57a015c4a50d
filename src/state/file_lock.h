// Exclusive advisory locks on a companion "<file>.lock", held for the life of the lock object, so that
// every read-modify-write of a shared JSON file is serialised across processes and across threads of one
// process (each lock is its own open file, so two locks on one file in one process exclude each other).
// The lock file stays on disk and stays empty; only the lock on it matters.
// While a thread holds one, no keyring call of that thread asks for a password (secret::may_ask): a
// dialog nobody answers would keep every other process waiting for the lock.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <thread>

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

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock

 private:
  explicit FileLock(int fd);
  void release() noexcept;
  int fd_ = -1;
  // The thread that took it. A lock let go on another thread leaves that one counted as holding a lock
  // for good: it then never asks, which is the safe side.
  std::thread::id holder_;
};

// Whether the calling thread holds a FileLock.
[[nodiscard]] bool held_on_this_thread();

}  // namespace quillory::file_lock
