// Opening the window shell module: only a file beside the program that is no easier to replace than the
// program, of the program's own release; anything else is one line and status 1, never a crash.
#include "desktop/shell_module/shell_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/test_support.h"
#include "build_config.h"

namespace quillory::shell_module {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class ShellModule : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.path() / "quillory-desktop";
    std::ofstream(program_) << "#!/bin/sh\n";
    // Only the owner may write to the program, so a module its group or others can write to counts
    // as easier to replace.
    fs::permissions(program_, fs::perms(0755));
  }

  // A copy of a stand-in module in the program's folder, with `mode`.
  fs::path place(const fs::path& built, const std::string& name, mode_t mode = 0755) const {
    const fs::path copy = dir_.path() / name;
    fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
    // Set after the copy, because chmod gives exactly this mode whatever the umask or the source
    // file's mode.
    EXPECT_EQ(::chmod(copy.c_str(), mode), 0);
    return copy;
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome run(const fs::path& module) const {
    std::string first = "quillory-desktop", last = "--at-login";
    // The entry takes writable char pointers, so the arguments live in named strings that outlast
    // the call, with a closing null as main would get.
    char* argv[] = {first.data(), last.data(), nullptr};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = run_from(module, program_, 2, argv);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {status, out, ::testing::internal::GetCapturedStderr()};
  }

  test_support::TempDir dir_{"quillory-shell-module"};
  fs::path program_;
};

TEST_F(ShellModule, RunsTheShellOfThisReleaseWithTheProgramsArguments) {
  auto started = run(place(TEST_MODULE_CURRENT, "shell.so"));
  EXPECT_EQ(started.status, 7);
  EXPECT_EQ(started.out, "module loaded\nshell started with 2 arguments, the last --at-login\n");
  EXPECT_EQ(started.err, "");
}

TEST_F(ShellModule, RefusesWhatItShouldNotLoadInOneLine) {
  const fs::path good = place(TEST_MODULE_CURRENT, "good.so");
  // The link leads to a module that would be accepted by its own path, so the link itself is the
  // only ground for refusal.
  fs::create_symlink(good, dir_.path() / "link.so");
  fs::create_directory(dir_.path() / "folder.so");
  std::ofstream(dir_.path() / "text.so") << std::string(4096, '#');  // long enough to be read as ELF
  struct Case {
    std::string name;
    fs::path module;
    std::string why;  // a pattern
  };
  // Each pattern has to match the whole message together with the text around it, so the leading
  // .* takes in the "the window shell:" part and the temporary folder. Parentheses are escaped
  // because they are literal here.
  const std::vector<Case> cases{
      {"missing", dir_.path() / "absent.so", ".*absent.so \\(No such file or directory\\).*"},
      {"relative", "good.so", ".*cannot open good.so \\(not an absolute path\\).*"},
      {"link", dir_.path() / "link.so", ".*link.so \\(a symbolic link\\).*"},
      {"folder", dir_.path() / "folder.so", ".*folder.so \\(not a regular file\\).*"},
      {"not a module", dir_.path() / "text.so", ".*text.so \\(invalid ELF header\\).*"},
      {"writable by others", place(TEST_MODULE_CURRENT, "open.so", 0757),
       ".*open.so \\(writable by others\\).*"},
      {"writable by the group", place(TEST_MODULE_CURRENT, "group.so", 0775),
       ".*group.so \\(writable by a group the program is not\\).*"},
      // Refused from the file alone: its code never runs.
      {"another release", place(TEST_MODULE_OTHER, "old.so"),
       ".*old.so \\(of release 0.0.1-old, the program is " + std::string(build::VERSION) + "\\)"},
      {"no release", "/lib/x86_64-linux-gnu/libm.so.6", ".*libm.so.6 \\(names no release\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = run(c.module);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, MatchesRegex("error while building Quillory Desktop: " + c.why +
                                          "; reinstall Quillory Desktop\n"));
    // Counted separately because .* in a pattern may also run across a newline and let a second
    // line through.
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1);
  }
}

TEST_F(ShellModule, AModuleNoEasierToReplaceThanTheProgramIsAccepted) {
  // A program its group may replace may have a module its group may replace.
  fs::permissions(program_, fs::perms(0775));
  // The same mode that is refused for group.so beside a 0755 program passes here, so the check is
  // relative to the program and not a fixed limit.
  EXPECT_EQ(run(place(TEST_MODULE_CURRENT, "shared.so", 0775)).status, 7);
}

TEST_F(ShellModule, RefusesAModuleOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the module away";
  const fs::path module = place(TEST_MODULE_CURRENT, "theirs.so");
  // Only the module changes hands; the program still belongs to root, so the two owners differ.
  ASSERT_EQ(::chown(module.c_str(), 65534, 65534), 0);
  auto refused = run(module);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("theirs.so (owned by another user than the program)"));
}

// Whoever may write to the module's folder may put another file in the module's place.
TEST_F(ShellModule, RefusesAModuleInAFolderOthersMayReplaceItIn) {
  // Placed once with mode 0755, so the folder's mode is all that changes between the cases.
  const fs::path module = place(TEST_MODULE_CURRENT, "shell.so");
  struct Case {
    mode_t folder;
    std::string why;  // empty: accepted
  };
  // 0777 also lets the group write, yet the reason expected is the one about others. The accepted
  // 0755 comes last and shows that the same module loads once the folder is closed again.
  for (const auto& c : std::vector<Case>{{0777, "its folder is writable by others"},
                                         {0775, "its folder is writable by a group the program is not"},
                                         {0755, ""}}) {
    SCOPED_TRACE(c.folder);
    ASSERT_EQ(::chmod(dir_.path().c_str(), c.folder), 0);
    auto outcome = run(module);
    if (c.why.empty()) {
      EXPECT_EQ(outcome.status, 7) << outcome.err;
      continue;
    }
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, HasSubstr("shell.so (" + c.why + ")"));
  }
}

TEST_F(ShellModule, RefusesAModuleInAFolderOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  const fs::path module = place(TEST_MODULE_CURRENT, "shell.so");
  // Changing the folder's owner does not touch the files in it: module and program still share one
  // owner, and the folder alone causes the refusal.
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  auto refused = run(module);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("shell.so (its folder is owned by another user than the program)"));
}

}  // namespace
}  // namespace quillory::shell_module
