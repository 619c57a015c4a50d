#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/process.h"
#include "base/test_support.h"
#include "discovery/discovery_test_support.h"
#include "discovery/node_runtime.h"
#include "testing/fake_cloud.h"

namespace quillory::node_runtime {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::FakeMachine;
using testing_support::read_text;

// Runs a shell line with the system tools, failing the test when it fails.
void sh(const std::string& line) {
  auto ran = process::run(
      process::Command{.program = "/bin/sh",
                       .args = {"-c", line},
                       .env = std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"}}},
      std::chrono::seconds(60));
  ASSERT_TRUE(ran && ran->status == 0) << line << ": " << (ran ? ran->err : ran.error().text);
}

const std::string TOP = "node-v24.18.1-" + std::string(PLATFORM_TAG);

// A release archive laid out like Node's own, built with tar at test time, served by the stand-in cloud.
class NodeInstall : public FakeMachine {
 protected:
  NodeInstall() {
    fs::create_directories(work());
    script(work() / TOP / "bin" / "node", "echo v24.18.1");
    file(work() / TOP / "lib" / "npx-cli.js", "// npx");
    fs::create_symlink("../lib/npx-cli.js", work() / TOP / "bin" / "npx");
  }

  fs::path work() const { return root() / "work"; }
  fs::path version_dir() const { return state() / "runtime" / "node-v24.18.1"; }
  std::string base() const { return cloud_.base_url() + "/dist"; }
  std::string dist(std::string_view file) const { return "/dist/v24.18.1/" + std::string(file); }

  // Packs the tree under work() (with extra tar arguments) and returns the archive's bytes.
  std::string pack(const std::string& extra = "") {
    const fs::path out = root() / "archive.tar";
    fs::remove(out);
    sh("cd '" + work().string() + "' && tar -cPf '" + out.string() + "' " + TOP + " " + extra);
    sh("gzip -f '" + out.string() + "'");
    return read_text(out.string() + ".gz");
  }

  // Publishes the archive and a checksum list naming the digest given, by default the archive's own.
  void publish(const std::string& archive, std::optional<std::string> digest = std::nullopt) {
    cloud_.publish_download(dist(archive_file_name(NODE_VERSION)), archive);
    cloud_.publish_download(
        dist("SHASUMS256.txt"),
        "0000000000000000000000000000000000000000000000000000000000000000  node-v24.18.1.tar.xz\n" +
            digest.value_or(crypto::sha256_hex(archive)) + "  " + archive_file_name(NODE_VERSION) + "\r\n");
  }

  std::size_t requests(std::string_view file) const { return cloud_.requests("GET", dist(file)).size(); }

  fake_cloud::FakeCloud cloud_;
};

TEST_F(NodeInstall, InstallsTheVerifiedReleaseAndKeepsItsLinks) {
  publish(pack());
  auto installed = install_managed_node_from(base());
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(*installed,
            (NodeStatus{(version_dir() / "bin" / "node").string(), "v24.18.1", NodeSource::managed}));
  EXPECT_EQ(fs::read_symlink(version_dir() / "bin" / "npx"), "../lib/npx-cli.js");
  for (const auto& entry : fs::directory_iterator(state() / "runtime"))
    EXPECT_EQ(entry.path().filename(), "node-v24.18.1") << "staging and old copies are gone";

  // Now present and working: no request at all.
  cloud_.clear_log();
  auto again = install_managed_node_from(base());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source, NodeSource::managed);
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(NodeInstall, AnUpperCaseDigestMatches) {
  const std::string archive = pack();
  std::string upper = crypto::sha256_hex(archive);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(archive, upper);
  auto installed = install_managed_node_from(base());
  EXPECT_TRUE(installed) << installed.error().text;
}

TEST_F(NodeInstall, RefusalsWriteNothing) {
  const std::string archive = pack();
  const std::string file_name = archive_file_name(NODE_VERSION);
  // An earlier install that must survive a refused one.
  file(version_dir() / "keep", "old");
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string want;
    std::size_t archive_requests;
  };
  const std::string other = std::string(64, 'a');
  for (const auto& c : {
           Case{"no line",
                [&] { cloud_.publish_download(dist("SHASUMS256.txt"), other + "  other.tar.gz\n"); },
                "no published checksum for " + file_name + "; refusing to install", 0},
           Case{"mismatch", [&] { publish(archive, other); },
                "Node runtime checksum mismatch: expected " + other + ", got " + crypto::sha256_hex(archive) +
                    ". Nothing was installed.",
                1},
           Case{"no list", [&] { cloud_.publish_download(dist("SHASUMS256.txt"), std::nullopt); },
                "checksums returned HTTP 404 Not Found", 0},
           Case{"no archive",
                [&] {
                  publish(archive);
                  cloud_.publish_download(dist(file_name), std::nullopt);
                },
                "Node download returned HTTP 404 Not Found", 1},
       }) {
    cloud_.clear_log();
    c.serve();
    auto installed = install_managed_node_from(base());
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().text, c.want) << c.name;
    EXPECT_EQ(requests(file_name), c.archive_requests) << c.name;
    EXPECT_EQ(read_text(version_dir() / "keep"), "old") << c.name;
    for (const auto& entry : fs::directory_iterator(state() / "runtime"))
      EXPECT_EQ(entry.path().filename(), "node-v24.18.1") << c.name;
  }
}

