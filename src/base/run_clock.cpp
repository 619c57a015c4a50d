#include "base/run_clock.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace quillory::run_clock {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;

struct Counter {
  std::mutex mutex;
  std::condition_variable wake;
  long deadlines = 0;
  bool thread_runs = false;
  // No thread could be started: every moment counts, stopped or not.
  bool every_moment = false;
  Steady::time_point seen = Steady::now();
  nanoseconds counted{};

  // Counts what passed since the last look, at most one step of it. Caller holds the mutex.
  nanoseconds look() {
    const auto now = Steady::now();
    Steady::duration gap = now - seen;
    if (!every_moment) gap = std::min<Steady::duration>(gap, LONGEST_STEP);
    counted += std::chrono::duration_cast<nanoseconds>(gap);
    seen = now;
    return counted;
  }
};
// Never destroyed: the counting thread outlives main.
Counter& COUNTER = *new Counter;

void count() {
  // Whatever signal the process gets is for another thread of it.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(COUNTER.mutex);
  for (;;) {
    // With no deadline out, nothing needs counting: the thread only waits for the next one.
    COUNTER.wake.wait_for(lock, COUNTER.deadlines > 0 ? Steady::duration(TICK) : std::chrono::minutes(1));
    if (COUNTER.deadlines > 0) (void)COUNTER.look();
  }
}

// A child made by fork() has no counting thread; it starts its own when it needs one.
void before_fork() {
  COUNTER.mutex.lock();
}
void after_fork_in_parent() {
  COUNTER.mutex.unlock();
}
void after_fork_in_child() {
  COUNTER.thread_runs = false;
  // The parent's counting thread may have been waiting on it: the copy still counts that waiter, which
  // the child does not have, and would block the child's first notify for good. A fresh one in its place;
  // the old one is not destroyed, as that too waits for its waiters.
  new (&COUNTER.wake) std::condition_variable;
  COUNTER.mutex.unlock();
}

// One more deadline out; the time counted now. Starts the counting thread when none runs.
nanoseconds join() {
  static std::once_flag forks;
  std::call_once(forks, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  std::lock_guard lock(COUNTER.mutex);
  const nanoseconds now = COUNTER.look();
  ++COUNTER.deadlines;
  if (!COUNTER.thread_runs && !COUNTER.every_moment) {
    try {
      std::thread(count).detach();
      COUNTER.thread_runs = true;
    } catch (const std::system_error&) {
      COUNTER.every_moment = true;
    }
  }
  COUNTER.wake.notify_all();
  return now;
}

void leave() {
  std::lock_guard lock(COUNTER.mutex);
  --COUNTER.deadlines;
}

nanoseconds counted_now() {
  std::lock_guard lock(COUNTER.mutex);
  return COUNTER.look();
}

}  // namespace

Deadline::Deadline(nanoseconds limit) : start_(join()), end_(start_ + limit) {}

Deadline::Deadline(const Deadline& other) : start_(other.start_), end_(other.end_) {
  (void)join();
}

Deadline& Deadline::operator=(const Deadline& other) {
  start_ = other.start_;
  end_ = other.end_;
  return *this;
}

Deadline::~Deadline() {
  leave();
}

bool Deadline::passed() const {
  return counted_now() >= end_;
}

nanoseconds Deadline::left() const {
  return std::max(end_ - counted_now(), nanoseconds::zero());
}

nanoseconds Deadline::spent() const {
  return counted_now() - start_;
}

nanoseconds Deadline::over() const {
  return std::max(counted_now() - end_, nanoseconds::zero());
}

}  // namespace quillory::run_clock
