// The shedding order, the count of the connections' descriptors and the connection budget.
#include "service/ipc_shedding.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "base/process.h"

namespace quillory::ipc::shedding {
namespace {

// Descriptors kept free for the work a request does: its state file, the keyring's connection, a spawned
// agent's pipes, an outgoing connection to the cloud; a few for each request thread, and some for the
// rest of the process.
constexpr std::size_t RESERVE_PER_THREAD = 8;
constexpr std::size_t RESERVE_FOR_PROCESS = 32;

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

Registry::Registry(std::size_t shards, std::chrono::milliseconds grace, std::chrono::milliseconds write_grace,
                   std::function<void()> room)
    : grace_(grace), write_grace_(write_grace), room_(std::move(room)) {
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
  if (entry.asked_) return ASKED;
  return static_cast<std::size_t>(entry.state_) + (entry.trusted_ ? STATES : 0);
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
  move(entry, state, false);
}

void Registry::keep(Entry& entry) {
  move(entry, entry.state_, true);
}

void Registry::move(Entry& entry, State state, bool keep) {
  bool spared = false;
  {
    Shard& own = *shards_[entry.shard_];
    std::lock_guard lock(own.mutex);
    if (entry.state_ == State::Closed || (entry.state_ == state && !entry.asked_)) return;
    unlink(own.lists[list_of(entry)], entry);
    if (entry.asked_ && (keep || !may_be_asked_to_go(state))) {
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

void Registry::trust(Entry& entry) {
  Shard& own = *shards_[entry.shard_];
  std::lock_guard lock(own.mutex);
  if (entry.trusted_ || entry.state_ == State::Closed) return;
  unlink(own.lists[list_of(entry)], entry);
  entry.trusted_ = true;
  link(own.lists[list_of(entry)], entry);
}

Registry::Choice Registry::shed_one() {
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto& shard : shards_) locks.emplace_back(shard->mutex);
  const auto now = Clock::now();
  Choice choice;
  // The oldest head of a state's lists across the shards; one that must first pass its grace only once
  // it has.
  const auto oldest = [&](State state, bool trusted, bool after_grace) {
    Entry* found = nullptr;
    const std::size_t list = static_cast<std::size_t>(state) + (trusted ? STATES : 0);
    for (auto& shard : shards_) {
      Entry* head = shard->lists[list].first;
      if (head != nullptr && (found == nullptr || head->since_ < found->since_)) found = head;
    }
    const auto grace = state == State::Writing ? write_grace_ : grace_;
    if (found != nullptr && after_grace && found->since_ + grace > now) {
      if (!choice.retry_at || found->since_ + grace < *choice.retry_at)
        choice.retry_at = found->since_ + grace;
      return static_cast<Entry*>(nullptr);
    }
    return found;
  };
  // A reply that has waited past the grace for its peer waits for one that does not read; a trusted
  // peer's reply is left to the write deadline.
  Entry* victim = oldest(State::Writing, false, true);
  for (const bool trusted : {false, true}) {
    // A trusted connection goes only when no other will: not while one of those waits out its grace.
    if (victim != nullptr || (trusted && choice.retry_at)) break;
    victim = oldest(State::Closing, trusted, false);
    if (victim == nullptr) victim = oldest(State::Idle, trusted, false);
    if (victim == nullptr) victim = oldest(State::Waiting, trusted, true);
  }
  if (victim == nullptr) return choice;
  choice.retry_at.reset();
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

std::expected<std::size_t, std::string> descriptor_budget(std::size_t request_threads) {
  const std::size_t least = request_threads + OPEN_ROOM + SHED_AHEAD;
  const auto soft = process::descriptor_limit();
  if (!soft) return least;
  const std::size_t reserved =
      open_descriptors() + RESERVE_FOR_PROCESS + RESERVE_PER_THREAD * request_threads;
  if (*soft < reserved + least)
    return std::unexpected("the descriptor limit of " + std::to_string(*soft) +
                           " is too small for the local service; raise it with `ulimit -n " +
                           std::to_string(reserved + least) + "` or more");
  return *soft - reserved;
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
