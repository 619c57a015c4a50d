// The Codex reader over a full history folder: 200 rollout files of 1 MiB each, read line by line, with
// throughput in bytes of history per second (`MB_per_s`, decimal megabytes, beside Google Benchmark's own
// bytes_per_second in MiB). The goal is at least 40 MB/s in a Release build (`goal_MB_per_s`).
//
// The heap is measured in a program of its own, harness_scan_heap_bench (this file built with
// QUILLORY_COUNT_HEAP): it reads one rollout file of growing size and reports the peak of heap memory the
// scan held above what it started with (`peak_heap_kib`), which must stay flat in the file size, since only
// the current line and the read buffer are held, never the file. Counting every allocation replaces the
// global operator new, which slows the scan: the speed is timed only in the program that does not count.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "base/datetime.h"
#include "discovery/harness_scan.h"

#ifdef QUILLORY_COUNT_HEAP
namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_alloc(void* p) {
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  if (!p) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}
#endif

namespace {

namespace fs = std::filesystem;
namespace hs = quillory::harness_scan;

constexpr std::size_t MIB = 1u << 20;

// Lines shaped like a Codex rollout's: the session's cwd, turn contexts, tool calls with shell commands,
// and messages and tool outputs of a few hundred bytes to a few KiB.
std::string rollout_body(std::size_t size, int seed) {
  std::string body;
  body +=
      nlohmann::json{
          {"type", "session_meta"},
          {"payload", {{"cwd", "/Users/ann/app" + std::to_string(seed % 20)}, {"git", {{"branch", "main"}}}}}}
          .dump() +
      "\n";
  for (int i = 0; body.size() < size; ++i) {
    nlohmann::json line;
    switch (i % 4) {
      case 0:
        line = {
            {"type", "response_item"},
            {"payload",
             {{"type", "function_call"},
              {"name", i % 8 ? "shell" : "mcp__docs__search"},
              {"arguments",
               nlohmann::json{{"cmd", "cd repo && npm test -- --filter case" + std::to_string(i)}}.dump()}}}};
        break;
      case 1:
        line = {
            {"type", "response_item"},
            {"payload", {{"type", "function_call_output"}, {"output", std::string(2048 + i % 1024, 'o')}}}};
        break;
      case 2:
        line = {{"type", "turn_context"},
                {"payload", {{"workspace_roots", {"/Users/ann/app"}}, {"model", "gpt-5"}}}};
        break;
      default:
        line = {{"type", "response_item"},
                {"payload",
                 {{"type", "message"},
                  {"role", "assistant"},
                  {"content", {{{"type", "output_text"}, {"text", std::string(300 + i % 200, 't')}}}}}}};
    }
    body += line.dump() + "\n";
  }
  body.resize(size);  // the last line may be cut, as a history being written would be
  return body;
}

class Home {
 public:
  Home() {
    std::string pattern = (fs::temp_directory_path() / "quillory-scan-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }

  void rollout(const std::string& name, const std::string& body) const {
    const fs::path dir = root_ / ".codex/sessions/2025/01/02";
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << body;
  }

 private:
  fs::path root_;
};

#ifndef QUILLORY_COUNT_HEAP
void scan_codex_history(benchmark::State& state) {
  static const Home home = [] {
    Home h;
    for (int i = 0; i < 200; ++i) h.rollout("rollout-" + std::to_string(i) + ".jsonl", rollout_body(MIB, i));
    return h;
  }();
  hs::Options options;
  options.home = home.path();
  std::uint64_t sessions = 0;
  for (auto _ : state) {
    auto result = hs::scan_codex(options);
    sessions = result.sessions_scanned;
    benchmark::DoNotOptimize(result);
  }
  state.counters["sessions"] = static_cast<double>(sessions);
  const auto bytes = static_cast<double>(state.iterations() * 200 * MIB);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["goal_MB_per_s"] = 40;
}
#else
void scan_codex_peak_heap(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * MIB;
  const Home home;
  home.rollout("rollout-1.jsonl", rollout_body(size, 1));
  hs::Options options;
  options.home = home.path();
  options.max_bytes = 64 * MIB;
  std::size_t held = 0;
  for (auto _ : state) {
    peak_bytes = live_bytes.load();
    const std::size_t base = live_bytes.load();
    auto result = hs::scan_codex(options);
    benchmark::DoNotOptimize(result);
    held = std::max(held, peak_bytes.load() - base);
  }
  state.counters["peak_heap_kib"] = static_cast<double>(held) / 1024;
}
#endif

}  // namespace

#ifdef QUILLORY_COUNT_HEAP
BENCHMARK(scan_codex_peak_heap)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
#else
BENCHMARK(scan_codex_history)->Unit(benchmark::kMillisecond);
#endif
