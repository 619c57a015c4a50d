/*
 * Checks, with real child processes and real flocks, how the lock records and the IPC token of a
 * state directory are claimed, read, taken over and given up. A record file and the flock on it
 * are set up separately here: write_all puts down any text without a lock, and a Sleeper holds a
 * lock whatever the text says, so a test can make the two disagree. in_child runs a rival claim in
 * a fork and brings its answer back through a pipe. StateDir gives the tests a fresh directory
 * path and gives up a daemon claim left at the end, because a claim belongs to the whole test
 * process and not to one test.
 */
#include "state/daemon.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "base/test_support.h"

namespace quillory::daemon {
namespace {

namespace fs = std::filesystem;

using test_support::mode_of;
using test_support::read_file;

// Rewrites the file in place, so an existing file keeps its inode, its mode and any flock another
// process has on it. Tests rely on this to change a record under a living holder.
void write_all(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Returns at end of file, which on a pipe comes once every copy of the write end is closed: the
// caller must close its own copy first or this waits forever.
std::string read_fd_to_end(int fd) {
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Runs `body` in a forked child and returns what it answered. The child leaves through _exit so that
// nothing of the test program (its locks' release, gtest) runs twice.
std::string in_child(const std::function<std::string()>& body) {
  // The pipe is made before the fork so that both sides have it. A claim the child makes ends with
  // the child, since its descriptors close on exit, but the record it wrote stays on disk as a
  // stale one.
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string answer = body();
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Read before the wait: a child with an answer larger than the pipe's buffer would block in its
  // write and never exit if the parent waited first.
  std::string answer = read_fd_to_end(pipe_fds[0]);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return answer;
}

// Success and failure become one string, so that a failed comparison prints the error's text.
std::string outcome(const std::expected<void, DaemonError>& result) {
  return result ? "ok" : result.error().text();
}

// A process id that belonged to a process that has exited.
std::uint32_t dead_pid() {
  // The wait is what frees the id: until it is reaped, an exited child is a zombie and its id
  // still names a process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

// A live process that does nothing until it is killed; given a file, it holds its flock first, as the
// owner of a record does.
class Sleeper {
 public:
  // Returns after the child has reported through the pipe, so the flock is already held when the
  // next statement of the test runs. The file must exist beforehand, because it is opened without
  // being created.
  explicit Sleeper(const fs::path& held = {}) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Opened after the fork, so the lock belongs to a description the child alone has, and ends
      // when the child is killed.
      const int fd = held.empty() ? -1 : ::open(held.c_str(), O_RDONLY);
      if (held.empty() || (fd >= 0 && ::flock(fd, LOCK_EX) == 0)) (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "no hold on " << held;
    ::close(ready[0]);
  }
  // Once the wait returns the child's descriptors are closed and its flock is gone, so leaving the
  // scope of a Sleeper is how a test ends an owner.
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
};

// The start time is fixed, so the same pid and address give the same bytes and a file can be
// compared with a second call's result.
std::string record(std::uint32_t pid, std::string_view addr) {
  return to_text(LockInfo{pid, std::string(addr), "2024-05-01T10:00:00+00:00"});
}

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named but not created: a test may begin without one, and those that write
    // files by hand create it first.
    dir_ = tmp_.path() / "home";
    env_.set("QUILLORY_DESKTOP_HOME", dir_.string());
  }
  // The result is dropped because a test may well end with another owner's record, an unreadable
  // one or none.
  void TearDown() override { (void)release_if_owner(dir_); }
  std::vector<std::string> names_in_dir() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before the environment overrides, so it is destroyed after them and the variable
  // never outlives the directory it points into.
  test_support::TempDir tmp_{"quillory-daemon"};
  test_support::EnvOverrides env_;
  fs::path dir_;
};

// Whether another host may be running turns of the state directory: a record whose flock another process
// holds, whatever its pid names. A host in another PID namespace (a container sharing the home) writes an
// id that names nothing here, or this very process; an ended owner's id may have gone to a newcomer.
TEST_F(StateDir, AnotherHostRunningIsAnotherHolderOfEitherLock) {
  fs::create_directories(dir_);
  Sleeper newcomer;
  struct Case {
    std::string what, daemon, worker;
    std::string held;  // the file another process holds, if any
    bool running;
  };
  // The pids are chosen to mislead: living ones stand in records nobody holds, and dead ones or
  // this process's own in records that are held. The expected answer follows the `held` column
  // alone.
  for (const auto& c : {
           Case{"no lock", "", "", "", false},
           Case{"this process's pids", record(own_pid(), "127.0.0.1:1"), record(own_pid(), "worker"), "",
                false},
           Case{"ended owners", record(dead_pid(), "127.0.0.1:1"), record(dead_pid(), "worker"), "", false},
           Case{"a newcomer with an ended owner's pid", record(newcomer.pid(), "127.0.0.1:1"), "", "", false},
           Case{"a torn record", "{\"pid\"", "", "", false},
           Case{"a live service", record(dead_pid(), "127.0.0.1:1"), "", "daemon.lock", true},
           Case{"a live worker", "", record(dead_pid(), "worker"), "worker.lock", true},
           Case{"an owner whose pid is this one's elsewhere", "", record(own_pid(), "worker"), "worker.lock",
                true},
           Case{"a record being taken over", "{\"pid\"", "", "daemon.lock", true},
       }) {
    for (const auto& [file, text] :
         {std::pair{"daemon.lock", c.daemon}, std::pair{"worker.lock", c.worker}}) {
      // Removing the file first gives each case a new inode, so nothing carries over from the case
      // before.
      std::error_code ec;
      fs::remove(dir_ / file, ec);
      if (!text.empty()) write_all(dir_ / file, text);
    }
    // Started after the files are written, since a Sleeper locks an existing file, and destroyed
    // at the end of the iteration, which frees the lock before the next case.
    std::optional<Sleeper> owner;
    if (!c.held.empty()) owner.emplace(dir_ / c.held);
    EXPECT_EQ(another_host_running(dir_), c.running) << c.what;
    // is_running looks at daemon.lock alone and needs a readable record as well as a holder. The
    // text from `record` starts with a brace and a newline, while the torn one starts with a brace
    // and a quote: a held torn record therefore means another host may run, yet is_running is
    // false.
    EXPECT_EQ(is_running(dir_), c.held == "daemon.lock" && c.daemon.starts_with("{\n")) << c.what;
  }
}

// This process's own claims are no other host, and nothing a host never publishes (a link, a FIFO that
// would block a reader) is one.
TEST_F(StateDir, OwnClaimsAndPlantedFilesAreNoOtherHost) {
  ASSERT_EQ(outcome(acquire(dir_, "127.0.0.1:1")), "ok");
  ASSERT_EQ(outcome(acquire_worker(dir_, "worker")), "ok");
  EXPECT_FALSE(another_host_running(dir_));
  EXPECT_TRUE(is_running(dir_));
  // This gives up daemon.lock only, so the worker's file is removed by hand to free its name for
  // the link below.
  ASSERT_EQ(outcome(release_if_owner(dir_)), "ok");
  fs::remove(dir_ / "worker.lock");

  // Opening a FIFO for reading normally waits for a writer, and there is none, so a look that
  // opened it in the plain way would hang the test here.
  ASSERT_EQ(::mkfifo((dir_ / "daemon.lock").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "elsewhere", dir_ / "worker.lock");
  EXPECT_FALSE(another_host_running(dir_));
  EXPECT_FALSE(is_running(dir_));
}

TEST(LockInfoRecord, WrittenPrettyInKeyOrderAndReadLeniently) {
  EXPECT_EQ(to_text(LockInfo{42, "127.0.0.1:17321", "2024-05-01T10:00:00.5+00:00"}),
            "{\n  \"pid\": 42,\n  \"addr\": \"127.0.0.1:17321\",\n  \"started_at\": "
            "\"2024-05-01T10:00:00.5+00:00\"\n}\n");

  // Keys may come in any order and an unknown one is skipped, whatever its type.
  auto read = json::decode<LockInfo>(R"({"started_at":"t","extra":[1],"addr":"worker","pid":7})");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, (LockInfo{7, "worker", "t"}));
}

TEST(LockInfoRecord, RefusesRecordsThatNameNoOwner) {
  struct Case {
    std::string_view text, want;
  };
  // The pid is checked as u64 first and then narrowed to u32: 4294967296 is one more than a u32
  // can hold, so it passes the first check and fails the second, while -1 already fails the first.
  for (auto [text, want] : {
           Case{R"({"pid":1,"addr":"a"})", "missing field `started_at`"},
           Case{R"({"pid":"1","addr":"a","started_at":"t"})", "invalid type: string \"1\", expected u64"},
           Case{R"({"pid":4294967296,"addr":"a","started_at":"t"})",
                "invalid value: integer `4294967296`, expected u32"},
           Case{R"({"pid":-1,"addr":"a","started_at":"t"})", "invalid value: integer `-1`, expected u64"},
       }) {
    auto got = json::decode<LockInfo>(text);
    ASSERT_FALSE(got) << text;
    EXPECT_THAT(got.error().text, ::testing::StartsWith(std::string(want))) << text;
  }
}

TEST_F(StateDir, ClaimPublishesThisProcessRecordPrivately) {
  ASSERT_EQ(outcome(acquire(dir_, "127.0.0.1:4000")), "ok");
  const fs::path lock = dir_ / "daemon.lock";
  auto info = read_lock_path(lock);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->pid, own_pid());
  EXPECT_EQ(info->addr, "127.0.0.1:4000");
  EXPECT_TRUE(info->started_at.ends_with("+00:00")) << info->started_at;
  EXPECT_TRUE(datetime::parse_rfc3339(info->started_at)) << info->started_at;
  // Printing the parsed record again gives the file's exact bytes, so the file holds nothing
  // beyond the three fields.
  EXPECT_EQ(read_file(lock), to_text(*info));
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"daemon.lock"});  // no temp file left behind

