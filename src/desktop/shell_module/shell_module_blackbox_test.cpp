// `quillory-desktop` as users run it: its commands and `serve` never load the window toolkit, the tray
// start finds the window shell module beside the program, and a program without its module still runs
// every command and says in one line what is wrong when asked for the tray.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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

// The desktop is one process: the window module brings the toolkit and the window's own code, and takes
// everything else from the program that loads it. A table of the library defined in the module as well
// would be a second copy of it (a second stop-signal watcher's state, a second table of carried work, a
// second shared HTTP client), and what one side registers the other would never see.
TEST_F(DesktopProgram, TheWindowModuleHoldsNoCopyOfTheLibrarysTables) {
  const fs::path module = DESKTOP.parent_path() / "quillory-desktop-shell.so";
  auto symbols = process::run(
      {.program = "nm", .args = {"--defined-only", "--demangle", "--format=sysv", module.string()}}, 60s);
  ASSERT_TRUE(symbols && symbols->status == 0) << (symbols ? symbols->err : symbols.error().text);
  // The window's own namespaces: its start-up, tray, window, page commands and the toolkit's backend.
  const std::vector<std::string> own = {
      "gui::",        "tray_ui::",    "window_ui::",      "commands::",   "gtk_backend::",
      "app_scheme::", "appearance::", "bridge_message::", "nav_policy::", "page_assets::"};
  std::vector<std::string> copies;
  std::istringstream lines(symbols->out);
  for (std::string line; std::getline(lines, line);) {
    // "name|value|class|type|size|line|section". A table is data the program may change: constants
    // (.rodata, and .data.rel.ro once relocated) are left out.
    std::vector<std::string> fields;
    for (std::size_t from = 0, bar; from <= line.size(); from = bar + 1) {
      bar = std::min(line.find('|', from), line.size());
      fields.push_back(line.substr(from, bar - from));
    }
    if (fields.size() != 7) continue;
    const auto trimmed = [](std::string text) {
      text.erase(0, text.find_first_not_of(' '));
      text.erase(text.find_last_not_of(' ') + 1);
      return text;
    };
    const std::string type = trimmed(fields[3]), section = trimmed(fields[6]);
    if (type != "OBJECT" && type != "TLS") continue;
    if (section.starts_with(".rodata") || section.starts_with(".data.rel.ro")) continue;
    const std::string& name = fields[0];
    const auto at = name.find("quillory::");
    if (at == std::string::npos) continue;
    const std::string rest = name.substr(at + std::string_view("quillory::").size());
    if (std::ranges::none_of(own, [&](const std::string& ns) { return rest.starts_with(ns); }))
      copies.push_back(name + " in " + section);
  }
  EXPECT_THAT(copies, ::testing::IsEmpty()) << copies.size() << " tables of the library in " << module;
}

}  // namespace
}  // namespace quillory
