#include "base/liveness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace quillory::liveness {
namespace {

namespace fs = std::filesystem;

TEST(Liveness, APidfdFollowsItsProcessToItsEnd) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  fd::Fd watched = watch(child);
  ASSERT_TRUE(watched.valid());
  EXPECT_TRUE(running(watched.get()));
  EXPECT_TRUE(exists(child));
  EXPECT_FALSE(await_end(watched.get(), std::chrono::milliseconds(20)));
  EXPECT_EQ(status_field(child, "PPid"), std::to_string(::getpid()));
  EXPECT_TRUE(signal(watched.get(), SIGKILL));
  EXPECT_TRUE(await_end(watched.get(), std::chrono::seconds(10)));
  EXPECT_FALSE(running(watched.get()));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(signal(watched.get(), 0));
  EXPECT_FALSE(status_field(child, "PPid"));
}

TEST(Liveness, IdsThatNameNoProcessAreNeverWatched) {
  for (std::int64_t pid :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{INT32_MAX} + 1, std::int64_t{1} << 40}) {
    errno = 0;
    EXPECT_FALSE(watch(pid).valid()) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
    EXPECT_FALSE(exists(pid)) << pid;
  }
}

TEST(Liveness, ARecordIsOpenedOnlyAsARegularFileWithoutBlocking) {
  test_support::TempDir dir{"quillory-liveness-test"};
  const fs::path file = dir.path() / "record.lock", fifo = dir.path() / "fifo.lock",
                 link = dir.path() / "link.lock";
  std::ofstream(file) << "{}";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, link);
  EXPECT_TRUE(open_record(file).valid());
  EXPECT_FALSE(open_record(fifo).valid());  // would block for ever without a writer
  EXPECT_FALSE(open_record(link).valid());
  EXPECT_FALSE(open_record(dir.path()).valid());
  errno = 0;
  EXPECT_FALSE(open_record(dir.path() / "missing").valid());
  EXPECT_EQ(errno, ENOENT);
}

TEST(Liveness, ALockIsHeldWhileAnotherDescriptionHoldsIt) {
  test_support::TempDir dir{"quillory-liveness-test"};
  const fs::path path = dir.path() / "owner.lock";
  std::ofstream(path) << "{}";
  fd::Fd reader = open_record(path);
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(lock_holder(reader.get()), Holder::Nobody);
  // The probe leaves nothing behind: an owner can still take the lock.
  fd::Fd owner(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(owner.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(lock_holder(reader.get()), Holder::Another);
  // A second reader probing at the same time is no owner.
  fd::Fd other_reader = open_record(path);
  EXPECT_EQ(lock_holder(other_reader.get()), Holder::Another);
  owner.reset();
  EXPECT_EQ(lock_holder(reader.get()), Holder::Nobody);
  EXPECT_EQ(lock_holder(-1), Holder::Unknown);
}

TEST(Liveness, AnOwnerInAnotherProcessIsSeenWhateverItsPidSays) {
  test_support::TempDir dir{"quillory-liveness-test"};
  const fs::path path = dir.path() / "owner.lock";
  std::ofstream(path) << "{}";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int own = ::open(path.c_str(), O_RDONLY);
    ::flock(own, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char mark = 0;
  ASSERT_EQ(::read(ready[0], &mark, 1), 1);
  fd::Fd reader = open_record(path);
  EXPECT_EQ(lock_holder(reader.get()), Holder::Another);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(lock_holder(reader.get()), Holder::Nobody);
  ::close(ready[0]);
  ::close(ready[1]);
}

// Who counts as a record's holder when a stop is about to signal: only a process with a descriptor of its
// own on the very file whose description holds the exclusive flock, running as the record's user. One
// that has the file open beside the holder, or holds it shared, is not; neither is the record's holder
// under another user.
TEST(Liveness, OnlyAProcessHoldingTheRecordItselfIsConfirmedAndSignalled) {
  test_support::TempDir dir{"quillory-liveness-test"};
  const fs::path path = dir.path() / "owner.lock";
  std::ofstream(path) << "{}";
  enum class Hold { Exclusive, Shared, OpenOnly };
  struct Case {
    std::string what;
    Hold hold;
    uid_t owner;
    Found found;
  };
  const uid_t me = ::getuid();
  const std::vector<Case> cases{
      {"the holder", Hold::Exclusive, me, Found::Holder},
      {"the holder under another user", Hold::Exclusive, me + 1, Found::OtherUser},
      {"a shared lock", Hold::Shared, me, Found::NotHolder},
      {"the file open beside the holder", Hold::OpenOnly, me, Found::NotHolder},
  };
  for (const auto& c : cases) {
    // Beside a case that holds nothing, the holder is this test, through another description.
    fd::Fd ours;
    if (c.hold == Hold::OpenOnly) {
      ours.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(ours.get(), LOCK_EX), 0) << c.what;
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // The test's own description stays the test's: inherited, it would hold the lock in the child too.
      if (ours.valid()) ::close(ours.get());
      const int own = ::open(path.c_str(), O_RDONLY);
      const int how = c.hold == Hold::Exclusive ? LOCK_EX : LOCK_SH;
      if (own >= 0 && (c.hold == Hold::OpenOnly || ::flock(own, how) == 0)) (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char mark = 0;
    ASSERT_EQ(::read(ready[0], &mark, 1), 1) << c.what;
    ::close(ready[0]);
    ::close(ready[1]);
    const fd::Fd process = watch(child);
    const fd::Fd record = open_record(path);
    const HolderLook look = signal_holder(process.get(), child, record.get(), c.owner, SIGTERM);
    EXPECT_EQ(look.found, c.found) << c.what;
    if (c.found == Found::OtherUser) EXPECT_EQ(look.uid, me) << c.what;
    int status = 0;
    if (c.found == Found::Holder) {
      ASSERT_EQ(::waitpid(child, &status, 0), child) << c.what;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << c.what;
    } else {
      EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << c.what << ": signalled";
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    // Once it has ended, whatever it held: nothing to signal.
    EXPECT_EQ(signal_holder(process.get(), child, record.get(), me, SIGTERM).found, Found::Ended) << c.what;
  }
}

}  // namespace
}  // namespace quillory::liveness
