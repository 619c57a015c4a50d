#include "base/process.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/test_support.h"

namespace quillory::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only proves that nothing hung; the deadlines under test are a fraction of this.
constexpr auto kDidNotHang = 5s;

// A temp directory to put programs and files in.
class ScratchDir : public test_support::TempDir {
 public:
  ScratchDir() : TempDir("quillory-process-test") {}
  std::filesystem::path write(const std::string& name, const std::string& content, mode_t mode) const {
    auto file = path() / name;
    std::ofstream(file) << content;
    ::chmod(file.c_str(), mode);
    return file;
  }
};

Command sh(const std::string& script) {
  return Command{.program = "/bin/sh", .args = {"-c", script}};
}

// A killed process that nobody reaps yet (a zombie) counts as gone.
bool alive(pid_t pid) {
  std::string stat = test_support::read_file(fmt::format("/proc/{}/stat", pid));
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

bool gone_soon(pid_t pid) {
  for (auto until = Clock::now() + kDidNotHang; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (!alive(pid)) return true;
  return false;
}

TEST(FindProgram, SearchesThePathGivenForRegularExecutables) {
  ScratchDir first, second;
  first.write("tool", "#!/bin/sh\n", 0644);  // not executable: skipped
  second.write("tool", "#!/bin/sh\n", 0755);
  second.write("data", "", 0644);
  std::filesystem::create_directory(second.path() / "subdir");
  const std::string both = first.path().string() + "::" + second.path().string();

  struct Case {
    std::string name;
    std::optional<std::string> path_env;
    std::string want;  // the path found, or the error text
  };
  const std::string not_found = "cannot find binary path";
  const std::string no_path = "no path to search and provided name is not an absolute path";
  for (const auto& [name, path_env, want] : {
           Case{"/bin/sh", std::nullopt, "/bin/sh"},
           Case{"/bin/sh", "/nowhere", "/bin/sh"},
           Case{"sh", "/nowhere:/bin", "/bin/sh"},
           Case{"tool", both, (second.path() / "tool").string()},
           Case{"tool", first.path().string(), not_found},
           Case{"data", second.path().string(), not_found},
           Case{"subdir", second.path().string(), not_found},
           Case{"missing", both, not_found},
           Case{"", both, not_found},
           Case{"", "", not_found},
           Case{(second.path() / "data").string(), std::nullopt, not_found},
           Case{"tool", std::nullopt, no_path},
       }) {
    auto found = find_program(name, path_env ? std::optional<std::string_view>(*path_env) : std::nullopt);
    EXPECT_EQ(found ? found->string() : found.error().text, want) << name << " in " << path_env.value_or("-");
  }
}

TEST(FindProgram, RelativePathEntriesGiveAbsolutePaths) {
  ScratchDir dir;
  dir.write("tool", "#!/bin/sh\n", 0755);
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path().parent_path());
  auto found = find_program("tool", dir.path().filename().string());
  std::filesystem::current_path(saved);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, dir.path() / "tool");
}

TEST(Run, CapturesOutputAndStatus) {
  struct Case {
    std::string script;
    Stdio out;
    std::string want_out, want_err;
    int want_status;
  };
  for (const auto& [script, out, want_out, want_err, want_status] : {
           Case{"echo out; echo err >&2; exit 3", Stdio::Pipe, "out\n", "err\n", 3},
           Case{"printf 'no newline'", Stdio::Pipe, "no newline", "", 0},
           Case{"echo dropped; echo kept >&2", Stdio::Null, "", "kept\n", 0},
           Case{"kill -TERM $$", Stdio::Pipe, "", "", 128 + SIGTERM},
           Case{"kill -KILL $$", Stdio::Pipe, "", "", 128 + SIGKILL},
       }) {
    Command command = sh(script);
    command.out = out;
    auto result = run(command, 5s);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->out, want_out) << script;
    EXPECT_EQ(result->err, want_err) << script;
    EXPECT_EQ(result->status, want_status) << script;
    EXPECT_FALSE(result->timed_out) << script;
  }
}