  EXPECT_TRUE(is_running(dir_));
  EXPECT_EQ(running_addr(dir_), "127.0.0.1:4000");
}

TEST_F(StateDir, SecondHolderIsRefusedUntilTheFirstReleases) {
  ASSERT_EQ(outcome(acquire(dir_, "127.0.0.1:4000")), "ok");
  ASSERT_EQ(outcome(acquire_worker(dir_, "worker")), "ok");
  // Run in a fork, which inherits copies of this process's descriptors and with them its open lock
  // descriptions. It must be refused all the same: a claim does not pass to a child.
  auto claim_both = [&] {
    return outcome(acquire(dir_, "127.0.0.1:5000")) + " / " + outcome(acquire_worker(dir_, "worker"));
  };
  EXPECT_EQ(in_child(claim_both),
            fmt::format("daemon already running (pid {} on 127.0.0.1:4000) / worker already "
                        "running (pid {} on worker)",
                        ::getpid(), ::getpid()));

  ASSERT_EQ(outcome(release_if_owner(dir_)), "ok");
  EXPECT_FALSE(fs::exists(dir_ / "daemon.lock"));
  auto worker_lock = read_file(dir_ / "worker.lock");  // the two files are independent
  // The child's claim ends as it exits, but its record stays. TearDown leaves that record alone
  // because it names another pid.
  EXPECT_EQ(in_child([&] { return outcome(acquire(dir_, "127.0.0.1:5000")); }), "ok");
  EXPECT_EQ(read_file(dir_ / "worker.lock"), worker_lock);
}

