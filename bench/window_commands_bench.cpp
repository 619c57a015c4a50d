// The window's name check as the page calls it on every keystroke: the profile store read under its
// locks, the machine's label and the collision rule, against a store of 100 profiles. The goal is at most
// 2 ms a call in a Release build.
//
// Runs in a private state directory (temp HOME and QUILLORY_DESKTOP_HOME, memory token store) that it
// removes at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop/commands/commands_forms.h"
#include "profiles/agent_profiles.h"

namespace {

namespace fs = std::filesystem;

constexpr int STORED_PROFILES = 100;

// Fills the store once; the name checked clashes with a profile in the middle of it.
bool fill_store(const fs::path& work) {
  for (int i = 0; i < STORED_PROFILES; ++i) {
    quillory::agent_profiles::NewProfile input;
    input.name = "Agent " + std::to_string(i);
    input.harness_id = i % 2 == 0 ? "codex" : "claude_code";
    input.identity_prompt = std::string(400, 'p');
    input.workspaces = {quillory::agent_profiles::WorkspaceScope{work.string()}};
    if (!quillory::agent_profiles::create(std::move(input))) return false;
  }
  return true;
}

void BM_CheckAgentName(benchmark::State& state) {
  for (auto _ : state) {
    auto check = quillory::commands::ui_check_agent_name("  agent 50 ", "");
    if (!check || !check->duplicate) {
      state.SkipWithError("the name check did not find the clash");
      return;
    }
    benchmark::DoNotOptimize(check);
  }
}
BENCHMARK(BM_CheckAgentName)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char templ[] = "/tmp/quillory-window-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const fs::path root = templ;
  fs::create_directories(root / "home");
  fs::create_directories(root / "work");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("QUILLORY_DESKTOP_HOME", (root / "state").c_str(), 1);
  ::setenv("QUILLORY_DESKTOP_SECRETS", "memory", 1);
  int status = 1;
  if (fill_store(root / "work")) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    status = 0;
  } else {
    std::fputs("window_commands_bench: cannot fill the profile store\n", stderr);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