TEST(Run, EnvironmentIsExactlyTheOneGivenOrInherited) {
  test_support::ScopedEnv inherited_var("QUILLORY_PROCESS_TEST", "inherited");
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::optional<Vars> env;
    std::string want;
  };
  for (const auto& [env, want] : {
           Case{Vars{}, ""},
           Case{Vars{{"A", "1"}}, "A=1\n"},
           Case{Vars{{"A", "1"}, {"B", "x=y"}, {"A", "3"}}, "A=3\nB=x=y\n"},
       }) {
    Command command{.program = "/usr/bin/env", .env = env};
    auto result = run(command, 5s);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->out, want);
  }

  auto inherited = run(Command{.program = "env"}, 5s);
  ASSERT_TRUE(inherited) << inherited.error().text;
  EXPECT_THAT(inherited->out, testing::HasSubstr("\nQUILLORY_PROCESS_TEST=inherited\n"));
}

TEST(Run, LooksTheProgramUpOnTheChildsPath) {
  ScratchDir dir;
  dir.write("quillory-hello", "#!/bin/sh\necho hello\n", 0755);
  Command command{.program = "quillory-hello", .env = {{{"PATH", dir.path().string()}}}};
  auto result = run(command, 5s);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->out, "hello\n");

  // argv[0] is the name as given, not the path it was found at.
  auto shell = run(Command{.program = "sh", .args = {"-c", "cat /proc/$$/cmdline"}}, 5s);
  ASSERT_TRUE(shell) << shell.error().text;
  EXPECT_EQ(shell->out, std::string("sh") + '\0' + "-c" + '\0' + "cat /proc/$$/cmdline" + '\0');

  // Our own PATH would find it; the child's does not.
  command.program = "sh";
  auto missing = run(command, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "failed to start sh: cannot find binary path");
}

TEST(Run, RunsInTheWorkingDirectoryGiven) {
  ScratchDir dir;
  Command command = sh("pwd -P");
  command.cwd = dir.path();
  auto result = run(command, 5s);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Spawn, FailuresNameTheProgram) {
  ScratchDir dir;
  auto data = dir.write("data", "echo hi\n", 0644);
  auto file = dir.write("file", "", 0644);
  struct Case {
    Command command;
    std::string want;
  };
  for (const auto& [command, want] : {
           Case{{.program = "/nonexistent/prog"},
                "failed to start /nonexistent/prog: No such file or directory"},
           Case{{.program = "quillory-no-such-program"},
                "failed to start quillory-no-such-program: cannot find binary path"},
           Case{{.program = "sh", .env = {{}}},
                "failed to start sh: no path to search and provided name is not an absolute path"},
           Case{{.program = data.string()}, "failed to start " + data.string() + ": Permission denied"},
           Case{{.program = "/bin/sh", .cwd = "/nonexistent"},
                "failed to start /bin/sh: cannot enter working directory /nonexistent: No such file or "
                "directory"},
           Case{{.program = "/nowhere/a\nb\x1b[2J", .cwd = "/nowhere/c\rd"},
                R"(failed to start /nowhere/a\nb\u{1b}[2J: )"
                R"(cannot enter working directory /nowhere/c\rd: No such file or directory)"},
           Case{{.program = "/bin/sh", .cwd = file},
                "failed to start /bin/sh: cannot enter working directory " + file.string() +
                    ": Not a directory"},
           Case{{.program = "/bin/sh", .env = {{{"A=B", "1"}}}},
                "failed to start /bin/sh: invalid environment variable name \"A=B\""},
           Case{{.program = "/bin/sh", .args = {std::string("a\0b", 3)}},
                "failed to start /bin/sh: an argument contains a NUL byte"},
           Case{{.program = ""}, "failed to start a program with an empty name"},
       }) {
    auto child = Child::spawn(command);
    ASSERT_FALSE(child) << command.program;
    EXPECT_EQ(child.error().text, want);
  }
}

