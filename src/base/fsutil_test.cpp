/*
 * Exercises the file helpers against a real temporary directory and checks content, mode bits,
 * error wording and what is left lying around. The fixture fixes the umask for each test and
 * restores it afterwards, so mode checks do not depend on the environment. After a replace,
 * successful or failed, the tests list the directory, which is how a leftover temp file shows up.
 * What exists for a moment only, the temp file's name, is caught with an inotify watch, and a
 * failing write is provoked in a forked child.
 */
#include "base/fsutil.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "base/test_support.h"

namespace quillory::fsutil {
namespace {

namespace fs = std::filesystem;

class FsutilTest : public testing::Test {
 protected:
  // The umask belongs to the whole process, so it is put back in TearDown for the tests that
  // follow.
  void SetUp() override { saved_umask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_umask_); }

  // The mode is set by chmod after the write because the umask would cut it at creation: 0666
  // under 022 would become 0644. The stream is a temporary, so the file is flushed and closed
  // before the chmod.
  static void write(const fs::path& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
  }
  // A set, since directory iteration has no defined order. Names starting with a dot are included,
  // so a hidden temp file would be seen too.
  static std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
  }

  // Must be declared before dir_, which is initialised from it.
  test_support::TempDir tmp_{"quillory-fsutil-test"};
  fs::path dir_ = tmp_.path();
  mode_t saved_umask_ = 0;
};

TEST_F(FsutilTest, ReplaceFileWritesExactContentWithItsModeWhateverTheUmask) {
  // The length is given because the literal holds a NUL byte; without it the string would end
  // after "a".
  std::string binary("a\0b\nc", 5);
  std::string large(3 << 20, 'z');
  struct Case {
    mode_t umask;
    mode_t mode;
    bool sync;
    std::string data;
  };
  // The umasks are chosen to do damage if they applied: 0777 would turn 0600 into 0, and 0077
  // would cut 0644 down to 0600. With umask 0000 nothing is masked, so the 0600 must come from the
  // call itself.
  for (const auto& [umask, mode, sync, data] : {
           Case{0000, 0600, true, "{\"a\": 1}\n"},
           Case{0077, 0600, true, binary},
           Case{0777, 0600, false, ""},
           Case{0077, 0644, true, large},
           Case{0022, 0640, false, "x"},
       }) {
    fs::path target = dir_ / "state.json";
    ::umask(umask);
    // Just the call runs under the case's umask. It is reset before the assertions, because a
    // failing ASSERT leaves the test at once.
    auto done = replace_file(target, data, {.mode = mode, .sync = sync});
    ::umask(022);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(test_support::mode_of(target), mode) << std::oct << "umask " << umask << " mode " << mode;
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print 3 MiB of data.
    EXPECT_TRUE(test_support::read_file(target) == data) << std::oct << "umask " << umask;
    EXPECT_EQ(listing(dir_), std::set<std::string>{"state.json"});
    // The next case starts without a target, so its mode cannot be inherited from this one.
    fs::remove(target);
  }
}

TEST_F(FsutilTest, ReplaceFileSwapsInANewFileOverTheOldOne) {
  fs::path target = dir_ / "config.json";
  // The old content is the longer one, so an overwrite without truncation would leave a visible
  // tail.
  write(target, "old content that is longer than the new", 0666);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  ASSERT_TRUE(replace_file(target, "new"));
  EXPECT_EQ(test_support::read_file(target), "new");
  EXPECT_EQ(test_support::mode_of(target), 0600u);  // the old file's looser mode does not carry over
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // Both files exist at the moment of the rename, so the new one cannot have been given the old
  // inode number.
  EXPECT_NE(before.st_ino, after.st_ino);  // replaced, not rewritten in place
  EXPECT_EQ(listing(dir_), std::set<std::string>{"config.json"});
}

