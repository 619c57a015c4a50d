// Installs on a machine without Node.js: the release comes from the stand-in cloud, which each test serves
// on a port of its own and names as the release server (test builds only).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/process.h"
#include "base/test_support.h"
#include "build_config.h"
#include "discovery/adapter_install_run.h"
#include "discovery/discovery_test_support.h"
#include "discovery/node_runtime.h"
#include "testing/fake_cloud.h"

namespace quillory::adapter_install {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeMachine;
using testing_support::read_text;

class Provisioning : public FakeMachine {
 protected:
  Provisioning() {
    env_.set("QUILLORY_TEST_NODE_DIST_BASE", cloud_.base_url() + "/dist");
    env_.set("FAKE_NPM_LOG", log().string());
    env_.set("FAKE_AGENT", FAKE_AGENT_PROGRAM);
    env_.set("FAKE_NPM_MODE", "ok");
  }
  void SetUp() override {
    if (!build::TEST_ENDPOINTS) GTEST_SKIP() << "this build lets no test name its release server";
  }
  fs::path log() const { return root() / "log"; }
  fs::path managed_bin() const { return state() / "runtime" / "node-v24.18.1" / "bin"; }

  void publish_release() {
    const std::string top = "node-v24.18.1-" + std::string(node_runtime::PLATFORM_TAG);
    const fs::path work = root() / "work";
    script(work / top / "bin" / "node", "echo v24.18.1");
    fs::copy_file(FAKE_NPM, work / top / "bin" / "npm");
    const fs::path archive = root() / "node.tar.gz";
    auto packed = process::run(
        process::Command{
            .program = "/bin/sh",
            .args = {"-c", "cd '" + work.string() + "' && tar -czf '" + archive.string() + "' " + top},
            .env = std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"}}},
        std::chrono::seconds(60));
    ASSERT_TRUE(packed && packed->status == 0);
    const std::string bytes = read_text(archive);
    const std::string name = node_runtime::archive_file_name(node_runtime::NODE_VERSION);
    cloud_.publish_download("/dist/v24.18.1/" + name, bytes);
    cloud_.publish_download("/dist/v24.18.1/SHASUMS256.txt", crypto::sha256_hex(bytes) + "  " + name + "\n");
  }

  fake_cloud::FakeCloud cloud_;
  test_support::EnvOverrides env_;
};

TEST_F(Provisioning, InstallsNodeFirstAndRunsItsNpmWithItFirstOnPath) {
  publish_release();
  auto installed = install_adapter("codex");
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_TRUE(installed->ok) << installed->message;
  EXPECT_NE(read_text(log()).find("PATH " + managed_bin().string() + ":" + bin().string() + "\n"),
            std::string::npos)
      << read_text(log());
  EXPECT_EQ(cloud_.requests("GET", "/dist/v24.18.1/SHASUMS256.txt").size(), 1u);
}

TEST_F(Provisioning, AFailedDownloadEndsTheInstallBeforeNpm) {
  auto installed = install_adapter("claude_code");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text,
            "could not provision a JavaScript runtime: checksums returned HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(log()));
}

// A program used by hand names no release server: its download fails instead of taking a test's release.
TEST_F(Provisioning, WithoutANamedReleaseServerNoTestsStandInIsReached) {
  publish_release();
  env_.unset("QUILLORY_TEST_NODE_DIST_BASE");
  auto installed = install_adapter("codex");
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().text.starts_with("could not provision a JavaScript runtime: "))
      << installed.error().text;
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(fs::exists(log()));
}

}  // namespace
}  // namespace quillory::adapter_install