TEST(Run, FeedsInputToStdinWhileReadingOutput) {
  // The large input is well past the pipe buffers in both directions, so it only comes back whole when
  // writing and reading go on at the same time.
  std::string large(1 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  for (const std::string& input : {std::string("hello\nworld"), large}) {
    auto result = run(Command{.program = "cat"}, 10s, input);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->out.size(), input.size());
    EXPECT_TRUE(result->out == input);
    EXPECT_EQ(result->status, 0);
  }
}

TEST(Run, ChildThatStopsReadingStdinIsKilledAtTheDeadline) {
  // The second child frees a little room in the pipe, so a write that waited for room for all of its
  // chunk would block.
  for (const std::string script : {"sleep 10", "head -c 10000 >/dev/null; sleep 10"}) {
    auto start = Clock::now();
    auto result = run(sh(script), 300ms, std::string(300 * 1024, 'x'));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_TRUE(result->timed_out) << script;
    EXPECT_EQ(result->status, 128 + SIGKILL) << script;
    EXPECT_LT(Clock::now() - start, kDidNotHang) << script;
  }
}

TEST(Run, DeadlineKillsWhatTheChildStarted) {
  struct Case {
    std::string script;
    int want_status;
  };
  for (const auto& [script, want_status] : {
           // The child itself is still running at the deadline.
           Case{"sleep 30 & echo $! > pid; wait", 128 + SIGKILL},
           // The child has exited, but what it left behind holds the output pipes open.
           Case{"sleep 30 & echo $! > pid", 0},
       }) {
    ScratchDir dir;
    Command command = sh(script);
    command.cwd = dir.path();
    auto start = Clock::now();
    auto result = run(command, 300ms);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_LT(Clock::now() - start, kDidNotHang);
    EXPECT_TRUE(result->timed_out) << script;
    EXPECT_EQ(result->status, want_status) << script;
    pid_t grandchild = std::atoi(test_support::read_file(dir.path() / "pid").c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone_soon(grandchild)) << script;
  }
}

TEST(Run, KeepsAtMostMaxOutputBytesAndDrainsTheRest) {
  auto result = run(sh("head -c 200000 /dev/zero; echo done >&2"), 5s, {}, 1000);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->out, std::string(1000, '\0'));
  EXPECT_EQ(result->err, "done\n");
  EXPECT_EQ(result->status, 0);
  EXPECT_FALSE(result->timed_out);
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // spawn leaves SIGPIPE ignored here; a blocked signal is the other thing a child would inherit.
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  for (const auto& [signal, name] : {std::pair{SIGPIPE, "PIPE"}, std::pair{SIGTERM, "TERM"}}) {
    auto result = run(sh(fmt::format("kill -{} $$; exit 0", name)), 5s);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 128 + signal) << name;
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // And the ignore stays with us: a write to a pipe nobody reads fails instead of killing the test.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  ssize_t written = ::write(ends[1], "x", 1);
  int error = errno;
  EXPECT_EQ(written, -1);
  EXPECT_EQ(error, EPIPE);
  ::close(ends[1]);
}

// A process started as a shell's background job has SIGINT ignored, and ours blocks the stop signals for
// its watcher: the child starts from the defaults all the same.
TEST(Spawn, ChildNeitherInheritsIgnoredNorBlockedSignals) {
  struct sigaction ignore {
  }, saved_int{}, saved_hup{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &saved_int), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved_hup), 0);
  sigset_t block, saved_mask;
  sigemptyset(&block);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&block, signal);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved_mask), 0);
  auto result =
      run({.program = "/bin/sh", .args = {"-c", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status"}}, 5s);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGINT, &saved_int, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);
  ASSERT_TRUE(result) << result.error().text;
  // The C library's own real-time signals (32 and 33) may stay ignored; the standard ones may not.
  std::istringstream lines(result->out);
  std::string name, mask;
  std::vector<std::string> seen;
  while (lines >> name >> mask) {
    seen.push_back(name);
    EXPECT_EQ(std::stoull(mask, nullptr, 16) & 0x7fffffffULL, 0u) << name << " " << mask;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"SigBlk:", "SigIgn:"})) << result->out;
}

