// Work a quit carries to its end, each case in a process of its own (fork), where stop signals may end it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/test_support.h"

namespace quillory::process {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view WHAT = "the sign-in's refresh";

std::optional<CarriedWork> begin_work(std::chrono::milliseconds limit = 20s) {
  return CarriedWork::begin(WHAT, "the sign-in may need a new login", limit);
}

// Until `done` holds, at most 20 s: a child cannot use test assertions.
bool soon(const std::function<bool()>& done) {
  return test_support::eventually(done, 20s);
}

// A stop signal left to its default action while work is out, or a second one whoever took the first:
// how the process ends, and what it says. Everything the body does after the signal's end is due must
// not happen (it exits 3).
TEST(CarriedWork, AStopSignalEndsTheProcessAsItWouldOnceTheWorkIsDone) {
  struct Case {
    std::string name;
    std::function<void()> body;  // in the child, with the watcher started and stderr kept
    int killed_by;
    bool abandoned;
  };
  static std::atomic<int> seen{0};
  const std::vector<Case> cases{
      {"the work's end ends it, on the thread that ended the work",
       [] {
         auto work = begin_work();
         ::kill(::getpid(), SIGINT);
         if (!soon(ending_on_stop_signal)) ::_exit(4);
         // Nothing new is carried, nor sent, once the signal is ending the process.
         if (begin_work()) ::_exit(5);
         work.reset();
       },
       SIGINT, false},
      {"a limit that passes ends it as the signal, not with the main path's status",
       [] {
         auto work = begin_work(300ms);
         ::kill(::getpid(), SIGINT);
         if (!soon(ending_on_stop_signal)) ::_exit(4);
         finish_carried_work("test");
       },
       SIGINT, false},
      {"a second signal abandons it while a handler quits for the first",
       [] {
         on_stop_signal([](int signal) { seen.store(signal); });
         auto work = begin_work();
         ::kill(::getpid(), SIGTERM);
         if (!soon([] { return seen.load() == SIGTERM; })) ::_exit(4);
         ::kill(::getpid(), SIGTERM);
         std::this_thread::sleep_for(20s);
       },
       SIGTERM, true},
      {"an ignored signal is no first stop",
       [] {
         ::signal(SIGHUP, SIG_IGN);
         auto work = begin_work();
         ::kill(::getpid(), SIGHUP);
         ::kill(::getpid(), SIGTERM);
         if (!soon(ending_on_stop_signal)) ::_exit(4);
         work.reset();
       },
       SIGTERM, false},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir("quillory-carried-test");
    const auto err = dir.path() / "err";
    const auto child = test_support::run_in_child([&](const test_support::Say&) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 2;
      take_stop_signals();
      c.body();
      return 3;
    });
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == c.killed_by)
        << c.name << ": status " << child.status;
    const std::string said = test_support::read_file(err);
    const ::testing::Matcher<std::string> says_abandoned =
        HasSubstr("abandoned the sign-in's refresh; the sign-in may need a new login");
    EXPECT_THAT(said, c.abandoned ? says_abandoned : Not(says_abandoned)) << c.name;
  }
}

}  // namespace
}  // namespace quillory::process
