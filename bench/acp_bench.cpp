// How many JSON lines a second the ACP client's reader takes from a fast agent. The agent is this same
// program started with --flood-agent: it answers the handshake and session/new, and answers each prompt
// with a burst of agent_message_chunk notifications written in large blocks, so the reader (parse,
// classify, update callback, reply text) is what limits the rate. The target is at least 100k lines/s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "agent/acp.h"

namespace {

using namespace std::chrono_literals;
using quillory::acp::Client;

constexpr long LINES_PER_PROMPT = 100'000;

int flood_agent() {
  std::ios::sync_with_stdio(false);
  const std::string chunk =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"token "}}}})"
      "\n";
  std::string line;
  while (std::getline(std::cin, line)) {
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg.contains("method")) continue;
    const std::string method = msg["method"];
    nlohmann::json result = nlohmann::json::object();
    if (method == "initialize") result = {{"protocolVersion", 1}};
    if (method == "session/new") result = {{"sessionId", "bench"}};
    if (method == "session/prompt") {
      std::string block;
      for (long i = 0; i < LINES_PER_PROMPT; ++i) {
        block += chunk;
        if (block.size() > (1 << 16)) {
          std::fwrite(block.data(), 1, block.size(), stdout);
          block.clear();
        }
      }
      std::fwrite(block.data(), 1, block.size(), stdout);
      result = {{"stopReason", "end_turn"}};
    }
    std::string reply =
        nlohmann::json{{"id", msg["id"]}, {"jsonrpc", "2.0"}, {"result", result}}.dump() + "\n";
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

void BM_ReaderLinesFromFastAgent(benchmark::State& state) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto client = Client::start_with_env({self, "--flood-agent"}, {});
  if (!client) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  std::atomic<long> seen = 0;
  client->set_on_update(
      [&](const std::string&, const nlohmann::json&) { seen.fetch_add(1, std::memory_order_relaxed); });
  if (!client->initialize(30s)) {
    state.SkipWithError("initialize failed");
    return;
  }
  auto session = client->new_session("/", {}, 30s);
  if (!session) {
    state.SkipWithError(session.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto result = client->prompt(session->session_id, "go", 120s);
    if (!result) {
      state.SkipWithError(result.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->text.size());
  }
  state.SetItemsProcessed(seen.load());
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(seen.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaderLinesFromFastAgent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--flood-agent") == 0) return flood_agent();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