// The watcher in a process of its own (fork), where the stop signals may end it: what each kind of
// disposition does with a signal that arrives while every thread blocks it.
TEST(StopSignals, ActAsHandlerOrDispositionSays) {
  struct Case {
    std::string name;
    std::function<void()> arrange;  // in the child, after take_stop_signals
    int signal;
    bool killed;  // by the signal; else it ends normally, having seen the signal in `seen` when `called`
    bool called;
  };
  static std::atomic<int> seen{0};
  const std::vector<Case> cases{
      {"default ends the process as the signal does", [] {}, SIGTERM, true, false},
      {"ignored is dropped", [] { ::signal(SIGINT, SIG_IGN); }, SIGINT, false, false},
      {"a toolkit's handler is called",
       [] {
         ::signal(
             SIGHUP, +[](int signal) { seen.store(signal); });
       },
       SIGHUP, false, true},
      {"our handler comes first, whatever the disposition",
       [] {
         ::signal(SIGTERM, SIG_IGN);
         on_stop_signal([](int signal) { seen.store(signal); });
       },
       SIGTERM, false, true},
  };
  for (const auto& c : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      take_stop_signals();
      c.arrange();
      seen.store(0);
      ::kill(::getpid(), c.signal);
      // Every thread blocks it: only the watcher can have acted on it.
      const auto limit = Clock::now() + (c.called ? 20s : 1s);
      while (seen.load() == 0 && Clock::now() < limit) std::this_thread::sleep_for(10ms);
      ::_exit(seen.load() == (c.called ? c.signal : 0) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.killed)
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name << " status " << status;
    else
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " status " << status;
  }
}

TEST(Spawn, DescriptorsWithoutCloseOnExecDoNotLeakIntoTheChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  auto result = run(sh(fmt::format("test -e /proc/self/fd/{} && echo leaked || echo clean", fd)), 5s);
  ::close(fd);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->out, "clean\n");
}

TEST(Spawn, PassesDescriptorsAtTheNumbersAskedAndNothingElse) {
  ScratchDir dir;
  // Without close-on-exec and below the numbers passed: it must still not reach the child.
  const int stray = ::open("/dev/null", O_RDONLY);
  auto open_text = [&](const std::string& name) {
    dir.write(name, name + "-content", 0600);
    return ::open((dir.path() / name).c_str(), O_RDONLY | O_CLOEXEC);
  };
  const int a = open_text("a"), b = open_text("b"), c = open_text("c");
  ASSERT_TRUE(stray >= 0 && a > stray && b > a && c > b);
  // Two that trade numbers, and one that keeps its own.
  Command command = sh(fmt::format(
      "cat <&{0}; echo; cat <&{1}; echo; cat <&{2}; echo; test -e /proc/self/fd/{3} && echo stray", b, a, c,
      stray));
  command.pass = {{a, b}, {b, a}, {c, c}};
  auto result = run(command, 5s);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->out, "a-content\nb-content\nc-content\n");
  // Ours are untouched: still open, at their own numbers, still closed on exec.
  for (int fd : {a, b, c}) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
  char first = 0;
  EXPECT_EQ(::pread(a, &first, 1, 0), 1);
  EXPECT_EQ(first, 'a');
  for (int fd : {stray, a, b, c}) ::close(fd);

  struct Case {
    PassedFd pass;
    const char* want;
  };
  for (const auto& [pass, want] : {Case{{-1, 10}, "descriptor -1"}, Case{{0, 2}, "number 2"},
                                   Case{{0, 10}, "two descriptors as number 10"}}) {
    Command bad = sh("true");
    bad.pass = {pass, {0, 10}};
    auto spawned = Child::spawn(bad);
    ASSERT_FALSE(spawned) << want;
    EXPECT_THAT(spawned.error().text, ::testing::HasSubstr(want));
  }
}

