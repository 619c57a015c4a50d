/*
 * Runs the form checks against real folders, a profile store file and a scan cache that the tests
 * set up themselves. Tables pair each input with the whole expected answer, so a wrong path shows
 * up as well as a wrong verdict. Where the answer depends on the user id or the host name, the
 * check runs inside run_as and hands back a string that is empty when all is as expected.
 */
#include "desktop/commands/commands_forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/platform_words.h"
#include "desktop/commands/commands_status.h"
#include "desktop/commands/commands_test_support.h"
#include "discovery/harness_scan_test_support.h"

namespace quillory::commands {
namespace {

using commands_test::CommandsTest;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Adds nothing to CommandsTest; it only gives these tests a suite name of their own.
class FolderCheckTest : public CommandsTest {};

TEST_F(FolderCheckTest, ExpandsResolvesAndExplainsEachTypedPath) {
  fs::create_directories(home_ / "proj");
  std::ofstream(work_ / "notes.txt") << "x";
  fs::create_directory_symlink(work_, dir_.path() / "link");
  // A link that points to itself can never be resolved, so it must be reported like a missing
  // folder.
  fs::create_symlink(dir_.path() / "loop", dir_.path() / "loop");
  const std::string missing = (work_ / "missing").string();
  // The length is passed because a string built from the bare literal would end at its first byte.
  // The NUL and the ten characters after it make 11.
  const std::string nul_cut = work_.string() + std::string("\0/elsewhere", 11);
  struct Case {
    std::string typed;
    FolderCheck want;
  };
  // A failed check returns the path as far as it got, trimmed and expanded, and a good one the
  // canonical path. The wanted values are home_ and work_ as they stand, which holds only while
  // the path to the test directory contains no symlink.
  const Case cases[] = {
      {"  ~  ", {true, home_.string(), ""}},
      {"~/", {true, home_.string(), ""}},
      {"~//proj", {true, (home_ / "proj").string(), ""}},
      {"~bob/x", {false, "~bob/x", "Use a full path, starting with / or ~."}},
      {"proj", {false, "proj", "Use a full path, starting with / or ~."}},
      {"", {false, "", "Enter a folder path."}},
      {" \t\n", {false, "", "Enter a folder path."}},
      {missing, {false, missing, platform_words::adapt_fixed("That folder does not exist on this Mac.")}},
      {(dir_.path() / "loop").string(),
       {false, (dir_.path() / "loop").string(),
        platform_words::adapt_fixed("That folder does not exist on this Mac.")}},
      // The system would stop reading at the NUL and check the work folder instead.
      {nul_cut, {false, nul_cut, platform_words::adapt_fixed("That folder does not exist on this Mac.")}},
      {(work_ / "notes.txt").string(),
       {false, (work_ / "notes.txt").string(), "That path is a file, not a folder."}},
      {(dir_.path() / "link").string(), {true, work_.string(), ""}},
      {" " + (work_ / ".." / "work" / ".").string() + " ", {true, work_.string(), ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_check_folder(c.typed), c.want) << c.typed;
}

TEST_F(FolderCheckTest, ReplyOmitsAnEmptyProblem) {
  // The expected text is built through the JSON library too, so that the path is escaped in the
  // same way on both sides.
  EXPECT_EQ(to_json(ui_check_folder(work_.string())).dump(),
            nlohmann::ordered_json({{"ok", true}, {"path", work_.string()}}).dump());
  EXPECT_EQ(to_json(ui_check_folder("")).dump(),
            R"({"ok":false,"path":"","problem":"Enter a folder path."})");
}

TEST_F(FolderCheckTest, AFolderBehindAnUnreadableParentDoesNotExistForTheUser) {
  const fs::path closed = work_ / "closed";
  fs::create_directories(closed / "inner");
  // From here on only the owner may enter the folder. The folder inside it has to be created
  // before the check runs under another user.
  fs::permissions(closed, fs::perms::owner_all);
  // The folders above are opened to everyone, so that "closed" is what stops the other user and
  // not one of its parents.
  fs::permissions(dir_.path(), fs::perms::all);
  fs::permissions(work_, fs::perms::all);
  const std::string inner = (closed / "inner").string();
  // Runs as another user because the owner could enter the folder and would find it.
  const std::string answer = testing_support::run_as(testing_support::nobody_uid(), [&] {
    // The path and problem are returned on a mismatch so that the failure message shows what was
    // answered.
    const FolderCheck got = ui_check_folder(inner);
    return got.ok || got.problem != platform_words::adapt_fixed("That folder does not exist on this Mac.")
               ? got.path + ": " + got.problem
               : std::string();
  });
  EXPECT_EQ(answer, "");
}

TEST(ExpandTilde, LeavesWhatIsNotTheUsersHomeAlone) {
  test_support::EnvOverrides env;
  // The test creates no such folder, since the expansion only works on text.
  env.set("HOME", "/home/ann");
  struct Case {
    std::string_view typed, want;
  };
  // " ~/// " is trimmed to "~///", loses its slashes and has no rest, so it gives the home
  // directory itself. "~ann/a" stays as typed although the home directory is named ann, because
  // user names are not looked up.
  for (auto [typed, want] :
       {Case{"~", "/home/ann"}, Case{" ~/// ", "/home/ann"}, Case{"~/a/b ", "/home/ann/a/b"},
        Case{"~ann/a", "~ann/a"}, Case{"/x/~/y", "/x/~/y"}, Case{"a~", "a~"}})
    EXPECT_EQ(expand_tilde(typed), want) << typed;
}

class NameCheckTest : public CommandsTest {};

TEST_F(NameCheckTest, ADuplicateIsNamedWithAFreeNameToOffer) {
  const auto compass = profile("Compass");
  const std::string host = machine_label();

  // Case and outer blanks do not count in the comparison. The message names the stored spelling,
  // "Compass", while the suggestion builds on the typed one without its blanks, "COMPASS".
  auto got = ui_check_agent_name("  COMPASS ", "");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(got->duplicate);
  EXPECT_THAT(got->message, HasSubstr("named \"Compass\" on this device"));
  EXPECT_EQ(got->suggestion, "COMPASS (" + host + ")");

  // The profile keeping its own name.
  got = ui_check_agent_name("Compass", compass.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(to_json(*got).dump(), R"({"duplicate":false})");

  // With the machine's name taken, the harness's label is offered.
  profile("Compass (" + host + ")", "claude_code");
  // The stored name has a capital C and the typed one has not, so the first candidate is
  // recognised as taken regardless of case.
  got = ui_check_agent_name("compass", "");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->suggestion, "compass (Codex)");

  // Both taken: a duplicate without a suggestion key.
  profile("COMPASS (codex)", "grok_build");
  // "COMPASS (codex)" blocks "compass (Codex)" in the same way, and no third candidate is tried.
  got = ui_check_agent_name("compass", "");
  ASSERT_TRUE(got.has_value());
  const auto reply = to_json(*got);
  EXPECT_TRUE(reply["duplicate"]);
  EXPECT_TRUE(reply.contains("message"));
  EXPECT_FALSE(reply.contains("suggestion"));
}

TEST_F(NameCheckTest, BlankOrNewNamesAreNoDuplicates) {
  profile("Compass");
  // "Compas" is a beginning of the stored name and "Compass 2" extends it. Neither counts, because
  // whole names are compared.
  for (std::string_view name : {"", "   ", "Compass 2", "Compas"}) {
    auto got = ui_check_agent_name(name, "");
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, NameCheck{}) << name;
  }
}

TEST_F(NameCheckTest, AnUnreadableStoreIsTheError) {
  fs::create_directories(state_);
  // Broken JSON makes the list unreadable. That must surface as an error and not as "no
  // duplicate".
  std::ofstream(store_file()) << "{not json";
  auto got = ui_check_agent_name("Compass", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().text.empty());
  // The message has to fit on one line.
  EXPECT_EQ(got.error().text.find('\n'), std::string::npos);
}

// The label comes from the host name the kernel holds; a private UTS namespace lets the test set it.
TEST(MachineLabel, TrimsTheHostNameAndFallsBackWhenItIsUnusable) {
  struct Case {
    std::string host, want;
  };
  // Blank names and names that are not valid UTF-8 fall back to the fixed label. The bytes c3 a9
  // form a valid character and are kept, while ff cannot occur in UTF-8.
  const Case cases[] = {{"  build-box \n", "build-box"},
                        {"", platform_words::adapt_fixed("This Mac")},
                        {" \t ", platform_words::adapt_fixed("This Mac")},
                        {"caf\xc3\xa9", "caf\xc3\xa9"},
                        {"bad\xff", platform_words::adapt_fixed("This Mac")}};
  for (const auto& c : cases) {
    const std::string answer = testing_support::run_as(::getuid(), [&]() -> std::string {
      // A private host name needs rights that not every environment grants. Without them the
      // lambda answers "skip".
      if (::unshare(CLONE_NEWUTS) != 0) return "skip";
      if (::sethostname(c.host.data(), c.host.size()) != 0) return "skip";
      const std::string got = machine_label();
      // The prefix keeps the answer from being empty, and so from passing, when the label itself
      // is empty.
      return got == c.want ? "" : "got " + got;
    });
    // The skip has to happen here, because the macro returns from the function it stands in and
    // the lambda must return a string.
    if (answer == "skip") GTEST_SKIP() << "no private host name here";
    EXPECT_EQ(answer, "") << c.host;
  }
}

TEST(PromptPreview, IsTheUnnamedIdentityBlockAndTheTaskExactly) {
  struct Case {
    std::string_view identity, task, want;
  };
  // An empty identity produces no block at all, while a single blank does. The block ends with an
  // empty line, so the task starts on a line of its own.
  for (auto [identity, task, want] : {
           Case{"", "", "<the Send to AI task prompt goes here>"},
           Case{"P", "T", "<agent-identity name=\"\">\nP\n</agent-identity>\n\nT"},
           Case{" ", "",
                "<agent-identity name=\"\">\n \n</agent-identity>\n\n<the Send to AI task prompt goes here>"},
           Case{"", " T\n", " T\n"},
       })
    EXPECT_EQ(ui_prompt_preview(identity, task), want) << identity << "|" << task;
  EXPECT_EQ(TASK_PROMPT_PLACEHOLDER.size(), 38u);
}

class HarnessScanTest : public CommandsTest {
 protected:
  void put_codex_config() const {
    fs::create_directories(home_ / ".codex");
    std::ofstream(home_ / ".codex" / "config.toml") << "model = \"gpt-5\"\nmodel_reasoning_effort = high\n";
  }
  // Its absence is the evidence that a refused or failed scan has stored nothing.
  fs::path cache_file() const { return state_ / "harness_scan_cache.json"; }
};

TEST_F(HarnessScanTest, FreshScansNeedConsentAndFillTheCache) {
  put_codex_config();
  // Asked before any scan has run, so the cache has no entry to return.
  auto got = ui_harness_scan("codex", false, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "no cached scan for codex");

  got = ui_harness_scan("codex", false, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "scanning this harness's history needs your confirmation");
  EXPECT_FALSE(fs::exists(cache_file()));

  auto fresh = ui_harness_scan("codex", true, false);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text;
  EXPECT_EQ(fresh->harness_id, "codex");
  EXPECT_EQ(fresh->default_model, "gpt-5");

  // The cached branch needs no consent and hands back what was stored, unchanged.
  put_codex_config();
  // The configuration now names another model, so a cached request that scanned again would differ
  // from the first result.
  std::ofstream(home_ / ".codex" / "config.toml") << "model = \"other\"\n";
  auto cached = ui_harness_scan("codex", false, true);
  ASSERT_TRUE(cached.has_value()) << cached.error().text;
  EXPECT_EQ(harness_scan::to_json(*cached).dump(), harness_scan::to_json(*fresh).dump());
  // Harness ids are matched with their case: "Codex" misses the entry stored for "codex", and
  // confirm does not turn the miss into a scan.
  EXPECT_FALSE(ui_harness_scan("Codex", true, true).has_value());
}

TEST_F(HarnessScanTest, FailuresOfTheScanOrTheCacheAreTheError) {
  auto got = ui_harness_scan("nope", true, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "unknown harness \"nope\"");
  EXPECT_FALSE(fs::exists(cache_file()));

  // A state directory that cannot be created: the fresh result is dropped with the cache's error.
  std::ofstream(dir_.path() / "plain-file") << "x";
  // A plain file stands where a parent folder is needed, so the state directory cannot be created
  // whatever rights the test runs with.
  env_.set("QUILLORY_DESKTOP_HOME", (dir_.path() / "plain-file" / "state").string());
  got = ui_harness_scan("codex", true, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().text.empty());
}

}  // namespace
}  // namespace quillory::commands
