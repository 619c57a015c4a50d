/*
 * Tests the lock through its own interface and from outside it, where a separate open file, a
 * second thread or a forked child tries to take what a FileLock holds. The tests work on paths
 * under the fixture's `home_`. Those with a child process use pipes: the child sends a byte once
 * its attempt to lock has ended, so the parent can tell waiting from having it. Children leave
 * through _exit, which skips the destructors and the test framework's own shutdown.
 */
#include "state/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "state/config_test_support.h"

namespace quillory::file_lock {
namespace {

using LockTest = testing_support::StateHomeTest;

// Whether someone holds the lock on `lock_path`, asked through a separate open file without waiting.
bool is_held(const std::filesystem::path& lock_path) {
  // No O_CREAT: probing must not create the lock file, and a missing one counts as not held.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // An flock lock belongs to the open file, so this conflicts even with a lock of this same
  // process. When the probe succeeds it holds the lock itself until the close below.
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

TEST_F(LockTest, LocksACompanionFileAndLeavesTheGuardedFileAlone) {
  const auto guarded = home_ / "nested" / "deeper" / "store.json";
  const auto lock_path = home_ / "nested" / "deeper" / "store.json.lock";
  {
    auto lock = FileLock::exclusive(guarded);
    ASSERT_TRUE(lock.has_value()) << lock.error().text;
    EXPECT_TRUE(is_held(lock_path));
    // Locking must not create the file it guards.
    EXPECT_FALSE(std::filesystem::exists(guarded));
    EXPECT_EQ(mode_of(lock_path), 0600u);
    EXPECT_EQ(mode_of(home_ / "nested"), 0700u);
    EXPECT_EQ(mode_of(home_ / "nested" / "deeper"), 0700u);
  }
  EXPECT_FALSE(is_held(lock_path));
  EXPECT_TRUE(std::filesystem::exists(lock_path));  // the lock file is never removed
  // Without set_note the lock file stays empty.
  EXPECT_EQ(std::filesystem::file_size(lock_path), 0u);
}

TEST_F(LockTest, AnExistingLockFileKeepsItsContentAndDirectoryItsMode) {
  const auto guarded = home_ / "state.json";
  write_file(home_ / "state.json.lock", "left by someone", 0644);
  ::chmod(home_.c_str(), 0755);
  {
    auto lock = FileLock::exclusive(guarded);
    ASSERT_TRUE(lock.has_value()) << lock.error().text;
  }
  // Opening the lock file with truncation would lose this text.
  EXPECT_EQ(read_file(home_ / "state.json.lock"), "left by someone");
  EXPECT_EQ(mode_of(home_), 0755u);
}

TEST_F(LockTest, MovingHandsTheLockOver) {
  const auto a_lock = home_ / "a.json.lock";
  const auto b_lock = home_ / "b.json.lock";
  // Declared outside the block so that it outlives `first`.
  std::optional<FileLock> moved;
  {
    auto first = FileLock::exclusive(home_ / "a.json");
    ASSERT_TRUE(first.has_value());
    moved.emplace(std::move(*first));
  }  // the moved-from lock is destroyed here and must not release anything
  EXPECT_TRUE(is_held(a_lock));
  auto other = FileLock::exclusive(home_ / "b.json");
  ASSERT_TRUE(other.has_value());
  *moved = std::move(*other);  // assignment releases what `moved` held
  EXPECT_FALSE(is_held(a_lock));
  EXPECT_TRUE(is_held(b_lock));
  moved.reset();
  // `other` is still alive but was moved from, so it must not keep b locked.
  EXPECT_FALSE(is_held(b_lock));
}

TEST_F(LockTest, ASecondLockInTheSameProcessWaitsForTheFirst) {
  const auto guarded = home_ / "state.json";
  std::optional<FileLock> first;
  {
    auto l = FileLock::exclusive(guarded);
    ASSERT_TRUE(l.has_value());
    first.emplace(std::move(*l));
  }
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto second = FileLock::exclusive(guarded);
    acquired = second.has_value();
  });
  // Gives the waiter time to reach the lock. A slow start can only let the next check pass, not
  // fail it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load()) << "the second lock was granted while the first was held";
  // Must come before the join: the waiter blocks without a limit, so joining first would hang.
  first.reset();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

TEST_F(LockTest, AnotherProcessWaitsForTheLock) {
  const auto guarded = home_ / "state.json";
  auto lock = FileLock::exclusive(guarded);
  ASSERT_TRUE(lock.has_value());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child inherits a copy of the parent's lock descriptor, and closing the parent's copy alone
  // would not free an flock lock. The child can get on only if the release unlocks explicitly.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The lock of the parent is on another open file, so this blocks until the parent lets go.
    auto mine = FileLock::exclusive(guarded);
    char done = mine ? 'y' : 'n';
    (void)!::write(ready[1], &done, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pollfd not_yet{ready[0], POLLIN, 0};
  // A zero timeout only looks. A child that died early would show as a hang-up and fail this too,
  // since the parent closed its own write end.
  EXPECT_EQ(::poll(&not_yet, 1, 0), 0) << "the child got the lock while the parent held it";
  // Replacing the value by an error destroys the FileLock, which lets go.
  lock = std::unexpected(Error{});  // release
  char got = 0;
  EXPECT_EQ(::read(ready[0], &got, 1), 1);
  EXPECT_EQ(got, 'y');
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

// A holder that never lets go (a stopped program) keeps a bounded waiter only for its bound; the waiter can
// say who holds it, and takes the lock, with the note its last holder left, once it is free.
TEST_F(LockTest, ABoundedWaitGivesUpOnAHolderThatNeverLetsGo) {
  const auto guarded = home_ / "refresh";
  // `ready` reports that the child has the lock; `release` keeps the child alive, still holding
  // it, until the parent writes.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Taken after the fork, so the child is the taker and the parent has no copy of the
    // descriptor.
    auto held = FileLock::exclusive(guarded);
    if (held) held->set_note("left by the holder");
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ASSERT_EQ(got, 'y');

  auto waited = FileLock::exclusive_within(guarded, std::chrono::milliseconds(300));
  ASSERT_TRUE(waited) << waited.error().text;
  // The outer result holds no error; the empty inner one means the time ran out.
  EXPECT_FALSE(waited->has_value()) << "taken while another process held it";
  EXPECT_EQ(taker_of(guarded), child);

  ASSERT_EQ(::write(release[1], "x", 1), 1);
  // The child ends without unlocking, so the kernel drops the lock with its last descriptor.
  // Waiting for its end makes the checks below certain.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(taker_of(guarded), std::nullopt);
  auto taken = FileLock::exclusive_within(guarded, std::chrono::milliseconds(300));
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_EQ((*taken)->note(), "left by the holder");
  (*taken)->set_note("");
  EXPECT_EQ((*taken)->note(), "");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(LockTest, FailsWhenTheDirectoryCannotBeMade) {
  write_file(home_ / "plain", "a file, not a directory");
  auto lock = FileLock::exclusive(home_ / "plain" / "state.json");
  ASSERT_FALSE(lock.has_value());
  // The parent of the guarded path is a regular file, so the error names that path.
  EXPECT_EQ(lock.error().text, "cannot create directory " + (home_ / "plain").string() + ": Not a directory");

  write_file(home_ / "two\nlines", "a file too");
  lock = FileLock::exclusive(home_ / "two\nlines" / "state.json");
  ASSERT_FALSE(lock.has_value());
  // The newline appears as a backslash and an n, which keeps the message on one line.
  EXPECT_EQ(lock.error().text, "cannot create directory " + home_.string() + "/two\\nlines: Not a directory");
}

}  // namespace
}  // namespace quillory::file_lock
