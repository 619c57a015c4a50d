// Who a stop may signal when the record it read was planted: only a process that holds the record
// itself, through a descriptor of its own, and runs as the user whose folder and record it is. The pid a
// record names, and the pid /proc/locks names, are only where to look.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "state/daemon.h"

namespace quillory::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string record_text(pid_t pid) {
  return to_text(LockInfo{static_cast<std::uint32_t>(pid), "127.0.0.1:9", "2024-05-01T10:00:00+00:00"});
}

void write_in_place(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A child of this test that idles until killed. Its body runs between fork and pause, with plain calls
// only, and reports through `ready` whether it did what it was asked.
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const char answer = body() ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      ::close(ready[1]);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ok_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
  }
  explicit Child(pid_t adopted) : pid_(adopted), ok_(adopted > 0) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Still running: no signal reached it.
  [[nodiscard]] bool running() {
    int status = 0;
    if (ended_) return false;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    ended_ = true;
    last_status_ = status;
    return false;
  }
  // How it ended, once it has (waiting at most `limit`); nothing while it runs.
  [[nodiscard]] std::optional<int> end_signal(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!ended_ || !WIFSIGNALED(last_status_)) return std::nullopt;
    return WTERMSIG(last_status_);
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  bool ended_ = false;
  int last_status_ = 0;
};

// clone3's arguments, as the kernel lays them out (glibc has no wrapper).
struct CloneArgs {
  std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
      set_tid_size, cgroup;
};

// A program that idles under the id `pid`, as a newcomer that was handed an ended process's id, with
// none of this test's descriptors that close on exec; -1 where an id cannot be chosen (that takes root).
pid_t idle_program_with_id(pid_t pid) {
  int exec_seen[2];
  if (::pipe2(exec_seen, O_CLOEXEC) != 0) return -1;
  CloneArgs args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
  args.set_tid_size = 1;
  const long made = ::syscall(SYS_clone3, &args, sizeof args);
  if (made == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const int error = errno;
  ::close(exec_seen[1]);
  // The end of the pipe the program had closes as it starts.
  char byte = 0;
  (void)!::read(exec_seen[0], &byte, 1);
  ::close(exec_seen[0]);
  errno = error;
  return made > 0 ? static_cast<pid_t>(made) : -1;
}

// Holds the flock of `path` through a description of its own, as a record's owner does.
bool take_flock(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// How each kind of record is stopped: `daemon.lock` by signal when its quit request goes unanswered, a
// tray by signal at once. Either way a process that is not confirmed as the holder is never signalled.
struct Kind {
  std::string name;
  // The record's file in `dir` for a holder of id `pid`.
  fs::path (*record)(const fs::path& dir, pid_t pid);
  // Stops the holder of that record; an error, or whether it has ended.
  std::expected<bool, DaemonError> (*stop)(const fs::path& dir, pid_t pid);
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all{
      {"daemon.lock", [](const fs::path& dir, pid_t) { return dir / "daemon.lock"; },
       [](const fs::path& dir, pid_t) -> std::expected<bool, DaemonError> {
         const AskQuit unanswered = [](const LockInfo&) -> std::expected<AskOutcome, std::string> {
           return AskOutcome{Asked::Unanswered, "Connection refused"};
         };
         auto ending =
             end_holder(dir / "daemon.lock", std::nullopt, unanswered, std::chrono::steady_clock::now() + 5s);
         if (!ending) return std::unexpected(ending.error());
         return ending->outcome != Ending::Outcome::StillRunning;
       }},
      {"tray", [](const fs::path& dir, pid_t pid) { return dir / ("tray-" + std::to_string(pid) + ".lock"); },
       [](const fs::path& dir, pid_t pid) {
         return stop_without_service(dir, static_cast<std::uint32_t>(pid), 5s);
       }},
  };
  return all;
}

class StopHolder : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"quillory-stop-holder"};
  fs::path dir_ = tmp_.path();
};

