// The two locks around every transaction of a shared JSON store of the state directory: a mutex of this
// process, then the file lock shared with the other processes of the machine. Threads of one process
// queue on the mutex instead of each holding an open lock file, and a transaction that ended half way
// by an exception marks the store poisoned, refusing it in this process from then on.
#pragma once
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>

#include "state/file_lock.h"

namespace quillory::file_lock {

struct StoreLock {
  std::mutex mutex;
  bool poisoned = false;  // read and written only while `mutex` is held
};

// Both locks of one transaction. Releasing drops the file lock first, then the mutex.
class StoreGuard {
 public:
  // Waits for the mutex, then for the file lock on "<guarded>.lock". A poisoned store is refused with
  // "poisoned lock: another task failed inside".
  [[nodiscard]] static std::expected<StoreGuard, Error> acquire(StoreLock& lock,
                                                                const std::filesystem::path& guarded);

  StoreGuard(StoreGuard&& other) noexcept = default;
  StoreGuard& operator=(StoreGuard&&) = delete;
  StoreGuard(const StoreGuard&) = delete;
  StoreGuard& operator=(const StoreGuard&) = delete;
  ~StoreGuard();

 private:
  StoreGuard(StoreLock& lock, std::unique_lock<std::mutex> process, FileLock file);

  StoreLock* lock_;
  std::unique_lock<std::mutex> process_;
  std::optional<FileLock> file_;
  int uncaught_at_start_ = 0;
};

}  // namespace quillory::file_lock
