// The time this process could act, for the limits of waits on a peer. The machine's monotonic clock goes
// on while the process is stopped (Ctrl-Z, SIGSTOP, a frozen cgroup, which sends no signal at all), so a
// limit counted on it runs out while the process cannot even read the answer that has arrived meanwhile,
// and on resuming the process throws away what it asked for. This clock counts only what a running
// thread of ours saw pass in short steps: a gap longer than a step is time the process was not running.
#pragma once
#include <chrono>
#include <future>

namespace quillory::run_clock {

// How often the counting thread looks while some deadline is out.
inline constexpr std::chrono::milliseconds TICK{250};
// The most one look counts: a longer gap is time the process spent stopped. Far above a tick, so that a
// busy machine that wakes the thread late still has its time counted.
inline constexpr std::chrono::milliseconds LONGEST_STEP{2000};
static_assert(TICK < LONGEST_STEP);

// A limit counted in the time the process could act, from its construction. While any deadline exists, a
// thread of the process counts; without one, nothing wakes. Copies share the end. When no thread can be
// started, every passing moment counts, as the monotonic clock does.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds limit);
  Deadline(const Deadline& other);
  Deadline& operator=(const Deadline& other);
  ~Deadline();

  [[nodiscard]] bool passed() const;
  // What is left of the limit (zero once it has passed): how long a wait on the monotonic clock may take
  // before it looks again.
  [[nodiscard]] std::chrono::nanoseconds left() const;
  // How much of the limit has been used.
  [[nodiscard]] std::chrono::nanoseconds spent() const;
  // How long ago the limit passed (zero while it has not).
  [[nodiscard]] std::chrono::nanoseconds over() const;
  // Copies of one limit are equal.
  friend bool operator==(const Deadline&, const Deadline&) = default;

 private:
  std::chrono::nanoseconds start_{};
  std::chrono::nanoseconds end_{};
};

// Waits for `future` until the deadline; whether it is ready by then. A wait on the monotonic clock is only
// a step: a process stopped meanwhile waits, once resumed, for what is left of the limit.
template <class Future>
[[nodiscard]] bool ready_by(const Future& future, const Deadline& deadline) {
  while (future.wait_for(deadline.left()) != std::future_status::ready)
    if (deadline.passed()) return false;
  return true;
}

}  // namespace quillory::run_clock
