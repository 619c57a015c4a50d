// The claim loop's idle cost and promptness, measured on `quillory worker` as users run it (the shipped
// program, linked as shipped) against the in-process stand-in cloud with the scripted agent as the harness.
// One worker polling every 3 s is left idle for 60 s:
//   - its CPU time (user + system) in that minute must stay under 0.06 s and its resident size under
//     20 MB;
//   - the worst enqueue-to-claim delay is the largest gap between two of its claim requests (a task
//     enqueued just after a claim waits for the next one); it must stay within the poll interval + 50 ms.
// The tokens reach the worker through the Secret Service, so run it through bench/worker_bench.sh, which
// builds the release programs and gives the run a private D-Bus session with a throw-away keyring.
//
//   worker_bench --host PATH-OF-quillory --agent PATH     (plus Google Benchmark's flags)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <set>

#include "bench/worker_world.h"

namespace {

using namespace worker_bench;

bool TARGETS_MET = true;

constexpr auto POLL = 3s;
constexpr auto LATENCY_ALLOWANCE = 50ms;
constexpr double RSS_LIMIT_MB = 20.0;
constexpr double CPU_LIMIT_S = 0.06;

void BM_IdleMinute(benchmark::State& state) {
  for (auto _ : state) {
    fake_cloud::FakeCloud cloud(0, fake_cloud::Connections::kept_alive);
    World world(cloud);
    auto host = world.start_host(POLL);
    world.wait_running();
    const double cpu_before = cpu_seconds(host.pid());
    const auto start = std::chrono::steady_clock::now();
    double peak_mb = 0;
    const auto end = start + 60s;
    while (std::chrono::steady_clock::now() < end) {
      peak_mb = std::max(peak_mb, rss_mb(host.pid()));
      std::this_thread::sleep_for(100ms);
    }
    const double cpu = cpu_seconds(host.pid()) - cpu_before;
    stop_host(host);

    std::set<int> ports_before, ports_new;
    double requests = 0;
    for (const auto& r : cloud.requests()) {
      if (r.received_at < start) {
        ports_before.insert(r.remote_port);
      } else if (r.received_at <= end) {
        ++requests;
        if (!ports_before.contains(r.remote_port)) ports_new.insert(r.remote_port);
      }
    }
    std::vector<std::chrono::steady_clock::time_point> claims;
    for (const auto& r : cloud.requests("POST", "/agent-runtime/v1/tasks/claim"))
      if (r.received_at >= start && r.received_at <= end) claims.push_back(r.received_at);
    double worst_gap_ms = 0;
    for (std::size_t i = 1; i < claims.size(); ++i)
      worst_gap_ms = std::max(worst_gap_ms,
                              std::chrono::duration<double, std::milli>(claims[i] - claims[i - 1]).count());
    const double limit_ms = std::chrono::duration<double, std::milli>(POLL + LATENCY_ALLOWANCE).count();
    state.counters["cpu_s"] = cpu;
    state.counters["rss_peak_mb"] = peak_mb;
    state.counters["claims"] = static_cast<double>(claims.size());
    state.counters["worst_claim_gap_ms"] = worst_gap_ms;
    state.counters["requests"] = requests;
    state.counters["new_conns"] = static_cast<double>(ports_new.size());
    if (peak_mb >= RSS_LIMIT_MB || cpu >= CPU_LIMIT_S || worst_gap_ms > limit_ms || claims.size() < 2)
      TARGETS_MET = false;
  }
}
BENCHMARK(BM_IdleMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!take_paths(argc, argv)) {
    std::fprintf(stderr, "usage: worker_bench --host PATH --agent PATH [benchmark flags]\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "targets: idle < %.2f s CPU and < %.0f MB RSS over 60 s, worst enqueue-to-claim <= %lld ms: %s\n",
      CPU_LIMIT_S, RSS_LIMIT_MB, static_cast<long long>((POLL + LATENCY_ALLOWANCE) / 1ms),
      TARGETS_MET ? "met" : "MISSED");
  return TARGETS_MET ? 0 : 1;
}