// A child took the record's flock through a description its parent keeps, and ended; /proc/locks still
// names the child's id, which a newcomer (here: a process given that very id) now has. The newcomer holds
// nothing of the record and is never signalled.
TEST_F(StopHolder, AnEndedTakersIdGivenToAnotherProcessIsNeverSignalled) {
  for (const Kind& kind : kinds()) {
    const fs::path taken = dir_ / "taken";
    write_in_place(taken, "");
    const int kept = ::open(taken.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    const pid_t taker = ::fork();
    if (taker == 0) ::_exit(::flock(kept, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(taker, &status, 0), taker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kind.name;
    const fs::path record = kind.record(dir_, taker);
    fs::rename(taken, record);  // the lock goes with the file
    write_in_place(record, record_text(taker));

    Child newcomer(idle_program_with_id(taker));
    if (!newcomer.ok()) {
      ::close(kept);
      GTEST_SKIP() << "no process can be given a chosen id here: " << std::strerror(errno);
    }
    ASSERT_EQ(newcomer.pid(), taker);
    auto stopped = kind.stop(dir_, taker);
    ASSERT_FALSE(stopped) << kind.name << ": the stop went ahead";
    EXPECT_THAT(stopped.error().text(), HasSubstr("nothing was signalled")) << kind.name;
    EXPECT_TRUE(newcomer.running()) << kind.name << ": the process given the taker's id was signalled";
    ::close(kept);
    fs::remove(record);
  }
}

// A record on one filesystem whose inode number is that of a file a process holds a flock of on another:
// the process holds a file with the record's number, not the record, and is never signalled. The two
// filesystems are tmpfs mounts in a mount namespace of the holder's own.
TEST_F(StopHolder, AHolderOfAnInodeTwinOnAnotherFilesystemIsNeverSignalled) {
  const fs::path theirs = dir_ / "theirs";
  const fs::path ours = dir_ / "ours";
  fs::create_directories(theirs);
  fs::create_directories(ours);
  const std::string held = (theirs / "held").string();
  const std::string twin = (ours / "twin").string();
  for (const Kind& kind : kinds()) {
    Child twin_holder([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
      if (::mount("tmpfs", theirs.c_str(), "tmpfs", 0, "mode=0700") != 0 ||
          ::mount("tmpfs", ours.c_str(), "tmpfs", 0, "mode=0700") != 0)
        return false;
      // Files are numbered in order on each mount: make the one behind again until the numbers meet.
      struct stat a {};
      struct stat b {};
      for (int tries = 0; tries < 1000; ++tries) {
        const int fa = ::open(held.c_str(), O_CREAT | O_RDWR, 0600);
        const int fb = ::open(twin.c_str(), O_CREAT | O_RDWR, 0600);
        if (fa < 0 || fb < 0 || ::fstat(fa, &a) != 0 || ::fstat(fb, &b) != 0) return false;
        ::close(fa);
        ::close(fb);
        if (a.st_ino == b.st_ino) break;
        ::unlink(a.st_ino < b.st_ino ? held.c_str() : twin.c_str());
      }
      return a.st_ino == b.st_ino && take_flock(held.c_str());
    });
    if (!twin_holder.ok()) GTEST_SKIP() << "no mount namespace with tmpfs mounts can be made here";
    // Seen from here through the holder's own root, as a stop inside that namespace would see it.
    const fs::path folder =
        fs::path("/proc") / std::to_string(twin_holder.pid()) / "root" / ours.relative_path();
    const fs::path record = kind.record(folder, twin_holder.pid());
    fs::rename(folder / "twin", record);
    write_in_place(record, record_text(twin_holder.pid()));
    const int mine = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(mine, LOCK_EX | LOCK_NB), 0) << kind.name;

    auto stopped = kind.stop(folder, twin_holder.pid());
    ASSERT_FALSE(stopped) << kind.name << ": the stop went ahead";
    EXPECT_THAT(stopped.error().text(), HasSubstr("nothing was signalled")) << kind.name;
    EXPECT_TRUE(twin_holder.running()) << kind.name << ": the holder of the inode twin was signalled";
    ::close(mine);
  }
}

// Root stopping over another user's folder: only that user's processes are signalled, and a record that
// user does not own is not acted on at all. The holder holds the record itself in every case; only its
// user, or the record's, differs.
TEST_F(StopHolder, RootSignalsOnlyProcessesOfTheUserWhoseFolderAndRecordItIs) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "takes root and a user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const fs::path folder = dir_ / "user";
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
  ::chmod(folder.c_str(), 0700);
  struct Case {
    std::string what;
    bool record_is_users;
    bool holder_is_users;
    bool ends;
  };
  for (const Kind& kind : kinds()) {
    for (const Case& c : {Case{"the user's own holder", true, true, true},
                          Case{"a root process holding the user's record", true, false, false},
                          Case{"a record root owns in the user's folder", false, false, false},
                          Case{"a record root owns, held by the user", false, true, false}}) {
      const std::string what = kind.name + ", " + c.what;
      const fs::path taken = folder / "taken";
      write_in_place(taken, "");
      if (c.record_is_users) {
        ASSERT_EQ(::chown(taken.c_str(), uid, gid), 0);
      }
      Child holder([&] {
        if (!take_flock(taken.c_str())) return false;
        if (!c.holder_is_users) return true;
        // Dropping root makes a process undumpable, which hides its descriptors from its own user; a
        // program the user starts is dumpable.
        return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
               ::setresuid(uid, uid, uid) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0;
      });
      ASSERT_TRUE(holder.ok()) << what;
      const fs::path record = kind.record(folder, holder.pid());
      fs::rename(taken, record);
      write_in_place(record, record_text(holder.pid()));

      auto stopped = kind.stop(folder, holder.pid());
      if (c.ends) {
        ASSERT_TRUE(stopped) << what << ": " << stopped.error().text();
        EXPECT_TRUE(*stopped) << what;
        EXPECT_EQ(holder.end_signal(5s), std::optional<int>(SIGTERM)) << what;
      } else {
        ASSERT_FALSE(stopped) << what << ": the stop went ahead";
        EXPECT_THAT(stopped.error().text(), HasSubstr("nothing was signalled")) << what;
        EXPECT_TRUE(holder.running()) << what << ": signalled";
      }
      fs::remove(record);
    }
  }
}

}  // namespace
}  // namespace quillory::daemon
