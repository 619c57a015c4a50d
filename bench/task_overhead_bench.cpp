// What the worker adds to a task: `quillory worker` (polling every 3 s) against the in-process stand-in
// cloud, with the scripted agent as the harness, which answers at once.
//   - TaskOverhead: 15 tasks one after the other; for each, the time from its claim at the cloud to its
//     completion there, less the agent's own start and reply measured alone (the scripted agent driven
//     through initialize, session/new and one prompt over its pipes, the median of 15 runs). The median
//     must stay under 50 ms. Also the median number of requests and of new connections (client ports the
//     cloud had not seen before) between a task's claim and its completion.
//     Where the time went, from when each request reached the cloud (medians): the claim to the start, the
//     start to the first progress post (the heartbeat and the turn's threads between), that post to the
//     heartbeat that reports the turn's provenance (the launcher, the agent, its end and the session
//     record), and that heartbeat to the completion.
//   - TasksPerMinute: 60 tasks on 60 documents queued at once; how many tasks a minute one worker completes
//     from its first claim to its last completion.
// The tokens reach the worker through the Secret Service, so run it through bench/worker_bench.sh, which
// builds the release programs and gives the run a private D-Bus session with a throw-away keyring.
//
//   task_overhead_bench --host PATH-OF-quillory --agent PATH     (plus Google Benchmark's flags)
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "bench/worker_world.h"

namespace {

using namespace worker_bench;
using Clock = std::chrono::steady_clock;

bool TARGETS_MET = true;
constexpr double OVERHEAD_LIMIT_MS = 50.0;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One JSON line from the agent, or an empty value at the deadline or end of its output.
nlohmann::json read_line(int fd, std::string& pending, Clock::time_point deadline) {
  for (;;) {
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      auto line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return nlohmann::json::parse(line, nullptr, false);
    }
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// The agent alone: started, asked to initialize, open a session and answer one prompt; until its answer.
double agent_alone_ms(const fs::path& cwd) {
  const auto started = Clock::now();
  auto child = process::Child::spawn(
      {.program = AGENT.string(), .in = process::Stdio::Pipe, .err = process::Stdio::Null});
  World::check(child.has_value(), "the agent did not start");
  const auto deadline = started + 10s;
  std::string pending;
  const auto ask = [&](int id, const char* method, nlohmann::json params) {
    const std::string line =
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    World::check(::write(child->stdin_fd(), line.data(), line.size()) == static_cast<ssize_t>(line.size()),
                 "cannot write to the agent");
    for (;;) {
      auto msg = read_line(child->stdout_fd(), pending, deadline);
      World::check(!msg.is_discarded() && !msg.is_null(), "the agent did not answer");
      if (msg.contains("id") && msg["id"] == id && !msg.contains("method")) return msg;
    }
  };
  ask(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", nlohmann::json::object()}});
  const auto session =
      ask(2, "session/new", {{"cwd", cwd.string()}, {"mcpServers", nlohmann::json::array()}});
  const std::string id = session["result"].value("sessionId", "");
  ask(3, "session/prompt", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}});
  const double ms = ms_between(started, Clock::now());
  child->close_stdin();
  if (!child->wait_for(5s)) child->kill_group(SIGKILL);
  return ms;
}

void wait_status(fake_cloud::FakeCloud& cloud, const std::string& id, bool done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto status = cloud.task(id)->status;
    if (done ? (status == "completed" || status == "failed") : status != "queued") return;
    World::check(Clock::now() < deadline, done ? "a task never completed" : "a task was never claimed");
    std::this_thread::sleep_for(100us);
  }
}

// The moments of one task's requests as the cloud received them.
struct Stages {
  Clock::time_point claim, start, progress, provenance, complete;
};

std::optional<Stages> stages_of(const std::vector<fake_cloud::LoggedRequest>& requests,
                                const std::string& id) {
  Stages at;
  for (const auto& r : requests) {
    if (r.method != "POST") continue;
    if (at.claim == Clock::time_point{} && r.path.ends_with("/tasks/claim")) at.claim = r.received_at;
    if (r.path.ends_with("/tasks/" + id + "/start")) at.start = r.received_at;
    if (at.progress == Clock::time_point{} && r.path.ends_with("/tasks/" + id + "/progress"))
      at.progress = r.received_at;
    if (at.complete == Clock::time_point{} && r.path.ends_with("/heartbeat")) at.provenance = r.received_at;
    if (r.path.ends_with("/tasks/" + id + "/complete")) at.complete = r.received_at;
  }
  if (at.start == Clock::time_point{} || at.progress == Clock::time_point{} ||
      at.complete == Clock::time_point{} || at.provenance < at.progress)
    return std::nullopt;
  return at;
}