TEST(Spawn, NewSessionMakesTheChildLeadItsSessionAndGroup) {
  for (bool new_session : {true, false}) {
    Command command{.program = "sleep", .args = {"10"}, .new_session = new_session};
    auto child = Child::spawn(command);
    ASSERT_TRUE(child) << child.error().text;
    pid_t pid = child->pid();
    if (new_session) {
      EXPECT_EQ(::getpgid(pid), pid);
      EXPECT_EQ(::getsid(pid), pid);
    } else {
      EXPECT_EQ(::getpgid(pid), ::getpgrp());
      EXPECT_EQ(::getsid(pid), ::getsid(0));
    }
  }
}

TEST(Spawn, DestructorKillsTheGroupAndReaps) {
  pid_t leader = -1, grandchild = -1;
  {
    auto child = Child::spawn(sh("sleep 30 & echo $!; wait"));
    ASSERT_TRUE(child) << child.error().text;
    leader = child->pid();
    std::string line;
    char c;
    while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    grandchild = std::atoi(line.c_str());
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(alive(grandchild));
  }
  errno = 0;
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);  // already reaped: no zombie left
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(gone_soon(grandchild));
}

TEST(Spawn, WaitsWithDeadlinesAndKillsOnRequest) {
  auto child = Child::spawn(sh("sleep 30"));
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(child->try_wait(), std::nullopt);
  EXPECT_EQ(child->wait_for(50ms), std::nullopt);

  // A wait blocked in one thread ends when another thread kills the child.
  std::optional<int> waited;
  std::thread waiter([&] { waited = child->wait(); });
  std::this_thread::sleep_for(50ms);
  child->kill_group(SIGTERM);
  waiter.join();
  EXPECT_EQ(waited, 128 + SIGTERM);

  // The status stays available, and signalling a reaped child is a no-op.
  EXPECT_EQ(child->try_wait(), 128 + SIGTERM);
  EXPECT_EQ(child->wait_for(0ms), 128 + SIGTERM);
  child->kill_group(SIGKILL);
  EXPECT_EQ(child->wait(), 128 + SIGTERM);
}

TEST(Spawn, PipesCanBeClosedAndHandedOver) {
  Command command{.program = "cat", .in = Stdio::Pipe};
  auto child = Child::spawn(command);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_GE(child->stdin_fd(), 0);
  ASSERT_EQ(::write(child->stdin_fd(), "ping", 4), 4);
  child->close_stdin();  // cat sees end of file and exits
  EXPECT_EQ(child->stdin_fd(), -1);

  int out = child->take_stdout();
  ASSERT_GE(out, 0);
  EXPECT_EQ(child->stdout_fd(), -1);
  EXPECT_EQ(child->take_stdout(), -1);
  std::string got;
  char buffer[16];
  for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  ::close(out);
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(child->wait_for(5s), 0);

  Command unpiped{.program = "true", .out = Stdio::Null, .err = Stdio::Inherit};
  auto quiet = Child::spawn(unpiped);
  ASSERT_TRUE(quiet) << quiet.error().text;
  EXPECT_EQ(quiet->stdin_fd(), -1);
  EXPECT_EQ(quiet->stdout_fd(), -1);
  EXPECT_EQ(quiet->stderr_fd(), -1);
  EXPECT_EQ(quiet->wait(), 0);
}

TEST(Spawn, MoveAssignmentReleasesTheChildItReplaces) {
  auto first = Child::spawn(sh("sleep 30"));
  auto second = Child::spawn(sh("exit 7"));
  ASSERT_TRUE(first && second);
  pid_t replaced = first->pid();
  *first = std::move(*second);
  errno = 0;
  EXPECT_EQ(::waitpid(replaced, nullptr, WNOHANG), -1);  // killed and reaped by the assignment
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(first->wait_for(5s), 7);
  EXPECT_EQ(second->pid(), -1);
}

}  // namespace
}  // namespace quillory::process
