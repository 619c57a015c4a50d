#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "state/config.h"
#include "state/config_test_support.h"
#include "state/file_lock.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing_support::StateHomeTest;

constexpr std::string_view UUID = "0b6f3c1e-5d2a-4f8b-9c7e-1a2b3c4d5e6f";

std::string temp_of(std::string_view stem, std::string_view uuid = UUID) {
  return std::string(stem) + "-" + std::string(uuid) + ".tmp";
}

// The state folder a killed write leaves, with names that only look like its temp files beside them.
struct Planted {
  std::vector<std::string> leftovers, kept;
};
Planted plant(const fs::path& home, const fs::path& outside) {
  Planted p;
  for (const char* stem : {"state", "agent_profiles", "document_sessions", "harness_scan_cache"}) {
    p.leftovers.push_back(temp_of(stem));
    std::ofstream(home / p.leftovers.back()) << "{\n  \"half";
  }
  p.kept = {"state.json",
            temp_of("state", "0B6F3C1E-5D2A-4F8B-9C7E-1A2B3C4D5E6F"),
            temp_of("state", "0b6f3c1e5d2a4f8b9c7e1a2b3c4d5e6f"),
            "state-unfinished.tmp",
            temp_of("notes"),
            temp_of(".state"),
            temp_of("state") + ".bak",
            temp_of("statex"),
            "audit.jsonl"};
  for (const auto& name : p.kept) std::ofstream(home / name) << "kept";
  // A link and a folder under a temp file's very name are not what a write leaves: left as they are.
  std::ofstream(outside) << "not ours";
  p.kept.push_back(temp_of("agent_profiles", "1c7a4d2f-6e3b-4a9c-8d1f-2b3c4d5e6f70"));
  fs::create_symlink(outside, home / p.kept.back());
  p.kept.push_back(temp_of("document_sessions", "2d8b5e3a-7f4c-4b0d-9e2a-3c4d5e6f7081"));
  fs::create_directory(home / p.kept.back());
  std::ofstream(home / p.kept.back() / "inside") << "kept";
  return p;
}

// What the start leaves: each name planted, and whether it is still there (links not followed).
std::string left_over(const fs::path& home, const Planted& p) {
  std::string report;
  for (const auto& name : p.leftovers)
    if (fs::symlink_status(home / name).type() != fs::file_type::not_found) report += "left " + name + "\n";
  for (const auto& name : p.kept)
    if (fs::symlink_status(home / name).type() == fs::file_type::not_found)
      report += "removed " + name + "\n";
  return report;
}

TEST_F(StateHomeTest, AStartRemovesTheTempFilesOfKilledWritesAndNothingElse) {
  const Planted planted = plant(home_, root_ / "outside");
  config::remove_leftover_temp_files();
  EXPECT_EQ(left_over(home_, planted), "");
  EXPECT_EQ(read_file(root_ / "outside"), "not ours");
  EXPECT_EQ(read_file(home_ / planted.kept.back() / "inside"), "kept");
  config::remove_leftover_temp_files();  // nothing left to do
  EXPECT_EQ(left_over(home_, planted), "");
}

// A store whose lock another writer holds may be in the middle of a write: its temp file is that write's.
TEST_F(StateHomeTest, ATempFileStaysWhileItsStoreIsLocked) {
  for (const char* stem : {"state", "agent_profiles"}) std::ofstream(home_ / temp_of(stem)) << "{";
  {
    auto writing = file_lock::FileLock::exclusive(home_ / "state.json");
    ASSERT_TRUE(writing);
    config::remove_leftover_temp_files();
    EXPECT_TRUE(fs::exists(home_ / temp_of("state")));
    EXPECT_FALSE(fs::exists(home_ / temp_of("agent_profiles")));
  }
  config::remove_leftover_temp_files();
  EXPECT_FALSE(fs::exists(home_ / temp_of("state")));
  // A store that had nothing to remove gets no lock file either.
  EXPECT_FALSE(fs::exists(home_ / "document_sessions.json.lock"));
}

// As an ordinary user, in a state folder of that user's own: the same, and a file the user may not write
// to is still the user's to remove.
TEST_F(StateHomeTest, AStartRemovesTheTempFilesOfKilledWritesAsAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "already an ordinary user: the test above is this one";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const fs::path home = root_ / "nobody-home";
  fs::create_directory(home);
  const Planted planted = plant(home, root_ / "outside");
  ::chmod((home / temp_of("state")).c_str(), 0400);
  for (const auto& entry : fs::recursive_directory_iterator(home))
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ::chmod(root_.c_str(), 0755);
  test_support::ScopedEnv env("QUILLORY_DESKTOP_HOME", home.string());
  const auto child = test_support::run_in_child([&](const test_support::Say& say) {
    if (!test_support::become(nobody->pw_uid, nobody->pw_gid)) return say("cannot become nobody"), 1;
    config::remove_leftover_temp_files();
    say(left_over(home, planted));
    return 0;
  });
  EXPECT_EQ(child.status, 0) << child.said;
  EXPECT_EQ(child.said, "");
  EXPECT_EQ(read_file(root_ / "outside"), "not ours");
}

}  // namespace
}  // namespace quillory