TEST_F(StateDir, ClaimingAgainFromTheOwnerLeavesTheRecordAsItIs) {
  fs::create_directories(dir_);
  const std::string mine = record(own_pid(), "127.0.0.1:1");
  write_all(dir_ / "daemon.lock", mine);
  ASSERT_EQ(outcome(acquire(dir_, "127.0.0.1:2")), "ok");
  EXPECT_EQ(read_file(dir_ / "daemon.lock"), mine);
  ASSERT_EQ(outcome(acquire(dir_, "127.0.0.1:3")), "ok");
  EXPECT_EQ(read_file(dir_ / "daemon.lock"), mine);
  // ...and the claim it now holds keeps others out.
  EXPECT_EQ(in_child([&] { return outcome(acquire(dir_, "x")); }),
            fmt::format("daemon already running (pid {} on 127.0.0.1:1)", ::getpid()));
}

// Pids come round again (a restarted container gives its daemon the same one), so a stale record may name
// this very process while another claimant holds the file to replace it: that record is not ours.
TEST_F(StateDir, RecordNamingThisPidIsNotOursWhileAnotherProcessHoldsTheFile) {
  fs::create_directories(dir_);
  const fs::path lock = dir_ / "daemon.lock";
  const std::string stale = record(own_pid(), "127.0.0.1:1");
  write_all(lock, stale);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    // Opened in the child, so the lock is on a description this process does not share and the
    // claim below really meets a foreign holder.
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  // The one pid on record is the claimant's own, so the refusal speaks of a race and names no
  // owner.
  EXPECT_EQ(outcome(acquire(dir_, "127.0.0.1:2")), "daemon already running (lock race)");
  EXPECT_EQ(read_file(lock), stale);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(outcome(acquire(dir_, "127.0.0.1:2")), "ok");
  EXPECT_EQ(in_child([&] { return outcome(acquire(dir_, "x")); }),
            fmt::format("daemon already running (pid {} on 127.0.0.1:1)", ::getpid()));
}