TEST_F(NodeInstall, ABrokenInstallIsReplacedWhole) {
  script(version_dir() / "bin" / "node", "exit 1");
  file(version_dir() / "stale", "x");
  publish(pack());
  auto installed = install_managed_node_from(base());
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(installed->version, "v24.18.1");
  EXPECT_FALSE(fs::exists(version_dir() / "stale"));
}

TEST_F(NodeInstall, HostileArchivesWriteNothingOutsideStaging) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  file(work() / "evil", "planted");
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string want;  // empty: any refusal; "-": tar makes the entry harmless and the install may go on
  };
  for (const auto& c : {
           Case{"dot dot member", [&] { return pack("--transform='s|^evil$|../../outside/x|' evil"); }, ""},
           Case{"absolute member",
                [&] { return pack("--transform='s|^evil$|" + (outside / "x").string() + "|' evil"); }, "-"},
           Case{"member through a link",
                [&] {
                  fs::create_symlink(outside, work() / TOP / "lib" / "out");
                  auto bytes = pack("--transform='s|^evil$|" + TOP + "/lib/out/x|' evil");
                  fs::remove(work() / TOP / "lib" / "out");
                  return bytes;
                },
                ""},
           Case{"absolute link",
                [&] {
                  fs::create_symlink("/etc", work() / TOP / "etc");
                  auto bytes = pack();
                  fs::remove(work() / TOP / "etc");
                  return bytes;
                },
                "archive entry escapes the install folder: " + TOP + "/etc"},
           Case{"link leaving the top folder",
                [&] {
                  fs::create_symlink("../../outside", work() / TOP / "bin" / "up");
                  auto bytes = pack();
                  fs::remove(work() / TOP / "bin" / "up");
                  return bytes;
                },
                "archive entry escapes the install folder: " + TOP + "/bin/up"},
           Case{"fifo",
                [&] {
                  sh("mkfifo '" + (work() / TOP / "bin" / "pipe").string() + "'");
                  auto bytes = pack();
                  fs::remove(work() / TOP / "bin" / "pipe");
                  return bytes;
                },
                "archive entry escapes the install folder: " + TOP + "/bin/pipe"},
       }) {
    publish(c.make());
    auto installed = install_managed_node_from(base());
    EXPECT_TRUE(fs::is_empty(outside)) << c.name;
    EXPECT_FALSE(fs::exists(state() / "x")) << c.name;
    if (c.want != "-") {
      ASSERT_FALSE(installed) << c.name;
      if (!c.want.empty()) {
        EXPECT_EQ(installed.error().text, c.want) << c.name;
      }
      EXPECT_FALSE(fs::exists(version_dir() / "bin" / "node")) << c.name;
    }
    std::error_code ec;
    fs::remove_all(version_dir(), ec);
    for (const auto& entry : fs::directory_iterator(state() / "runtime"))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".staging")) << c.name;
  }
}

TEST_F(NodeInstall, ConcurrentInstallsFetchOnce) {
  publish(pack());
  std::vector<std::expected<NodeStatus, Error>> results(3);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = install_managed_node_from(base()); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().text;
  EXPECT_EQ(requests("SHASUMS256.txt"), 1u);
  EXPECT_EQ(requests(archive_file_name(NODE_VERSION)), 1u);
}

TEST_F(NodeInstall, AnotherProcessInstallingFirstIsWaitedFor) {
  publish(pack());
  ASSERT_TRUE(runtime_dir());
  // The other process holds the runtime lock while it puts a working runtime in place.
  const fs::path node = version_dir() / "bin" / "node";
  const fs::path ready = root() / "locked";
  auto other = process::Child::spawn(process::Command{
      .program = "/usr/bin/flock",
      .args = {(state() / "runtime.lock").string(), "/bin/sh", "-c",
               "touch '" + ready.string() + "'; sleep 1; mkdir -p '" + node.parent_path().string() +
                   "'; printf '#!/bin/sh\\necho v24.18.1\\n' > '" + node.string() + "'; chmod 755 '" +
                   node.string() + "'"},
      .env = std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(other) << other.error().text;
  for (int i = 0; i < 500 && !fs::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto installed = install_managed_node_from(base());
  EXPECT_EQ(other->wait(), 0);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(installed->path, node.string());
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST(ExtractArchive, FailsClearlyOnWhatIsNotARelease) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "junk.tar.gz") << "not an archive";
  auto junk = extract_archive(dir.path() / "junk.tar.gz", dir.path() / "out");
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().text, HasSubstr("tar exited with status"));

  sh("cd '" + dir.path().string() + "' && echo x > f && tar -czf flat.tar.gz f");
  auto flat = extract_archive(dir.path() / "flat.tar.gz", dir.path() / "flat");
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().text, "extracted archive contained no directory");
}

}  // namespace
}  // namespace quillory::node_runtime
