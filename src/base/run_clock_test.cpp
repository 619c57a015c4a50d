#include "base/run_clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "base/test_support.h"

namespace quillory::run_clock {
namespace {

using namespace std::chrono_literals;

TEST(RunClock, CountsTheTimeTheProcessRuns) {
  const Deadline deadline(300ms);
  EXPECT_FALSE(deadline.passed());
  EXPECT_GT(deadline.left(), 0ns);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(deadline.passed());
  EXPECT_EQ(deadline.left(), 0ns);
  EXPECT_GE(deadline.spent(), 400ms);
  EXPECT_GE(deadline.over(), 100ms);
  EXPECT_EQ(Deadline(1s).over(), 0ns);
  // A copy keeps the same end.
  const Deadline copy = deadline;
  EXPECT_TRUE(copy.passed());
  EXPECT_EQ(copy, deadline);
  EXPECT_NE(Deadline(300ms), deadline);
}

TEST(RunClock, AFutureIsWaitedForUntilTheDeadline) {
  std::promise<void> never;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(ready_by(never.get_future(), Deadline(300ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  std::promise<void> kept;
  std::thread keeper([&] {
    std::this_thread::sleep_for(100ms);
    kept.set_value();
  });
  EXPECT_TRUE(ready_by(kept.get_future(), Deadline(30s)));
  keeper.join();
}

// A process stopped (SIGSTOP, as Ctrl-Z or a frozen cgroup stops it) for longer than its limit: the time
// it spent stopped does not use the limit up.
TEST(RunClock, TimeSpentStoppedDoesNotCount) {
  constexpr auto LIMIT = 3s;
  constexpr auto STOPPED = 5s;
  static_assert(STOPPED > LIMIT && LIMIT > LONGEST_STEP);
  int ready[2];
  int resumed[2];
  int report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(resumed), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Deadline deadline(LIMIT);
    (void)!::write(ready[1], "r", 1);
    char go = 0;
    (void)!::read(resumed[0], &go, 1);
    const std::string said =
        std::to_string(deadline.passed()) + " " +
        std::to_string(std::chrono::ceil<std::chrono::milliseconds>(deadline.spent()).count());
    (void)!::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const auto stat = test_support::read_file("/proc/" + std::to_string(child) + "/stat");
        return stat.find(") T ") != std::string::npos;
      },
      10s));
  std::this_thread::sleep_for(STOPPED);
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  ASSERT_EQ(::write(resumed[1], "g", 1), 1);
  char buffer[64] = {};
  const auto n = ::read(report[0], buffer, sizeof buffer - 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_GT(n, 0);
  const std::string said(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(said.substr(0, 2), "0 ") << "the limit ran out while the process was stopped: " << said;
  EXPECT_LT(std::stol(said.substr(2)), std::chrono::milliseconds(LIMIT).count()) << said;
  for (int fd : {ready[0], ready[1], resumed[0], resumed[1], report[0]}) ::close(fd);
}

// A child forked while the parent counts (its counting thread waiting on the clock's wake-up) has no
// such thread, only the copy of its wait: the child's own deadlines must not hang on it.
TEST(RunClock, AForkedChildCountsOnItsOwn) {
  const Deadline parents(10s);
  std::this_thread::sleep_for(2 * TICK);  // the counting thread is in its wait
  // Each deadline wakes it: it is woken, and waiting again, as the parent forks.
  for (int i = 0; i < 3; ++i) (void)Deadline(1s).passed();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its first deadline starts its own counting thread; once that one waits beside the parent's copied
    // waiter, the next deadline's wake-up would wait for the copy to confirm it woke.
    for (int i = 0; i < 3; ++i) {
      if (Deadline(1s).passed()) ::_exit(1);
      std::this_thread::sleep_for(2 * TICK);
    }
    ::_exit(0);
  }
  int status = 0;
  const bool ended =
      test_support::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
  if (!ended) {
    ::kill(child, SIGKILL);
    (void)::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child hung on a deadline of its own";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quillory::run_clock
