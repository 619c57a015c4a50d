// Which connections the local service keeps when it has no room for another, and how many descriptors its
// connections hold. Every open connection is listed here in the one state it is in; when the cap is
// reached, one is asked to go, in this order: one whose last reply is out (a refusal whose peer stays),
// then the one idle longest between requests, then the oldest that has not sent a whole head, once it is
// past a short grace (a request's head may be a moment behind its connection). A connection whose head has
// arrived is never asked. Asking only marks: the connection's own thread then closes it unless its read
// brought a request after all, which is then served.
//
// Each I/O thread's connections are listed apart, in arrival order within each state, so that choosing
// costs the same at any number of connections and the I/O threads do not contend for one lock.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillory::ipc::shedding {

using Clock = std::chrono::steady_clock;

// A connection is in one of these at any time; the first three may be asked to go.
enum class State : unsigned char {
  Waiting,  // no whole head yet: a new connection, or one whose request has begun
  Idle,     // between requests, nothing of the next one read
  Closing,  // its last reply is out and it waits for the peer to go
  Reading,  // a head has arrived and was let through: its body is read
  Working,  // a request thread serves it
  Writing,  // its reply goes out
  Closed,   // its descriptor is closed
};

[[nodiscard]] constexpr bool may_be_asked_to_go(State state) {
  return state == State::Waiting || state == State::Idle || state == State::Closing;
}

// One connection as the registry sees it. Its state changes on its own thread, through the registry.
class Entry {
 public:
  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  virtual ~Entry() = default;

  // For the connection's own thread, the only one that changes it.
  [[nodiscard]] State state() const { return state_; }

  // Asks the connection, on its own thread, to go unless a request has arrived by then. Called under the
  // registry's lock: it only hands the work over.
  virtual void shed() = 0;
  // The service stops.
  virtual void stop() = 0;

 private:
  friend class Registry;
  State state_ = State::Waiting;
  bool asked_ = false;
  std::size_t shard_ = 0;
  Clock::time_point since_{};  // when it entered its state
  Entry* prev_ = nullptr;      // its list, under its shard's lock
  Entry* next_ = nullptr;
};

class Registry {
 public:
  // `shards`: one for each I/O thread. `room` is called, from any thread, when a connection's descriptor
  // is closed or a connection asked to go stays after all.
  Registry(std::size_t shards, std::chrono::milliseconds grace, std::function<void()> room = {});

  // Counts a connection whose descriptor is open, as Waiting.
  void add(Entry& entry, std::size_t shard);
  // From the connection's thread. A state that may not be asked to go clears a request to go.
  void set_state(Entry& entry, State state);
  // Its descriptor is closed: no longer counted. Idempotent.
  void closed(Entry& entry);

  // Descriptors the connections hold, those asked to go included.
  [[nodiscard]] std::size_t count() const { return count_.load(std::memory_order_acquire); }
  // Connections asked to go that are still open.
  [[nodiscard]] std::size_t asked() const { return asked_.load(std::memory_order_acquire); }

  struct Choice {
    bool asked = false;
    // Nothing to ask yet, but a connection that has sent nothing passes its grace then.
    std::optional<Clock::time_point> retry_at;
  };
  // Asks the connection the order above names first to go.
  Choice shed_one();
  // Tells every connection that the service stops.
  void stop_all();

 private:
  // One for each state but Closed, and one for those asked to go.
  static constexpr std::size_t ASKED = static_cast<std::size_t>(State::Closed);
  static constexpr std::size_t LISTS = ASKED + 1;
  struct List {
    Entry* first = nullptr;  // the oldest
    Entry* last = nullptr;
  };
  struct Shard {
    std::mutex mutex;
    std::array<List, LISTS> lists;
  };
  static void link(List& list, Entry& entry);
  static void unlink(List& list, Entry& entry);
  static std::size_t list_of(const Entry& entry);

  const std::chrono::milliseconds grace_;
  const std::function<void()> room_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> asked_{0};
};

// How many connections the soft descriptor limit the process was given leaves once the descriptors open
// now and a reserve for the work of `request_threads` requests are set aside (at least a few).
[[nodiscard]] std::size_t descriptor_budget(std::size_t request_threads);

// Whether the process can still open the descriptors one request's work may need. Holds none.
[[nodiscard]] bool descriptors_free_for_a_request();

}  // namespace quillory::ipc::shedding
