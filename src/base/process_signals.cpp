// The stop signals' watcher, and the work a quit carries to its end before the process goes.
#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/process.h"

namespace quillory::process {

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

struct StopSignals {
  std::mutex mutex;
  StopSignalHandler handler;
  bool watching = false;
};
// Never destroyed: the watcher thread outlives `main` and must not see it torn down at exit.
StopSignals& STOP_SIGNALS = *new StopSignals;

// What the kernel would have done with the signal had it been free to deliver it.
void act_on_disposition(int signal, siginfo_t info) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0) {
    if (current.sa_sigaction != nullptr) current.sa_sigaction(signal, &info, nullptr);
    return;
  }
  if (current.sa_handler == SIG_IGN) return;
  if (current.sa_handler == SIG_DFL) end_as_signal_after_carried_work(signal);
  current.sa_handler(signal);
}

void watch_stop_signals() {
  const sigset_t set = stop_signal_set();
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&set, &info);
    if (signal < 0) continue;  // EINTR
    StopSignalHandler handler;
    {
      std::lock_guard lock(STOP_SIGNALS.mutex);
      handler = STOP_SIGNALS.handler;
    }
    if (handler)
      handler(signal);
    else
      act_on_disposition(signal, info);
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

namespace {

using Clock = std::chrono::steady_clock;

struct Carried {
  std::string what;
  std::string if_abandoned;
  Clock::time_point deadline;
};

struct CarriedTable {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, Carried> out;
  std::uint64_t next = 1;
  // A quit is finishing what is out: nothing new is sent, so that the wait has an end.
  bool ending = false;
};
// Never destroyed: work may end on a thread that outlives main.
CarriedTable& CARRIED = *new CarriedTable;

// What is out, as one entry: the first one's words, the last limit. Caller holds the mutex.
std::optional<Carried> carried_now() {
  if (CARRIED.out.empty()) return std::nullopt;
  Carried all = CARRIED.out.begin()->second;
  for (const auto& [id, work] : CARRIED.out) all.deadline = std::max(all.deadline, work.deadline);
  return all;
}

void say_finishing(std::string_view who, const Carried& work) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(work.deadline - Clock::now()).count();
  const std::string line =
      fmt::format("{}: finishing {} already sent (at most {} s; a second Ctrl-C abandons it)\n", who,
                  work.what, std::max<long long>(left, 0));
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void say_abandoned(std::string_view who, const Carried& work) {
  const std::string line = fmt::format("{}: abandoned {}; {}\n", who, work.what, work.if_abandoned);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Until nothing is out or the last limit has passed; a stop signal meanwhile abandons the work (no
// watcher takes it while its thread is here).
[[noreturn]] void finish_on_watcher(int signal, std::string_view who, Carried work) {
  say_finishing(who, work);
  const sigset_t set = stop_signal_set();
  for (;;) {
    {
      std::lock_guard lock(CARRIED.mutex);
      auto now = carried_now();
      if (!now || Clock::now() >= now->deadline) break;
      work = *now;
    }
    const auto slice = std::min<Clock::duration>(std::chrono::milliseconds(50), work.deadline - Clock::now());
    const timespec wait{
        0, static_cast<long>(std::chrono::nanoseconds(std::max<Clock::duration>(slice, {})).count())};
    siginfo_t info{};
    const int again = ::sigtimedwait(&set, &info, &wait);
    if (again > 0) {
      say_abandoned(who, work);
      end_as_signal(again);
    }
  }
  end_as_signal(signal);
}

}  // namespace

std::optional<CarriedWork> CarriedWork::begin(std::string_view what, std::string_view if_abandoned,
                                              std::chrono::milliseconds limit) {
  std::lock_guard lock(CARRIED.mutex);
  if (CARRIED.ending) return std::nullopt;
  const std::uint64_t id = CARRIED.next++;
  CARRIED.out.emplace(id, Carried{std::string(what), std::string(if_abandoned), Clock::now() + limit});
  return CarriedWork(id);
}

CarriedWork::CarriedWork(CarriedWork&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

CarriedWork::~CarriedWork() {
  if (id_ == 0) return;
  {
    std::lock_guard lock(CARRIED.mutex);
    CARRIED.out.erase(id_);
  }
  CARRIED.changed.notify_all();
}

bool carrying_work() {
  std::lock_guard lock(CARRIED.mutex);
  return !CARRIED.out.empty();
}

void finish_carried_work(std::string_view who) {
  std::unique_lock lock(CARRIED.mutex);
  CARRIED.ending = true;
  auto work = carried_now();
  if (!work) return;
  lock.unlock();
  say_finishing(who, *work);
  on_stop_signal([who = std::string(who), work = *work](int signal) {
    say_abandoned(who, work);
    end_as_signal(signal);
  });
  lock.lock();
  while (auto now = carried_now()) {
    if (CARRIED.changed.wait_until(lock, now->deadline) == std::cv_status::timeout &&
        Clock::now() >= now->deadline)
      break;
  }
}

void end_as_signal_after_carried_work(int signal) {
  std::optional<Carried> work;
  {
    std::lock_guard lock(CARRIED.mutex);
    CARRIED.ending = true;
    work = carried_now();
  }
  if (!work) end_as_signal(signal);
  finish_on_watcher(signal, program_invocation_short_name, std::move(*work));
}

}  // namespace quillory::process
