// How many JSON lines a second the ACP client's reader takes from a fast agent. The agent is this same
// program started with --flood-agent: it answers the handshake and session/new, and answers each prompt
// with a burst of agent_message_chunk notifications written in large blocks, so the reader (parse,
// classify, update callback, reply text) is what limits the rate. The target is at least 100k lines/s.
//
// For comparison, BM_GetlineLinesFromFastAgent reads the same agent's pipe with nothing but std::getline
// and a search for the prompt's reply: what the pipe and the agent deliver when no client stands between.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <iostream>
#include <string>

#include "agent/acp.h"
#include "base/process.h"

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

// The flood agent's handshake and one prompt per iteration, written as the client would write them; the
// replies are found by their id, every other line is only counted.
void BM_GetlineLinesFromFastAgent(benchmark::State& state) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto agent = quillory::process::Child::spawn({.program = self,
                                                .args = {"--flood-agent"},
                                                .in = quillory::process::Stdio::Pipe,
                                                .err = quillory::process::Stdio::Inherit});
  if (!agent) {
    state.SkipWithError(agent.error().text.c_str());
    return;
  }
  __gnu_cxx::stdio_filebuf<char> out_buffer(agent->take_stdin(), std::ios::out);
  __gnu_cxx::stdio_filebuf<char> in_buffer(agent->take_stdout(), std::ios::in);
  std::ostream to_agent(&out_buffer);
  std::istream from_agent(&in_buffer);
  long seen = 0;
  std::string line;
  int next_id = 0;
  // Sends a request and reads until its reply; false when the pipe ends first.
  auto call = [&](const std::string& method, const std::string& params) {
    const std::string id = std::to_string(next_id++);
    to_agent << R"({"jsonrpc":"2.0","id":)" << id << R"(,"method":")" << method << R"(","params":)" << params
             << "}\n"
             << std::flush;
    const std::string reply = R"({"id":)" + id + ",";
    while (std::getline(from_agent, line)) {
      if (line.compare(0, reply.size(), reply) == 0) return true;
      ++seen;
    }
    return false;
  };
  if (!call("initialize", R"({"protocolVersion":1})") ||
      !call("session/new", R"({"cwd":"/","mcpServers":[]})")) {
    state.SkipWithError("handshake failed");
    return;
  }
  seen = 0;
  for (auto _ : state) {
    if (!call("session/prompt", R"({"sessionId":"bench","prompt":[{"type":"text","text":"go"}]})")) {
      state.SkipWithError("the agent ended");
      return;
    }
  }
  state.SetItemsProcessed(seen);
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetlineLinesFromFastAgent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--flood-agent") == 0) return flood_agent();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
