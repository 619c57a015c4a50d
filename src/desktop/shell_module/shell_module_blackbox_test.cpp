// `quillory-desktop` as users run it: its commands and `serve` never load the window toolkit, the tray
// start finds the window shell module beside the program, and a program without its module still runs
// every command and says in one line what is wrong when asked for the tray.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "base/test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Env = std::vector<std::pair<std::string, std::string>>;

const fs::path DESKTOP = QUILLORY_DESKTOP_PROGRAM;

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override { test_support::make_state_dir(dir_.path() / "state"); }

  // A private home and state, tokens in memory, and no display: a tray that did start would fail at once.
  Env env() const {
    Env env;
    for (auto& [name, value] : test_support::environment_now())
      if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QUILLORY_DESKTOP_IPC_ADDR")
        env.emplace_back(name, value);
    env.emplace_back("HOME", (dir_.path() / "home").string());
    env.emplace_back("QUILLORY_DESKTOP_HOME", (dir_.path() / "state").string());
    env.emplace_back("QUILLORY_DESKTOP_SECRETS", "memory");
    env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    return env;
  }

  process::Output run(const fs::path& program, std::vector<std::string> args) const {
    auto out = process::run(
        {.program = program.string(), .args = std::move(args), .env = env(), .cwd = dir_.path()}, 60s);
    EXPECT_TRUE(out) << (out ? "" : out.error().text);
    return out ? *out : process::Output{};
  }

  test_support::TempDir dir_{"quillory-desktop-module"};
};

bool maps_toolkit(const std::string& maps) {
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "appindicator",
                              "quillory-desktop-shell"})
    if (maps.find(library) != std::string::npos) return true;
  return false;
}

TEST_F(DesktopProgram, ServesWithoutTheWindowToolkit) {
  fs::create_directories(dir_.path() / "home");
  auto server = process::Child::spawn({.program = DESKTOP.string(),
                                       .args = {"serve", "--addr", "127.0.0.1:0"},
                                       .env = env(),
                                       .cwd = dir_.path()});
  ASSERT_TRUE(server) << server.error().text;
  const std::string first = test_support::read_first_line(server->stdout_fd(), 30s);
  ASSERT_THAT(first, StartsWith("Daemon listening on http://127.0.0.1:"));
  const std::string maps =
      test_support::read_file(fs::path("/proc") / std::to_string(server->pid()) / "maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_FALSE(maps_toolkit(maps)) << maps;
  server->kill_group(SIGTERM);
  EXPECT_TRUE(server->wait_for(30s));
}

TEST_F(DesktopProgram, StartsTheShellFromTheModuleBesideIt) {
  // The module's own toolkit says there is no display: the module was found, checked and started.
  auto tray = run(DESKTOP, {});
  EXPECT_EQ(tray.status, 1);
  EXPECT_EQ(tray.err, "error while building Quillory Desktop: cannot open display\n");
}

TEST_F(DesktopProgram, WithoutItsModuleRunsCommandsAndRefusesOnlyTheTray) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(DESKTOP, bin / "quillory-desktop");
  fs::create_symlink(bin / "quillory-desktop", bin / "quillory");

  auto tray = run(bin / "quillory-desktop", {});
  EXPECT_EQ(tray.status, 1);
  EXPECT_EQ(tray.err, "error while building Quillory Desktop: the window shell: cannot open " +
                          (bin / "quillory-desktop-shell.so").string() +
                          " (No such file or directory); reinstall Quillory Desktop\n");
  EXPECT_EQ(tray.out, "");

  // Each name answers as its program in the build tree does.
  for (const auto& [program, as_built] : {std::pair{bin / "quillory-desktop", DESKTOP},
                                          std::pair{bin / "quillory", fs::path(QUILLORY_PROGRAM)}}) {
    SCOPED_TRACE(program);
    const auto expected = run(as_built, {"version"});
    ASSERT_EQ(expected.status, 0) << expected.err;
    auto version = run(program, {"version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, expected.out);
  }
}

}  // namespace
}  // namespace quillory
