// The stop signals' watcher, and the work a quit carries to its end before the process goes.
#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/process.h"
#include "base/run_clock.h"

namespace quillory::process {

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

struct Carried {
  std::string what;
  std::string if_abandoned;
  run_clock::Deadline deadline;
};

struct CarriedTable {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, Carried> out;
  std::uint64_t next = 1;
  // A quit is finishing what is out: nothing new is sent, so that the wait has an end.
  bool ending = false;
  // The stop signal whose default action ends the process once what is out is done; 0 while none.
  std::atomic<int> ending_signal{0};
};
// Never destroyed: work may end on a thread that outlives main.
CarriedTable& CARRIED = *new CarriedTable;

// What is out, as one entry: the first one's words, the last limit. Caller holds the mutex.
std::optional<Carried> carried_now() {
  if (CARRIED.out.empty()) return std::nullopt;
  Carried all = CARRIED.out.begin()->second;
  for (const auto& [id, work] : CARRIED.out)
    if (work.deadline.left() > all.deadline.left()) all.deadline = work.deadline;
  return all;
}

void say_finishing(std::string_view who, const Carried& work) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(work.deadline.left()).count();
  const std::string line = fmt::format(
      "{}: finishing {} already sent (at most {} s; a second Ctrl-C abandons it)\n", who, work.what, left);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void say_abandoned(std::string_view who, const Carried& work) {
  const std::string line = fmt::format("{}: abandoned {}; {}\n", who, work.what, work.if_abandoned);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// A second stop signal while a quit carries work: the work is given up, saying so, and the process ends
// as the signal ends it. Nothing when no work is out.
void abandon_carried_work(int signal) {
  std::optional<Carried> work;
  {
    std::lock_guard lock(CARRIED.mutex);
    CARRIED.ending = true;
    work = carried_now();
  }
  if (!work) return;
  say_abandoned(program_invocation_short_name, *work);
  end_as_signal(signal);
}

// Until the last limit has passed: the work's own end ends the process (~CarriedWork), and a stop signal
// meanwhile abandons it (no watcher takes it while its thread is here).
[[noreturn]] void finish_on_watcher(int signal, std::string_view who, Carried work) {
  say_finishing(who, work);
  const sigset_t set = stop_signal_set();
  for (;;) {
    {
      std::lock_guard lock(CARRIED.mutex);
      auto now = carried_now();
      if (!now || now->deadline.passed()) break;
      work = *now;
    }
    const auto slice =
        std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(50), work.deadline.left());
    const timespec wait{0, static_cast<long>(slice.count())};
    siginfo_t info{};
    const int again = ::sigtimedwait(&set, &info, &wait);
    if (again > 0) {
      say_abandoned(who, work);
      end_as_signal(again);
    }
  }
  end_as_signal(signal);
}

struct StopSignals {
  std::mutex mutex;
  StopSignalHandler handler;
  bool watching = false;
};
// Never destroyed: the watcher thread outlives `main` and must not see it torn down at exit.
StopSignals& STOP_SIGNALS = *new StopSignals;

// What the kernel would have done with the signal had it been free to deliver it. False when it was
// ignored: no stop, as it would not have been one without the watcher.
bool act_on_disposition(int signal, siginfo_t info) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0) {
    if (current.sa_sigaction != nullptr) current.sa_sigaction(signal, &info, nullptr);
    return true;
  }
  if (current.sa_handler == SIG_IGN) return false;
  if (current.sa_handler == SIG_DFL) end_as_signal_after_carried_work(signal);
  current.sa_handler(signal);
  return true;
}

void watch_stop_signals() {
  const sigset_t set = stop_signal_set();
  int stops = 0;
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&set, &info);
    if (signal < 0) continue;  // EINTR
    // A second stop abandons what the first one's quit carries, whatever that quit is busy with.
    if (stops > 0) abandon_carried_work(signal);
    StopSignalHandler handler;
    {
      std::lock_guard lock(STOP_SIGNALS.mutex);
      handler = STOP_SIGNALS.handler;
    }
    if (handler) {
      handler(signal);
      ++stops;
    } else if (act_on_disposition(signal, info)) {
      ++stops;
    }
  }
}

}  // namespace

void take_stop_signals() {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::lock_guard lock(STOP_SIGNALS.mutex);
  if (STOP_SIGNALS.watching) return;
  try {
    std::thread(watch_stop_signals).detach();
    STOP_SIGNALS.watching = true;
  } catch (const std::system_error&) {
    // Nobody would take them: better the default action than signals that never arrive.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

void on_stop_signal(StopSignalHandler handler) {
  std::lock_guard lock(STOP_SIGNALS.mutex);
  STOP_SIGNALS.handler = std::move(handler);
}

void end_as_signal(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Only a signal whose default is not to end the process gets here.
  ::_exit(128 + signal);
}

std::optional<CarriedWork> CarriedWork::begin(std::string_view what, std::string_view if_abandoned,
                                              std::chrono::milliseconds limit) {
  std::lock_guard lock(CARRIED.mutex);
  if (CARRIED.ending) return std::nullopt;
  const std::uint64_t id = CARRIED.next++;
  CARRIED.out.emplace(id, Carried{std::string(what), std::string(if_abandoned), run_clock::Deadline(limit)});
  return CarriedWork(id);
}

CarriedWork::CarriedWork(CarriedWork&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

CarriedWork::~CarriedWork() {
  if (id_ == 0) return;
  {
    std::lock_guard lock(CARRIED.mutex);
    CARRIED.out.erase(id_);
    // A stop signal waits for this: the process ends here, on the thread that finished the work, so that
    // nothing this thread or another would do next (a request, output, a status of its own) comes first.
    if (const int signal = CARRIED.ending_signal.load(); signal != 0 && CARRIED.out.empty())
      end_as_signal(signal);
  }
  CARRIED.changed.notify_all();
}

bool carrying_work() {
  std::lock_guard lock(CARRIED.mutex);
  return !CARRIED.out.empty();
}

bool ending_on_stop_signal() {
  return CARRIED.ending_signal.load() != 0;
}

void finish_carried_work(std::string_view who) {
  std::unique_lock lock(CARRIED.mutex);
  CARRIED.ending = true;
  // The watcher already carries the work for a stop signal and said so.
  const bool for_signal = CARRIED.ending_signal.load() != 0;
  auto work = carried_now();
  if (work && !for_signal) {
    lock.unlock();
    say_finishing(who, *work);
    on_stop_signal([who = std::string(who), work = *work](int signal) {
      say_abandoned(who, work);
      end_as_signal(signal);
    });
    lock.lock();
  }
  while (auto now = carried_now()) {
    if (now->deadline.passed()) break;
    CARRIED.changed.wait_for(lock, now->deadline.left());
  }
  // A stop signal came meanwhile: the process ends as it would have, not with this caller's status.
  if (const int signal = CARRIED.ending_signal.load(); signal != 0) end_as_signal(signal);
}

void end_after_carried_work(std::string_view who, int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  finish_carried_work(who);
  std::_Exit(status);
}

void end_as_signal_after_carried_work(int signal) {
  std::optional<Carried> work;
  {
    std::lock_guard lock(CARRIED.mutex);
    CARRIED.ending = true;
    CARRIED.ending_signal.store(signal);
    work = carried_now();
  }
  if (!work) end_as_signal(signal);
  finish_on_watcher(signal, program_invocation_short_name, std::move(*work));
}

}  // namespace quillory::process