TEST_F(StateDir, StaleRecordsAreTakenOver) {
  struct Case {
    std::string name, content;
  };
  // Two of the pids are special to kill(): 0 means the caller's process group, and 4294967295
  // turned into a pid_t is -1, which means every process that may be signalled. Neither may be
  // taken for a living owner.
  const std::vector<Case> cases = {
      {"pid 0", record(0, "old")},
      {"exited process", record(dead_pid(), "old")},
      {"pid beyond pid_t", record(4294967295u, "old")},
      {"not JSON", "{\"pid\": 12"},
      {"empty", ""},
      {"missing started_at", R"({"pid": 1, "addr": "old"})"},
      {"not UTF-8", "\xff\xfe"},
  };
  fs::create_directories(dir_);
  for (const auto& c : cases) {
    write_all(dir_ / "daemon.lock", c.content);
    EXPECT_FALSE(is_running(dir_)) << c.name;
    ASSERT_EQ(outcome(acquire(dir_, "127.0.0.1:9")), "ok") << c.name;
    auto info = read_lock_path(dir_ / "daemon.lock");
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->pid, own_pid()) << c.name;
    EXPECT_EQ(info->addr, "127.0.0.1:9") << c.name;
    // write_all creates the file with whatever mode the umask leaves, so 0600 here is the claim's
    // doing.
    EXPECT_EQ(mode_of(dir_ / "daemon.lock"), 0600u) << c.name;
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"daemon.lock"}) << c.name;
    // Without this the next case would write its stale text into a file this process still holds,
    // and would test the owner's path instead of a takeover.
    ASSERT_EQ(outcome(release_if_owner(dir_)), "ok") << c.name;
  }
}