TEST_F(FsutilTest, ReplaceFileAcceptsATargetWithoutDirectory) {
  // A bare name has an empty parent path, which must work as the current directory. That directory
  // is process-wide, so it is restored before anything is asserted.
  auto saved = fs::current_path();
  fs::current_path(dir_);
  auto done = replace_file("bare.json", "{}");
  fs::current_path(saved);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(test_support::read_file(dir_ / "bare.json"), "{}");
}

TEST_F(FsutilTest, TempFileIsNamedFromTheStemWithAUuid) {
  // The temp file is gone once the call returns, so its creation is recorded by a watch.
  // Non-blocking, so that a missing event fails the read instead of hanging the test.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // A rename into the directory reports IN_MOVED_TO, not IN_CREATE, so the target's own arrival is
  // not recorded.
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  struct Case {
    std::string target, temp_stem, want;
  };
  std::set<std::string> seen;
  for (const auto& [target, temp_stem, want] : {
           Case{"config.json", "", "config-" + uuid + "\\.tmp"},
           Case{"config.json", "", "config-" + uuid + "\\.tmp"},
           Case{"state.json", "other", "other-" + uuid + "\\.tmp"},
       }) {
    ASSERT_TRUE(replace_file(dir_ / target, "{}", {.temp_stem = temp_stem}));
    alignas(inotify_event) char buffer[4096];
    ssize_t n = ::read(watch, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    std::vector<std::string> created;
    // Events vary in size: a fixed header, then len bytes of name padded with NULs. The step must
    // add len, while reading the name as a C string drops the padding.
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->len > 0 && std::string(event->name) != target) created.emplace_back(event->name);
      p += sizeof(inotify_event) + event->len;
    }
    ASSERT_EQ(created.size(), 1u) << target;
    EXPECT_TRUE(std::regex_match(created[0], std::regex(want))) << created[0];
    // The first two cases are identical, so a name that depended on the target alone would be
    // caught here.
    EXPECT_TRUE(seen.insert(created[0]).second) << "temp name reused: " << created[0];
  }
  ::close(watch);
}

TEST_F(FsutilTest, FailedReplaceLeavesTheOldStateAndNoTempFile) {
  // A directory in the target's place: the temp file is written, then the rename fails.
  fs::path occupied = dir_ / "occupied.json";
  fs::create_directory(occupied);
  write(occupied / "inside", "kept", 0600);
  auto done = replace_file(occupied, "data");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "cannot replace " + occupied.string() + ": Is a directory");
  EXPECT_EQ(listing(dir_), std::set<std::string>{"occupied.json"});
  EXPECT_EQ(test_support::read_file(occupied / "inside"), "kept");

  // Here the temp file cannot even be created, yet the message names the target and not the temp
  // path.
  auto no_dir = replace_file(dir_ / "missing" / "x.json", "data");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text,
            "cannot replace " + (dir_ / "missing" / "x.json").string() + ": No such file or directory");
  EXPECT_EQ(listing(dir_), std::set<std::string>{"occupied.json"});
}

TEST_F(FsutilTest, FailedWriteLeavesTheOldContentAndNoTempFile) {
  // A file size limit makes the write fail partway, as a full disk would. It is set in a child process
  // so that nothing else of the test runs under it.
  fs::path target = dir_ / "state.json";
  write(target, "old", 0600);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The 1000 bytes written below cross this limit of 100, so the write fails with EFBIG. SIGXFSZ
    // is ignored first because its default action would kill the child before it could report.
    rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto done = replace_file(target, std::string(1000, 'n'));
    // The exit status is the child's whole report. It leaves through _exit so that no fixture
    // destructor or test framework code runs a second time.
    bool ok = !done && done.error().text == "cannot replace " + target.string() + ": File too large";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the replace did not fail as expected";
  EXPECT_EQ(test_support::read_file(target), "old");
  EXPECT_EQ(listing(dir_), std::set<std::string>{"state.json"});
}

