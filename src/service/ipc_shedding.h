// Which connections the local service keeps when it has no room for another, and how many descriptors its
// connections hold. Every open connection is listed here in the one state it is in; when the cap is
// reached, one is asked to go, in this order: one whose peer has not taken its reply for a while (a pipeline
// that is never read), one whose last reply is out (a refusal whose peer stays), then the one idle longest
// between requests, then the oldest that has not sent a whole head, once it is past a short grace (a
// request's head may be a moment behind its connection). A connection that has carried a request with the
// token goes only after all the others, in the same order: a client that keeps its connection and does not
// retry should not pay for a flood. A connection whose head has arrived is never asked. Asking only marks:
// the connection's own thread then closes it unless its read brought a request after all, which is then
// served.
//
// Each I/O thread's connections are listed apart, in arrival order within each state, so that choosing
// costs the same at any number of connections and the I/O threads do not contend for one lock.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillory::ipc::shedding {

using Clock = std::chrono::steady_clock;

// Connections taken past the cap while as many asked to go are still closing, so that accepting never
// waits for a close; the descriptor budget leaves room for them.
inline constexpr std::size_t SHED_AHEAD = 8;
// Connections kept beyond those the request threads' work may hold: room for health probes, quits and a
// flood that is being shed.
inline constexpr std::size_t OPEN_ROOM = 8;

// A connection is in one of these at any time; the first three may be asked to go, and a reply whose
// peer does not take it.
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
  return state == State::Waiting || state == State::Idle || state == State::Closing ||
         state == State::Writing;
}

// One connection as the registry sees it. Its state changes on its own thread, through the registry.
class Entry {
 public:
  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  virtual ~Entry() = default;

  // For the connection's own thread, the only one that changes them.
  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] bool trusted() const { return trusted_; }

  // Asks the connection, on its own thread, to go unless a request has arrived by then. Called under the
  // registry's lock: it only hands the work over.
  virtual void shed() = 0;
  // The service stops.
  virtual void stop() = 0;

 private:
  friend class Registry;
  State state_ = State::Waiting;
  bool asked_ = false;
  bool trusted_ = false;
  std::size_t shard_ = 0;
  Clock::time_point since_{};  // when it entered its state
  Entry* prev_ = nullptr;      // its list, under its shard's lock
  Entry* next_ = nullptr;
};

class Registry {
 public:
  // `shards`: one for each I/O thread. `room` is called, from any thread, when a connection's descriptor
  // is closed or a connection asked to go stays after all.
  // `grace`: how long a connection may wait for its head before it may be asked to go; `write_grace`: how
  // long a reply may wait for a peer that does not take it.
  Registry(std::size_t shards, std::chrono::milliseconds grace, std::chrono::milliseconds write_grace,
           std::function<void()> room = {});

  // Counts a connection whose descriptor is open, as Waiting.
  void add(Entry& entry, std::size_t shard);
  // From the connection's thread. A state that may not be asked to go clears a request to go.
  void set_state(Entry& entry, State state);
  // Its descriptor is closed: no longer counted. Idempotent.
  void closed(Entry& entry);
  // It has carried a request with the token: from now on it is asked to go only after all the others.
  void trust(Entry& entry);
  // Asked to go, it stays after all in the state it is in (its peer took the reply it was asked over).
  void keep(Entry& entry);

  // Descriptors the connections hold, those asked to go included.
  [[nodiscard]] std::size_t count() const { return count_.load(std::memory_order_acquire); }
  // Connections asked to go that are still open.
  [[nodiscard]] std::size_t asked() const { return asked_.load(std::memory_order_acquire); }

  struct Choice {
    bool asked = false;
    // Nothing to ask yet, but a connection that has sent nothing, or whose reply waits for its peer,
    // passes its grace then.
    std::optional<Clock::time_point> retry_at;
  };
  // Asks the connection the order above names first to go.
  Choice shed_one();
  // Tells every connection that the service stops.
  void stop_all();

 private:
  // One for each state but Closed, then the same for trusted connections, and one for those asked to go.
  static constexpr std::size_t STATES = static_cast<std::size_t>(State::Closed);
  static constexpr std::size_t ASKED = 2 * STATES;
  static constexpr std::size_t LISTS = ASKED + 1;
  struct List {
    Entry* first = nullptr;  // the oldest
    Entry* last = nullptr;
  };
  struct Shard {
    std::mutex mutex;
    std::array<List, LISTS> lists;
  };
  // Into `state`; one asked to go stays when `keep` or when `state` may not be asked to go.
  void move(Entry& entry, State state, bool keep);
  static void link(List& list, Entry& entry);
  static void unlink(List& list, Entry& entry);
  static std::size_t list_of(const Entry& entry);

  const std::chrono::milliseconds grace_;
  const std::chrono::milliseconds write_grace_;
  const std::function<void()> room_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> asked_{0};
};

// How many connections the soft descriptor limit the process was given leaves once the descriptors open
// now and a reserve for the service's own work (its libraries' and the work of `request_threads`
// requests) are set aside. A limit that leaves fewer than the request threads and a few more is refused
// in one line that names `ulimit -n`.
[[nodiscard]] std::expected<std::size_t, std::string> descriptor_budget(std::size_t request_threads);

// Whether the process can still open the descriptors one request's work may need. Holds none.
[[nodiscard]] bool descriptors_free_for_a_request();

}  // namespace quillory::ipc::shedding