// The claim goes by the lock too: a held record is respected whatever its pid names (an owner in another
// PID namespace is refused once its record has stayed for a takeover's while), and one nobody holds is
// taken over although its pid names a live newcomer.
TEST_F(StateDir, RecordOfAnotherLiveOwnerIsRespected) {
  fs::create_directories(dir_);
  const fs::path lock = dir_ / "worker.lock";
  {
    // A placeholder: the Sleeper needs a file to lock, and its pid is known only once it runs. The
    // real record is then written into the same inode, which keeps the lock.
    write_all(lock, record(0, "worker"));
    Sleeper other(lock);
    write_all(lock, record(other.pid(), "worker"));
    EXPECT_EQ(outcome(acquire_worker(dir_, "worker")),
              fmt::format("worker already running (pid {} on worker)", other.pid()));
    EXPECT_EQ(read_lock_path(lock)->pid, other.pid());
  }
  // This id names no process at all, as an id from another PID namespace may not, yet the claim is
  // refused while the flock is held.
  const std::uint32_t elsewhere = dead_pid();
  {
    write_all(lock, record(elsewhere, "worker"));
    Sleeper other(lock);
    EXPECT_EQ(outcome(acquire_worker(dir_, "worker")),
              fmt::format("worker already running (pid {} on worker)", elsewhere));
    EXPECT_EQ(read_lock_path(lock)->pid, elsewhere);
  }
  // Alive but holding nothing, so its pid in the record does not protect the record.
  Sleeper newcomer;
  write_all(lock, record(newcomer.pid(), "worker"));
  EXPECT_EQ(outcome(acquire_worker(dir_, "worker")), "ok");
  EXPECT_EQ(read_lock_path(lock)->pid, own_pid());
}

// Several processes claim at the same moment; however the creations, takeovers and reads interleave,
// exactly one may end up holding the lock and every other one must name it.
TEST_F(StateDir, OfManySimultaneousClaimantsExactlyOneWins) {
  constexpr int CLAIMANTS = 8;
  fs::create_directories(dir_);
  const std::vector<std::pair<std::string, std::string>> starts = {
      {"no file", ""}, {"stale record", record(dead_pid(), "old")}, {"torn record", "{\"pid\""}};
  // Nine rounds over three starting states, chosen by round % 3, so each state is raced three
  // times.
  for (int round = 0; round < 9; ++round) {
    const auto& [start_name, start_content] = starts[static_cast<std::size_t>(round) % starts.size()];
    fs::remove(dir_ / "daemon.lock");
    if (!start_content.empty()) write_all(dir_ / "daemon.lock", start_content);

    // Closing `go` starts all the claimants at once, `hold` keeps them alive after they answer,
    // and `results` carries the answers. The first two work by end of file, so each child must
    // close its inherited write ends or no reader would ever wake.
    int go[2], hold[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < CLAIMANTS; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        ::close(hold[1]);
        ::close(results[0]);
        char byte;
        (void)!::read(go[0], &byte, 1);  // end of file: everyone starts now
        auto claimed = acquire(dir_, "race");
        // One short line in one write: a pipe keeps writes of up to PIPE_BUF bytes whole, so the
        // answers of different children do not mix.
        std::string line = fmt::format("{} {}\n", ::getpid(), claimed ? "won" : claimed.error().text());
        (void)!::write(results[1], line.data(), line.size());
        (void)!::read(hold[0], &byte, 1);  // the winner keeps its claim until all have answered
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(hold[0]);
    ::close(results[1]);
    ::close(go[1]);

    std::map<std::string, std::string> answers;  // pid -> answer
    std::string buffer;
    // A read may return several lines or part of one. Whole lines are taken out of `buffer` and
    // the rest waits for the next read.
    while (answers.size() < CLAIMANTS) {
      char chunk[512];
      ssize_t n = ::read(results[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        auto space = line.find(' ');
        answers[line.substr(0, space)] = line.substr(space + 1);
      }
    }
    // Read while the children are still held back, so the winner is alive and its record is the
    // current one.
    auto info = read_lock_path(dir_ / "daemon.lock");
    ::close(hold[1]);
    ::close(results[0]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);

    // Checked first, because a claimant that died without answering would make the count of
    // winners below meaningless.
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(CLAIMANTS)) << start_name;
    std::vector<std::string> winners;
    for (const auto& [pid, answer] : answers)
      if (answer == "won") winners.push_back(pid);
    ASSERT_EQ(winners.size(), 1u) << start_name << " round " << round;
    ASSERT_TRUE(info) << start_name;
    EXPECT_EQ(std::to_string(info->pid), winners[0]) << start_name;
    for (const auto& [pid, answer] : answers) {
      if (pid == winners[0]) continue;
      // Even a loser that met a half-made or stale record on its way must end up naming the final
      // winner, not the old owner.
      EXPECT_EQ(answer, fmt::format("daemon already running (pid {} on race)", winners[0])) << start_name;
    }
  }
}

// Release compares the record with this process: a missing file is fine, another's record is left
// without an error, and one that cannot be read is an error and stays, since its owner cannot be
// told.
TEST_F(StateDir, ReleaseOnlyDeletesOwnRecords) {
  EXPECT_EQ(outcome(release_if_owner(dir_)), "ok");  // no directory, no file

  fs::create_directories(dir_);
  const std::string theirs = record(dead_pid(), "127.0.0.1:1");
  write_all(dir_ / "daemon.lock", theirs);
  EXPECT_EQ(outcome(release_if_owner(dir_)), "ok");
  EXPECT_EQ(read_file(dir_ / "daemon.lock"), theirs);

  write_all(dir_ / "daemon.lock", "garbage");
  auto corrupt = release_if_owner(dir_);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, DaemonError::Kind::Message);
  EXPECT_TRUE(fs::exists(dir_ / "daemon.lock"));

  fs::remove(dir_ / "daemon.lock");
  ASSERT_EQ(outcome(acquire(dir_, "a")), "ok");
  EXPECT_EQ(outcome(release_if_owner(dir_)), "ok");
  EXPECT_FALSE(fs::exists(dir_ / "daemon.lock"));
}