void BM_TaskOverhead(benchmark::State& state) {
  for (auto _ : state) {
    fake_cloud::FakeCloud cloud(0, fake_cloud::Connections::kept_alive);
    World world(cloud);
    std::vector<double> alone;
    for (int i = 0; i < 15; ++i) alone.push_back(agent_alone_ms(fs::temp_directory_path()));
    const double agent_ms = median(alone);

    auto host = world.start_host(3s);
    world.wait_running();
    std::vector<double> overhead, requests, connections;
    std::vector<double> to_start, to_progress, turn, to_complete;
    std::set<int> ports;
    const auto tally = [&](Clock::time_point from, Clock::time_point to) {
      double seen = 0, fresh = 0;
      for (const auto& r : cloud.requests()) {
        if (r.received_at < from || r.received_at > to) {
          ports.insert(r.remote_port);
          continue;
        }
        ++seen;
        if (ports.insert(r.remote_port).second) ++fresh;
      }
      requests.push_back(seen);
      connections.push_back(fresh);
    };
    for (int i = 0; i < 15; ++i) {
      const auto id = cloud.enqueue_task("doc-" + std::to_string(i), "hello",
                                         {{"runtime_id", world.runtime_id()}, {"kind", "answer_comment"}});
      wait_status(cloud, id, false, 30s);
      const auto claimed = Clock::now();
      wait_status(cloud, id, true, 60s);
      const auto completed = Clock::now();
      World::check(cloud.task(id)->status == "completed", "a task failed");
      overhead.push_back(ms_between(claimed, completed) - agent_ms);
      // The claim itself arrived a moment before its status was seen.
      tally(claimed - 50ms, completed);
      std::vector<fake_cloud::LoggedRequest> window;
      for (auto& r : cloud.requests())
        if (r.received_at >= claimed - 50ms && r.received_at <= completed) window.push_back(std::move(r));
      if (const auto at = stages_of(window, id)) {
        to_start.push_back(ms_between(at->claim, at->start));
        to_progress.push_back(ms_between(at->start, at->progress));
        turn.push_back(ms_between(at->progress, at->provenance));
        to_complete.push_back(ms_between(at->provenance, at->complete));
      }
    }
    stop_host(host);
    const double typical = median(overhead);
    state.counters["overhead_ms"] = typical;
    state.counters["overhead_max_ms"] = *std::max_element(overhead.begin(), overhead.end());
    state.counters["agent_alone_ms"] = agent_ms;
    state.counters["claim_to_start_ms"] = median(to_start);
    state.counters["start_to_progress_ms"] = median(to_progress);
    state.counters["turn_with_agent_ms"] = median(turn);
    state.counters["to_complete_ms"] = median(to_complete);
    state.counters["requests_per_task"] = median(requests);
    state.counters["new_conns_per_task"] = median(connections);
    if (typical >= OVERHEAD_LIMIT_MS) TARGETS_MET = false;
  }
}
BENCHMARK(BM_TaskOverhead)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TasksPerMinute(benchmark::State& state) {
  for (auto _ : state) {
    fake_cloud::FakeCloud cloud(0, fake_cloud::Connections::kept_alive);
    World world(cloud);
    auto host = world.start_host(3s);
    world.wait_running();
    constexpr int TASKS = 60;
    std::vector<std::string> ids;
    for (int i = 0; i < TASKS; ++i)
      ids.push_back(cloud.enqueue_task("doc-" + std::to_string(i), "hello",
                                       {{"runtime_id", world.runtime_id()}, {"kind", "answer_comment"}}));
    wait_status(cloud, ids.front(), false, 30s);
    const auto first_claim = Clock::now();
    for (const auto& id : ids) wait_status(cloud, id, true, 120s);
    const double minutes = ms_between(first_claim, Clock::now()) / 60'000.0;
    stop_host(host);
    state.counters["tasks_per_min"] = TASKS / minutes;
  }
}
BENCHMARK(BM_TasksPerMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!take_paths(argc, argv)) {
    std::fprintf(stderr, "usage: task_overhead_bench --host PATH --agent PATH [benchmark flags]\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("target: per-task overhead < %.0f ms: %s\n", OVERHEAD_LIMIT_MS, TARGETS_MET ? "met" : "MISSED");
  return TARGETS_MET ? 0 : 1;
}
