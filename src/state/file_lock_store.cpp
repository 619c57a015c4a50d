#include "state/file_lock_store.h"

#include <exception>
#include <utility>

namespace quillory::file_lock {

std::expected<StoreGuard, Error> StoreGuard::acquire(StoreLock& lock, const std::filesystem::path& guarded) {
  std::unique_lock process(lock.mutex);
  if (lock.poisoned)
    return std::unexpected(Error{.text = "poisoned lock: another task failed inside", .reason = {}});
  auto file = FileLock::exclusive(guarded);
  if (!file) return std::unexpected(file.error());
  return StoreGuard(lock, std::move(process), std::move(*file));
}

StoreGuard::StoreGuard(StoreLock& lock, std::unique_lock<std::mutex> process, FileLock file)
    : lock_(&lock),
      process_(std::move(process)),
      file_(std::move(file)),
      uncaught_at_start_(std::uncaught_exceptions()) {}

StoreGuard::~StoreGuard() {
  if (!process_.owns_lock()) return;  // moved from
  // Unwinding past the guard means a transaction stopped half way: refuse the store from now on.
  if (std::uncaught_exceptions() > uncaught_at_start_) lock_->poisoned = true;
  file_.reset();
  process_.unlock();
}

}  // namespace quillory::file_lock