TEST_F(StateDir, LivenessAddressAndWaiting) {
  using std::chrono::milliseconds;
  EXPECT_FALSE(is_running(dir_));
  // With no record the default address is returned, so an address from running_addr does not mean
  // that something listens there.
  EXPECT_EQ(running_addr(dir_), "127.0.0.1:17321");
  EXPECT_TRUE(wait_until_stopped(dir_, milliseconds(0)));

  fs::create_directories(dir_);
  write_all(dir_ / "daemon.lock", record(dead_pid(), "127.0.0.1:7"));
  EXPECT_FALSE(is_running(dir_));
  // The address is taken from the record even though its owner is dead; is_running is the call
  // that tells whether anyone holds it.
  EXPECT_EQ(running_addr(dir_), "127.0.0.1:7");
  EXPECT_TRUE(wait_until_stopped(dir_, milliseconds(5000)));

  Sleeper other(dir_ / "daemon.lock");
  write_all(dir_ / "daemon.lock", record(other.pid(), "127.0.0.1:8"));
  EXPECT_TRUE(is_running(dir_));
  EXPECT_FALSE(wait_until_stopped(dir_, milliseconds(120)));
}

TEST_F(StateDir, GuardsReleaseWhenDroppedAndOnlyOnce) {
  {
    auto guard = LockGuard::acquire(dir_, "127.0.0.1:1");
    ASSERT_TRUE(guard) << guard.error().text();
    EXPECT_TRUE(guard->armed());
    // Despite the variable's name this succeeds, because a claim by the process that already owns
    // the record is granted.
    auto refused = LockGuard::acquire(dir_, "x");  // same process: already ours
    EXPECT_TRUE(refused);
    // The move hands over the duty to release: the source is disarmed, so the file must survive
    // the move and go only at the end of the block.
    LockGuard moved = std::move(*guard);
    EXPECT_FALSE(guard->armed());
    EXPECT_TRUE(fs::exists(dir_ / "daemon.lock"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "daemon.lock"));

  auto worker = WorkerGuard::acquire(dir_, "worker");
  ASSERT_TRUE(worker) << worker.error().text();
  EXPECT_EQ(read_lock_path(dir_ / "worker.lock")->addr, "worker");
  EXPECT_EQ(in_child([&] { return outcome(acquire_worker(dir_, "worker")); }),
            fmt::format("worker already running (pid {} on worker)", ::getpid()));
  worker->release_now();
  EXPECT_FALSE(worker->armed());
  EXPECT_FALSE(fs::exists(dir_ / "worker.lock"));
  // A later claimant's record is not touched by the spent guard.
  EXPECT_EQ(in_child([&] { return outcome(acquire_worker(dir_, "worker")); }), "ok");
  // The record of a child that has exited. The second release_now must do nothing, because this
  // guard gave up its claim above.
  const std::string left = read_file(dir_ / "worker.lock");
  worker->release_now();
  EXPECT_EQ(read_file(dir_ / "worker.lock"), left);
}

TEST_F(StateDir, IpcTokenIsMadeOncePrivatelyAndReused) {
  // Reading never makes a token: with no file, and here no directory either, the result is an
  // empty string and not an error.
  auto empty = config::read_ipc_token();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, "");

  auto token = config::ensure_ipc_token();
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_THAT(*token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(read_file(dir_ / "ipc_token"), *token + "\n");
  EXPECT_EQ(mode_of(dir_ / "ipc_token"), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"ipc_token"});
  // A failed call would give an empty string, which cannot equal the 64 digits matched above, so
  // value_or hides no error.
  EXPECT_EQ(config::ensure_ipc_token().value_or(""), *token);
  EXPECT_EQ(config::read_ipc_token().value_or(""), *token);
  EXPECT_NE(config::ensure_ipc_token().value_or(""), "");
}