TEST_F(FsutilTest, EnsurePrivateDirMakesEveryNewDirectoryPrivate) {
  fs::path existing = dir_ / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  fs::path nested = existing / "a" / "b" / "c";
  // With the trailing slash the path's last component is empty; "c" must still be created and made
  // private.
  ASSERT_TRUE(ensure_private_dir(nested.string() + "/"));
  for (const fs::path& made : {existing / "a", existing / "a" / "b", nested})
    EXPECT_EQ(test_support::mode_of(made), 0700u) << made;
  EXPECT_EQ(test_support::mode_of(existing), 0755u);  // a parent that was already there is left alone

  // An existing directory is made private too, and calling again is fine.
  ::chmod(nested.c_str(), 0777);
  ASSERT_TRUE(ensure_private_dir(nested));
  EXPECT_EQ(test_support::mode_of(nested), 0700u);
}

TEST_F(FsutilTest, EnsurePrivateDirFailsThroughAFile) {
  write(dir_ / "file", "", 0600);
  // First a file stands where the directory should be, then in the middle of the path; both must
  // give the same reason.
  for (const fs::path& dir : {dir_ / "file", dir_ / "file" / "sub"}) {
    auto done = ensure_private_dir(dir);
    ASSERT_FALSE(done) << dir;
    EXPECT_EQ(done.error().text, "cannot create directory " + dir.string() + ": Not a directory");
  }
}

TEST_F(FsutilTest, ReadFileReturnsContentOrNothingWhenMissing) {
  write(dir_ / "data", std::string("a\0b", 3), 0600);
  write(dir_ / "empty", "", 0600);
  write(dir_ / "ten", "0123456789", 0600);
  fs::create_directory(dir_ / "subdir");
  fs::create_directory(dir_ / "sub\ndir");
  struct Case {
    fs::path path;
    std::size_t max_bytes;
    std::optional<std::string> want;  // nullopt: the file is missing
    std::string want_error;
  };
  const std::string ten = (dir_ / "ten").string();
  // The limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9. An empty
  // file gives an empty string, which is distinct from the nullopt of a missing one.
  for (const auto& [path, max_bytes, want, want_error] : {
           Case{dir_ / "missing", 10, std::nullopt, ""},
           Case{dir_ / "missing" / "deeper", 10, std::nullopt, ""},
           Case{dir_ / "data", 10, std::string("a\0b", 3), ""},
           Case{dir_ / "empty", 10, "", ""},
           Case{dir_ / "ten", 10, "0123456789", ""},
           Case{dir_ / "ten", 9, "", "cannot read " + ten + ": the file is larger than 9 bytes"},
           Case{dir_ / "subdir", 10, "", "cannot read " + (dir_ / "subdir").string() + ": Is a directory"},
           // A line break in the path must not start a line of its own in the message.
           Case{dir_ / "sub\ndir", 10, "", "cannot read " + dir_.string() + "/sub\\ndir: Is a directory"},
       }) {
    auto got = read_file(path, max_bytes);
    if (!want_error.empty()) {
      ASSERT_FALSE(got) << path;
      EXPECT_EQ(got.error().text, want_error);
      continue;
    }
    ASSERT_TRUE(got) << path << ": " << got.error().text;
    EXPECT_EQ(*got, want) << path;
  }
}

TEST_F(FsutilTest, ReadFileDoesNotTrustTheSizeFromStat) {
  // Files in /proc claim to be empty.
  auto whole = read_file("/proc/self/status");
  ASSERT_TRUE(whole && *whole) << (whole ? "missing" : whole.error().text);
  EXPECT_THAT(**whole, testing::HasSubstr("Pid:"));
  // A check of the size from stat alone would let this through, since the reported 0 is below 16;
  // the cap has to count the bytes read.
  auto capped = read_file("/proc/self/status", 16);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text, "cannot read /proc/self/status: the file is larger than 16 bytes");
}

}  // namespace
}  // namespace quillory::fsutil
