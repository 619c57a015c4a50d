// The shedding order and the connection budget.
#include "service/ipc_shedding.h"

#include <dirent.h>
#include <sys/resource.h>

#include "base/process.h"

namespace quillory::ipc::shedding {
namespace {

// Descriptors kept free for the work a request does: its state file, the keyring's connection, a spawned
// agent's pipes, an outgoing connection to the cloud; a few for each request thread, and some for the
// rest of the process.
constexpr std::size_t RESERVE_PER_THREAD = 8;
constexpr std::size_t RESERVE_FOR_PROCESS = 32;
// However few descriptors the process has, it keeps serving this many connections.
constexpr std::size_t MIN_CONNECTIONS = 16;

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

}  // namespace

void Registry::add(Entry& entry) {
  std::lock_guard lock(mutex_);
  entry.next_ = first_;
  if (first_ != nullptr) first_->prev_ = &entry;
  first_ = &entry;
  entry.listed_ = true;
  ++count_;
}

void Registry::remove(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (!entry.listed_) return;
  if (entry.prev_ != nullptr) entry.prev_->next_ = entry.next_;
  if (entry.next_ != nullptr) entry.next_->prev_ = entry.prev_;
  if (first_ == &entry) first_ = entry.next_;
  entry.listed_ = false;
  --count_;
  if (entry.shed_asked_) --asked_;
}

std::size_t Registry::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::size_t Registry::kept() const {
  std::lock_guard lock(mutex_);
  return count_ - asked_;
}

Entry* Registry::victim() const {
  const auto now = Clock::now();
  Entry* idle = nullptr;
  Entry* fresh_past_grace = nullptr;
  Entry* oldest_young = nullptr;
  // The list runs from the newest connection to the oldest.
  for (Entry* e = first_; e != nullptr; e = e->next_) {
    if (e->shed_asked_) continue;
    switch (e->stage()) {
      case Stage::Closing:
        return e;
      case Stage::Idle:
        if (idle == nullptr || e->since() <= idle->since()) idle = e;
        break;
      case Stage::Fresh:
        // A request's connection made right behind a burst is the newest of all, and its head may be a
        // moment behind it: when every one is that young, the oldest goes.
        if (e->since() + grace_ <= now) {
          if (fresh_past_grace == nullptr) fresh_past_grace = e;
        } else {
          oldest_young = e;
        }
        break;
      case Stage::Busy:
        break;
    }
  }
  if (idle != nullptr) return idle;
  return fresh_past_grace != nullptr ? fresh_past_grace : oldest_young;
}

bool Registry::shed_one() {
  std::lock_guard lock(mutex_);
  Entry* e = victim();
  if (e == nullptr) return false;
  e->shed_asked_ = true;
  ++asked_;
  e->shed();
  return true;
}

void Registry::spare(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (!entry.listed_ || !entry.shed_asked_) return;
  entry.shed_asked_ = false;
  --asked_;
}

void Registry::stop_all() {
  std::lock_guard lock(mutex_);
  for (Entry* e = first_; e != nullptr; e = e->next_) e->stop();
}

std::size_t descriptor_budget(std::size_t request_threads) {
  const auto soft = process::descriptor_limit();
  if (!soft) return MIN_CONNECTIONS;
  const std::size_t used = open_descriptors() + RESERVE_FOR_PROCESS + RESERVE_PER_THREAD * request_threads;
  return std::max(MIN_CONNECTIONS, *soft > used ? *soft - used : 0);
}

}  // namespace quillory::ipc::shedding