TEST_F(StateDir, IpcTokenFileContents) {
  struct Case {
    std::string name, content;
    unsigned mode;
    std::string want;  // empty: a new token is made
  };
  // The limit is 16 characters after trimming: 15 lead to a new token, and 16 among blank lines
  // are kept.
  const std::vector<Case> cases = {
      {"15 characters", "abcdefghijklmno\n", 0600, ""},
      {"16 characters in blank lines", "\n\n  abcdefghijklmnop \n\n", 0600, "abcdefghijklmnop"},
      {"open to others", "0123456789abcdef0123\n", 0644, "0123456789abcdef0123"},
      {"not UTF-8", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 0600, ""},
  };
  fs::create_directories(dir_);
  for (const auto& c : cases) {
    write_all(dir_ / "ipc_token", c.content);
    // Set explicitly, since an in-place write keeps the mode the previous case left and a new
    // file's mode depends on the umask.
    fs::permissions(dir_ / "ipc_token", static_cast<fs::perms>(c.mode));
    auto token = config::ensure_ipc_token();
    ASSERT_TRUE(token) << c.name << ": " << token.error().text();
    if (c.want.empty()) {
      EXPECT_THAT(*token, ::testing::MatchesRegex("[0-9a-f]{64}")) << c.name;
      EXPECT_EQ(read_file(dir_ / "ipc_token"), *token + "\n") << c.name;
    } else {
      EXPECT_EQ(*token, c.want) << c.name;
      // A token that is kept leaves the file's bytes as they were, blank lines included; only the
      // mode is tightened, for example from 0644 to 0600.
      EXPECT_EQ(read_file(dir_ / "ipc_token"), c.content) << c.name;
    }
    EXPECT_EQ(mode_of(dir_ / "ipc_token"), 0600u) << c.name;
  }
  write_all(dir_ / "ipc_token", "  short \n");
  EXPECT_EQ(config::read_ipc_token().value_or("?"), "short");  // reading alone does not judge the token
}

