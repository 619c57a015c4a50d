#include "discovery/node_runtime.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "discovery/adapter_install.h"
#include "discovery/discovery_test_support.h"

namespace quillory::node_runtime {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using testing_support::FakeMachine;

TEST(MajorVersion, ParsesWhatSystemNodesPrint) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  for (auto [text, want] : {
           Case{"v18.19.0", 18}, Case{"v20.0.0", 20}, Case{"20.1.0", 20}, Case{"vv22.1.0", 22},
           Case{"v+21.0.0", 21}, Case{"v24", 24}, Case{"node-22", {}}, Case{"v.20", {}}, Case{"", {}},
           Case{"v-20.1", {}}, Case{"v++20.1", {}}, Case{"v 20.1", {}},
           Case{"v99999999999999999999.0", {}},  // does not fit
       })
    EXPECT_EQ(major_version(text), want) << text;
}

TEST(DigestFor, FindsThePublishedLineOfTheArchive) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'B');
  const std::string name = archive_file_name(NODE_VERSION);
  struct Case {
    std::string what, list;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"plain", lower + "  " + name + "\n", lower},
      {"upper case", upper + "  " + name, std::string(64, 'b')},
      {"crlf and other lines", "x  y\r\n" + lower + "\t" + name + "\r\n", lower},
      {"first match wins", lower + " " + name + "\n" + upper + " " + name + "\n", lower},
      {"extra fields ignored", lower + " " + name + " trailing\n", lower},
      {"short digest", std::string(63, 'a') + "  " + name + "\n", {}},
      {"other file", lower + "  " + name + ".sig\n", {}},
      {"name differs in case", lower + "  NODE" + name.substr(4) + "\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_for(c.list, name), c.want) << c.what;
}

TEST(PinnedRelease, AddressesNameThisPlatform) {
  EXPECT_EQ(archive_file_name("24.18.1"), "node-v24.18.1-linux-x64.tar.gz");
  // The server is a build setting; the paths below it are the release server's own.
  EXPECT_EQ(archive_url("24.18.1").value(), dist_base() + "/v24.18.1/node-v24.18.1-linux-x64.tar.gz");
  EXPECT_EQ(checksums_url("24.18.1"), dist_base() + "/v24.18.1/SHASUMS256.txt");
}

class NodeRuntime : public FakeMachine {};

TEST_F(NodeRuntime, VersionOfAProgramIsItsTrimmedOutputWhenItSucceeds) {
  struct Case {
    std::string what, body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"trimmed", "printf '  v20.1.0 \\n\\n'", "v20.1.0"},
      {"only stdout", "echo v22.0.0; echo noise >&2", "v22.0.0"},
      {"fails", "echo v22.0.0; exit 3", {}},
      {"silent", "true", {}},
      {"blank", "echo '   '", {}},
      {"killed", "kill -9 $$", {}},
  };
  for (const auto& c : cases) {
    auto program = script(root() / "programs" / "p", c.body);
    EXPECT_EQ(node_version_of(program), c.want) << c.what;
  }
  EXPECT_EQ(node_version_of(root() / "missing"), std::nullopt);
}

TEST_F(NodeRuntime, VersionOfAProgramThatHangsGivesUpAtTheDeadline) {
  // The child also leaves a grandchild holding its output open; both must go.
  auto program = script(root() / "hang", "/bin/sleep 30 & /bin/sleep 30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(node_version_of(program, 200ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(NodeRuntime, SystemNodeCountsFromMajorVersionTwenty) {
  struct Case {
    std::string version;
    bool usable;
  };
  for (const auto& [version, usable] :
       {Case{"v18.19.0", false}, Case{"v19.9.0", false}, Case{"v20.0.0", true}, Case{"20.1.0", true},
        Case{"vv22.1.0", true}, Case{"node-22", false}}) {
    auto program = node(bin(), version);
    auto got = resolve_node();
    if (!usable) {
      EXPECT_EQ(got, std::nullopt) << version;
      EXPECT_TRUE(provisioning_required()) << version;
      continue;
    }
    ASSERT_TRUE(got) << version;
    EXPECT_EQ(*got, (NodeStatus{program.string(), version, NodeSource::system}));
  }
}

TEST_F(NodeRuntime, ANodeThatHangsCountsAsAbsent) {
  script(bin() / "node", "exec /bin/sleep 30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve_node(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, VERSION_CHECK_TIMEOUT + 10s);
}

TEST_F(NodeRuntime, ManagedRuntimeWinsWhateverItsVersion) {
  node(bin(), "v22.0.0");
  auto managed = managed_node("v10.0.0");
  auto got = resolve_node();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (NodeStatus{managed.string(), "v10.0.0", NodeSource::managed}));
  EXPECT_EQ(managed_bin_dir(), managed.parent_path());
}

TEST_F(NodeRuntime, ManagedRuntimeThatFailsIsPassedOver) {
  auto system = node(bin(), "v22.0.0");
  script(state() / "runtime" / "node-v24.18.1" / "bin" / "node", "exit 1");
  auto got = resolve_node();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, NodeSource::system);
  EXPECT_EQ(got->path, system.string());
  EXPECT_EQ(managed_bin_dir(), std::nullopt);
  EXPECT_EQ(path_env_with_managed_runtime(), std::nullopt);
}

