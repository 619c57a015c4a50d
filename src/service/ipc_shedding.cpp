// The shedding order, the count of the connections' descriptors and the connection budget.
#include "service/ipc_shedding.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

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

// A descriptor held for a moment to see that the work of a request can have its own.
constexpr std::size_t FREE_FOR_A_REQUEST = RESERVE_PER_THREAD;

}  // namespace

Registry::Registry(std::size_t shards, std::chrono::milliseconds grace, std::function<void()> room)
    : grace_(grace), room_(std::move(room)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, shards); ++i)
    shards_.push_back(std::make_unique<Shard>());
}

void Registry::link(List& list, Entry& entry) {
  entry.prev_ = list.last;
  entry.next_ = nullptr;
  if (list.last != nullptr) list.last->next_ = &entry;
  list.last = &entry;
  if (list.first == nullptr) list.first = &entry;
}

void Registry::unlink(List& list, Entry& entry) {
  if (entry.prev_ != nullptr) entry.prev_->next_ = entry.next_;
  if (entry.next_ != nullptr) entry.next_->prev_ = entry.prev_;
  if (list.first == &entry) list.first = entry.next_;
  if (list.last == &entry) list.last = entry.prev_;
  entry.prev_ = entry.next_ = nullptr;
}

std::size_t Registry::list_of(const Entry& entry) {
  return entry.asked_ ? ASKED : static_cast<std::size_t>(entry.state_);
}

void Registry::add(Entry& entry, std::size_t shard) {
  entry.shard_ = shard % shards_.size();
  Shard& own = *shards_[entry.shard_];
  std::lock_guard lock(own.mutex);
  entry.state_ = State::Waiting;
  entry.since_ = Clock::now();
  link(own.lists[list_of(entry)], entry);
  count_.fetch_add(1, std::memory_order_acq_rel);
}

void Registry::set_state(Entry& entry, State state) {
  if (state == State::Closed) return closed(entry);
  bool spared = false;
  {
    Shard& own = *shards_[entry.shard_];
    std::lock_guard lock(own.mutex);
    if (entry.state_ == State::Closed || (entry.state_ == state && !entry.asked_)) return;
    unlink(own.lists[list_of(entry)], entry);
    if (entry.asked_ && !may_be_asked_to_go(state)) {
      entry.asked_ = false;
      spared = true;
    }
    entry.state_ = state;
    entry.since_ = Clock::now();
    link(own.lists[list_of(entry)], entry);
  }
  if (spared) {
    asked_.fetch_sub(1, std::memory_order_acq_rel);
    if (room_) room_();
  }
}

void Registry::closed(Entry& entry) {
  {
    Shard& own = *shards_[entry.shard_];
    std::lock_guard lock(own.mutex);
    if (entry.state_ == State::Closed) return;
    unlink(own.lists[list_of(entry)], entry);
    entry.state_ = State::Closed;
    if (entry.asked_) asked_.fetch_sub(1, std::memory_order_acq_rel);
    entry.asked_ = false;
    count_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (room_) room_();
}

Registry::Choice Registry::shed_one() {
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto& shard : shards_) locks.emplace_back(shard->mutex);
  // The oldest head of a state's lists across the shards.
  const auto oldest = [&](State state) {
    Entry* found = nullptr;
    for (auto& shard : shards_) {
      Entry* head = shard->lists[static_cast<std::size_t>(state)].first;
      if (head != nullptr && (found == nullptr || head->since_ < found->since_)) found = head;
    }
    return found;
  };
  Choice choice;
  Entry* victim = oldest(State::Closing);
  if (victim == nullptr) victim = oldest(State::Idle);
  if (victim == nullptr) {
    Entry* silent = oldest(State::Waiting);
    if (silent != nullptr && silent->since_ + grace_ > Clock::now()) {
      choice.retry_at = silent->since_ + grace_;
      silent = nullptr;
    }
    victim = silent;
  }
  if (victim == nullptr) return choice;
  Shard& own = *shards_[victim->shard_];
  unlink(own.lists[list_of(*victim)], *victim);
  victim->asked_ = true;
  link(own.lists[ASKED], *victim);
  asked_.fetch_add(1, std::memory_order_acq_rel);
  victim->shed();
  choice.asked = true;
  return choice;
}

void Registry::stop_all() {
  for (auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    for (auto& list : shard->lists)
      for (Entry* e = list.first; e != nullptr; e = e->next_) e->stop();
  }
}

std::size_t descriptor_budget(std::size_t request_threads) {
  const auto soft = process::descriptor_limit();
  if (!soft) return MIN_CONNECTIONS;
  const std::size_t used = open_descriptors() + RESERVE_FOR_PROCESS + RESERVE_PER_THREAD * request_threads;
  return std::max(MIN_CONNECTIONS, *soft > used ? *soft - used : 0);
}

bool descriptors_free_for_a_request() {
  std::array<int, FREE_FOR_A_REQUEST> held{};
  std::size_t got = 0;
  for (; got < held.size(); ++got) {
    held[got] = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (held[got] < 0 && errno == EBADF) held[got] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (held[got] < 0) break;
  }
  for (std::size_t i = 0; i < got; ++i) ::close(held[i]);
  return got == held.size();
}

}  // namespace quillory::ipc::shedding