TEST_F(StateDir, ProcessesMakingTheFirstTokenAtOnceAgreeOnIt) {
  constexpr int PROCESSES = 6;
  int go[2], results[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < PROCESSES; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(results[0]);
      char byte;
      (void)!::read(go[0], &byte, 1);
      auto token = config::ensure_ipc_token();
      std::string line = (token ? *token : token.error().text()) + "\n";
      (void)!::write(results[1], line.data(), line.size());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(results[1]);
  ::close(go[1]);
  // Ends when the last child has exited, so all the answers are in. No second pipe holds the
  // children back here, because the token file, unlike a claim, does not depend on its maker being
  // alive.
  std::string all = read_fd_to_end(results[0]);
  ::close(results[0]);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);

  const std::string in_file = read_file(dir_ / "ipc_token");
  std::istringstream lines(all);
  int count = 0;
  // An error text would fail the comparison, and the count catches a process that gave no answer.
  // Comparing with the file also rules out a token that was returned and then overwritten.
  for (std::string line; std::getline(lines, line); ++count) EXPECT_EQ(line + "\n", in_file);
  EXPECT_EQ(count, PROCESSES);
}

// The local service binds port 0 and then records the port it got, so `stop` can reach it.
TEST_F(StateDir, OwnerRepublishesItsBoundAddressAndKeepsTheClaim) {
  EXPECT_FALSE(held_by_this_process(dir_));
  EXPECT_EQ(outcome(republish_addr(dir_, "127.0.0.1:9")), "daemon lock not held by this process");

  ASSERT_EQ(outcome(acquire(dir_, "127.0.0.1:0")), "ok");
  auto before = read_lock_path(dir_ / "daemon.lock");
  ASSERT_TRUE(before);
  EXPECT_TRUE(held_by_this_process(dir_));
  ASSERT_EQ(outcome(republish_addr(dir_, "127.0.0.1:41234")), "ok");
  auto after = read_lock_path(dir_ / "daemon.lock");
  ASSERT_TRUE(after);
  // Only the address changes: the pid and the original start time are carried over from the record
  // that was there.
  EXPECT_EQ(*after, (LockInfo{before->pid, "127.0.0.1:41234", before->started_at}));
  EXPECT_EQ(mode_of(dir_ / "daemon.lock"), 0600u);
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"daemon.lock"});
  EXPECT_TRUE(held_by_this_process(dir_));
  EXPECT_EQ(running_addr(dir_), "127.0.0.1:41234");
  // The new record is as firmly held as the old one.
  EXPECT_EQ(in_child([&] { return outcome(acquire(dir_, "x")); }),
            fmt::format("daemon already running (pid {} on 127.0.0.1:41234)", ::getpid()));
  // The fork has copies of the held descriptors and the record is locked, but the answer is about
  // the asking process, and the claim is its parent's.
  EXPECT_EQ(in_child([&] { return std::string(held_by_this_process(dir_) ? "held" : "not held"); }),
            "not held");

  ASSERT_EQ(outcome(release_if_owner(dir_)), "ok");
  EXPECT_FALSE(held_by_this_process(dir_));
}

// A record left by an earlier process that happened to have our pid is not a claim of ours.
TEST_F(StateDir, RecordNamingThisPidWithoutItsLockIsNotHeld) {
  fs::create_directories(dir_);
  // The same starting point from which acquire would adopt the record. republish_addr does not do
  // so: it needs a claim made before and leaves the file untouched without one.
  write_all(dir_ / "daemon.lock", record(own_pid(), "127.0.0.1:1"));
  EXPECT_FALSE(held_by_this_process(dir_));
  EXPECT_EQ(outcome(republish_addr(dir_, "127.0.0.1:2")), "daemon lock not held by this process");
  EXPECT_EQ(read_file(dir_ / "daemon.lock"), record(own_pid(), "127.0.0.1:1"));
}

}  // namespace
}  // namespace quillory::daemon
