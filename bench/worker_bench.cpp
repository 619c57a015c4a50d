// The claim loop's promptness and its idle cost, measured on worker_host against the in-process stand-in
// cloud with the scripted agent as the harness:
//   - EnqueueToClaim: 20 tasks enqueued at random moments of a `--poll 3s` worker; the largest time from
//     an enqueue to the claim that takes the task must stay within the poll interval + 50 ms;
//   - IdleFootprint: a fresh worker_host left idle for 60 s must stay under 20 MB resident and spend
//     under 0.3 s of CPU time (user + system) in that window.
// The tokens reach worker_host through the Secret Service, so run it through bench/worker_bench.sh, which
// builds the release programs and gives the run a private D-Bus session with a throw-away keyring.
//
//   worker_bench --host PATH --agent PATH     (plus Google Benchmark's flags)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "state/config.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillory;

fs::path HOST, AGENT;
bool TARGETS_MET = true;

constexpr auto POLL = 3s;
constexpr auto LATENCY_ALLOWANCE = 50ms;
constexpr double RSS_LIMIT_MB = 20.0;
constexpr double CPU_LIMIT_S = 0.3;

// A private world: HOME, state directory, keyring service, a workspace and the agent on PATH as `gemini`,
// signed in to the cloud with a registered runtime.
class World {
 public:
  explicit World(fake_cloud::FakeCloud& cloud) : cloud_(cloud) {
    std::string pattern = "/var/tmp/quillory-worker-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(pattern);
    for (const char* d : {"home", "state", "ws", "bin"}) fs::create_directories(root_ / d);
    fs::create_symlink(AGENT, root_ / "bin" / "gemini");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("QUILLORY_DESKTOP_HOME", (root_ / "state").c_str(), 1);
    ::setenv("QUILLORY_DESKTOP_KEYRING_SERVICE",
             ("quillory-worker-bench-" + root_.filename().string()).c_str(), 1);
    ::unsetenv("QUILLORY_DESKTOP_SECRETS");
    ::setenv("PATH", ((root_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

    runtime_id_ = cloud_.add_runtime();
    check(fake_cloud::sign_in_state(cloud_).stored, "sign-in could not be stored (is a keyring running?)");
    check(config::update([&](config::State& st) {
            st.runtime_id = runtime_id_;
            st.allow_full_user_agent = true;
            st.default_workspace_roots = {(root_ / "ws").string()};
          }).has_value(),
          "state could not be written");
  }
  ~World() {
    (void)config::clear_session();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  process::Child start_host() const {
    process::Command command{.program = HOST.string(),
                             .args = {"--poll", std::to_string(POLL.count()) + "s"},
                             .cwd = root_ / "ws",
                             .out = process::Stdio::Null,
                             .err = process::Stdio::Null};
    auto child = process::Child::spawn(command);
    check(child.has_value(), "worker_host did not start");
    return std::move(*child);
  }

  // Until the host has made its first claim: it is past start-up and in its loop.
  void wait_running() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (cloud_.requests("POST", "/agent-runtime/v1/tasks/claim").empty()) {
      check(std::chrono::steady_clock::now() < deadline, "worker_host never claimed");
      std::this_thread::sleep_for(5ms);
    }
  }

  const std::string& runtime_id() const { return runtime_id_; }

  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
  }

 private:
  fake_cloud::FakeCloud& cloud_;
  fs::path root_;
  std::string runtime_id_;
};

void stop_host(process::Child& host) {
  ::kill(host.pid(), SIGTERM);
  if (!host.wait_for(10s)) host.kill_group(SIGKILL);
}

void BM_EnqueueToClaim(benchmark::State& state) {
  for (auto _ : state) {
    fake_cloud::FakeCloud cloud;
    World world(cloud);
    auto host = world.start_host();
    world.wait_running();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause_ms(0, 3500);
    double worst_ms = 0, total_ms = 0;
    constexpr int TASKS = 20;
    for (int i = 0; i < TASKS; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      const auto id = cloud.enqueue_task("doc-" + std::to_string(i), "hello",
                                         {{"runtime_id", world.runtime_id()}, {"kind", "answer_comment"}});
      const auto enqueued = std::chrono::steady_clock::now();
      while (cloud.task(id)->status == "queued") {
        World::check(std::chrono::steady_clock::now() - enqueued < 30s, "a task was never claimed");
        std::this_thread::sleep_for(200us);
      }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - enqueued).count();
      worst_ms = std::max(worst_ms, ms);
      total_ms += ms;
      // One task at a time: the next enqueue meets an idle loop.
      const auto claimed = std::chrono::steady_clock::now();
      while (cloud.task(id)->status != "completed" && cloud.task(id)->status != "failed") {
        World::check(std::chrono::steady_clock::now() - claimed < 60s, "a task never completed");
        std::this_thread::sleep_for(5ms);
      }
    }
    stop_host(host);
    const double limit_ms = std::chrono::duration<double, std::milli>(POLL + LATENCY_ALLOWANCE).count();
    state.counters["worst_ms"] = worst_ms;
    state.counters["mean_ms"] = total_ms / TASKS;
    state.counters["limit_ms"] = limit_ms;
    if (worst_ms > limit_ms) TARGETS_MET = false;
  }
}
BENCHMARK(BM_EnqueueToClaim)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Resident set size in MB from /proc/<pid>/status.
double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// User + system CPU seconds from /proc/<pid>/stat (fields 14 and 15, after the parenthesised name).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_IdleFootprint(benchmark::State& state) {
  for (auto _ : state) {
    fake_cloud::FakeCloud cloud;
    World world(cloud);
    auto host = world.start_host();
    world.wait_running();
    const double cpu_before = cpu_seconds(host.pid());
    double peak_mb = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      peak_mb = std::max(peak_mb, rss_mb(host.pid()));
      std::this_thread::sleep_for(100ms);
    }
    const double cpu = cpu_seconds(host.pid()) - cpu_before;
    const auto turns = cloud.requests("POST", "/agent-runtime/v1/tasks/claim").size();
    stop_host(host);
    state.counters["rss_peak_mb"] = peak_mb;
    state.counters["cpu_s"] = cpu;
    state.counters["claims"] = static_cast<double>(turns);
    if (peak_mb >= RSS_LIMIT_MB || cpu >= CPU_LIMIT_S) TARGETS_MET = false;
  }
}
BENCHMARK(BM_IdleFootprint)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--host" || arg == "--agent") && i + 1 < argc) {
      // Absolute: the host starts in a workspace of its own.
      (arg == "--host" ? HOST : AGENT) = fs::absolute(argv[++i]);
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (HOST.empty() || AGENT.empty()) {
    std::fprintf(stderr, "usage: worker_bench --host PATH --agent PATH [benchmark flags]\n");
    return 2;
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("targets: enqueue-to-claim <= %lld ms, idle < %.0f MB RSS and < %.1f s CPU over 60 s: %s\n",
              static_cast<long long>((POLL + LATENCY_ALLOWANCE) / 1ms), RSS_LIMIT_MB, CPU_LIMIT_S,
              TARGETS_MET ? "met" : "MISSED");
  return TARGETS_MET ? 0 : 1;
}
