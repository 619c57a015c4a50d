// Which connections the local service keeps when it has no room for another. Every open connection is
// listed here with what it is doing; when the cap is reached, one is shed, in this order: one that was
// refused or is being closed, then one idle between requests (the longest idle first), then one that has
// not sent a whole head (the newest past a short grace first, for its request may be on its way). A
// connection whose request has arrived, or is being served, is never shed.
//
// The connections live on the I/O threads; the acceptor, on its own thread, chooses among them here.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

namespace quillory::ipc::shedding {

using Clock = std::chrono::steady_clock;

enum class Stage : unsigned char {
  Fresh,    // no whole head yet
  Idle,     // between requests, nothing of the next one read
  Closing,  // refused, or its last reply is out and it waits for the peer to go
  Busy,     // a request has arrived, or is being served: never shed
};

// One connection as the registry sees it. A connection updates its own stage from its thread; the
// registry reads it from the acceptor's.
class Entry {
 public:
  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  virtual ~Entry() = default;

  void set_stage(Stage stage) {
    if (stage_.load(std::memory_order_relaxed) == stage) return;
    since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    stage_.store(stage, std::memory_order_release);
  }
  [[nodiscard]] Stage stage() const { return stage_.load(std::memory_order_acquire); }
  [[nodiscard]] Clock::time_point since() const {
    return Clock::time_point(Clock::duration(since_.load(std::memory_order_relaxed)));
  }

  // Asks the connection, on its own thread, to close unless a request has arrived by then. Called under
  // the registry's lock: it only hands the work over.
  virtual void shed() = 0;
  // The service stops: the connection closes unless a request thread serves it.
  virtual void stop() = 0;

 private:
  friend class Registry;
  std::atomic<Stage> stage_{Stage::Fresh};
  std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
  Entry* prev_ = nullptr;  // the registry's list, under its lock
  Entry* next_ = nullptr;
  bool listed_ = false;
  bool shed_asked_ = false;  // not chosen twice
};

class Registry {
 public:
  explicit Registry(std::chrono::milliseconds grace) : grace_(grace) {}

  void add(Entry& entry);
  // Idempotent.
  void remove(Entry& entry);
  [[nodiscard]] std::size_t count() const;
  // Connections counted that are not yet asked to go.
  [[nodiscard]] std::size_t kept() const;

  // Asks the connection the order above names first to go. False when every connection has a request.
  bool shed_one();
  // A connection asked to go that had a request by then stays, and may be chosen again later.
  void spare(Entry& entry);
  // Tells every connection that the service stops.
  void stop_all();

 private:
  [[nodiscard]] Entry* victim() const;

  const std::chrono::milliseconds grace_;
  mutable std::mutex mutex_;
  Entry* first_ = nullptr;  // newest first
  std::size_t count_ = 0;
  std::size_t asked_ = 0;
};

// How many connections the soft descriptor limit the process was given leaves once the descriptors open
// now and a reserve for the work of `request_threads` requests are set aside (at least a few).
[[nodiscard]] std::size_t descriptor_budget(std::size_t request_threads);

}  // namespace quillory::ipc::shedding