TEST_F(NodeRuntime, LookingOnAnEmptyMachineCreatesOnlyTheRuntimeDirectory) {
  ::umask(022);
  EXPECT_EQ(resolve_node(), std::nullopt);
  EXPECT_TRUE(provisioning_required());
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state()))
    made.push_back(entry.path().lexically_relative(state()).string());
  EXPECT_EQ(made, std::vector<std::string>{"runtime"});
  EXPECT_EQ(std::filesystem::status(state() / "runtime").permissions(), std::filesystem::perms::owner_all);
}

TEST_F(NodeRuntime, ManagedBinDirGoesFirstOnAChildsPath) {
  auto bin_dir = managed_node("v24.18.1").parent_path();
  // PATH as the child would otherwise inherit it; the runtime does not need it to be found.
  for (auto [path, want] :
       {std::pair<std::optional<std::string>, std::string>{"/usr/bin:/bin", ":/usr/bin:/bin"},
        {std::nullopt, ""},
        {"", ""},
        {"/bad\xff", ""}}) {
    ScopedEnv env("PATH", path);
    auto pair = path_env_with_managed_runtime();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, "PATH");
    EXPECT_EQ(pair->second, bin_dir.string() + want) << path.value_or("(unset)");
  }
}

TEST_F(NodeRuntime, NpmComesFromTheManagedRuntimeFirst) {
  auto npm_on_path = script(bin() / "npm", "true");
  node(bin(), "v20.0.0");
  EXPECT_EQ(adapter_install::resolve_npm(), npm_on_path);
  EXPECT_FALSE(provisioning_required());

  auto bin_dir = managed_node("v24.18.1").parent_path();
  EXPECT_EQ(adapter_install::resolve_npm(), npm_on_path);  // the runtime ships no npm here
  file(bin_dir / "npm.cmd");
  EXPECT_EQ(adapter_install::resolve_npm(), bin_dir / "npm.cmd");
  file(bin_dir / "npm");
  EXPECT_EQ(adapter_install::resolve_npm(), bin_dir / "npm");

  std::filesystem::remove_all(bin_dir.parent_path());
  std::filesystem::remove(npm_on_path);
  EXPECT_EQ(adapter_install::resolve_npm(), std::nullopt);
  EXPECT_TRUE(provisioning_required());  // node is there, npm is not
}

TEST_F(NodeRuntime, PreviewNamesTheReleaseAndAQuotedRollback) {
  auto preview = install_preview();
  ASSERT_TRUE(preview) << preview.error().text;
  auto dir = (state() / "runtime" / "node-v24.18.1").string();
  EXPECT_EQ(preview->version, "24.18.1");
  EXPECT_EQ(preview->archive_url, archive_url("24.18.1").value());
  EXPECT_EQ(preview->checksums_url, checksums_url("24.18.1"));
  EXPECT_EQ(preview->install_dir, dir);
  EXPECT_EQ(preview->rollback, "rm -rf " + dir);
  EXPECT_EQ(preview->approx_mb, 50u);

  ScopedEnv spaced("QUILLORY_DESKTOP_HOME", (root() / "my state").string());
  auto quoted = install_preview();
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->rollback,
            "rm -rf '" + (root() / "my state" / "runtime" / "node-v24.18.1").string() + "'");
}

TEST_F(NodeRuntime, PathsFailWhenTheRuntimeDirectoryCannotBeMade) {
  file(root() / "blocker");
  ScopedEnv env("QUILLORY_DESKTOP_HOME", (root() / "blocker").string());
  auto dir = runtime_dir();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().text.starts_with("runtime dir: ")) << dir.error().text;
  EXPECT_FALSE(install_preview());
  EXPECT_EQ(managed_node_bin("24.18.1").error().text, dir.error().text);
}

}  // namespace
}  // namespace quillory::node_runtime
