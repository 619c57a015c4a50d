// What finding the libraries a restricted turn's harness loads adds to the turn's start, on a large Python
// install: its interpreter, 3,000 extension modules in lib-dynload and site-packages, each needing a keg's
// library through its runpath, and 20,000 other files. The places of the interpreter are found as a turn
// finds them (agent_program_places): on the install without its modules, on the first turn that sees the
// install, and on later turns, which read no folder or module that has not changed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/execution_policy.h"

namespace {

namespace fs = std::filesystem;
using namespace quillory;

constexpr int MODULES = 3000;
constexpr int PACKAGES = 200;
constexpr int FILES_PER_PACKAGE = 100;

struct World {
  fs::path root, module_source, keg;
  int installs = 0;
};

World& world() {
  static World w = [] {
    World out;
    std::string pattern = "/var/tmp/quillory-library-search-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    out.root = pattern;
    fs::create_directories(out.root / "state");
    fs::create_directories(out.root / "home");
    fs::create_directories(out.root / "ws");
    ::setenv("QUILLORY_DESKTOP_HOME", (out.root / "state").c_str(), 1);
    ::setenv("HOME", (out.root / "home").c_str(), 1);
    out.keg = out.root / "keg/openssl/lib";
    fs::create_directories(out.keg);
    std::ofstream(out.root / "ssl.c") << "int ssl_ready(void) { return 1; }\n";
    std::ofstream(out.root / "module.c")
        << "int ssl_ready(void);\nint module_init(void) { return ssl_ready(); }\n";
    const std::string cc =
        "cc -shared -fPIC -o " + (out.keg / "libssl_x.so").string() + " " + (out.root / "ssl.c").string() +
        " -Wl,-soname,libssl_x.so && cc -shared -fPIC -o " + (out.root / "module.so").string() + " " +
        (out.root / "module.c").string() + " -L" + out.keg.string() +
        " -l:libssl_x.so -Wl,--enable-new-dtags,-rpath," + out.keg.string();
    if (std::system(cc.c_str()) != 0) std::abort();
    out.module_source = out.root / "module.so";
    return out;
  }();
  return w;
}

// A Python install at a new path, so that nothing of it was seen before; its interpreter.
fs::path python_install(bool with_modules) {
  World& w = world();
  const fs::path prefix = w.root / ("python-" + std::to_string(w.installs++));
  const fs::path lib = prefix / "lib/python3.12";
  fs::create_directories(prefix / "bin");
  fs::copy_file("/bin/true", prefix / "bin/python3.12");
  fs::create_directories(lib / "lib-dynload");
  std::ofstream(lib / "os.py") << "# the standard library\n";
  for (int p = 0; p < PACKAGES; ++p) {
    const fs::path package = lib / "site-packages" / ("package" + std::to_string(p));
    fs::create_directories(package);
    for (int f = 0; f < FILES_PER_PACKAGE; ++f)
      std::ofstream(package / ("module" + std::to_string(f) + ".py")) << "x = 1\n";
  }
  if (with_modules)
    for (int m = 0; m < MODULES; ++m) {
      const fs::path folder = m < MODULES / 2
                                  ? lib / "lib-dynload"
                                  : lib / "site-packages" / ("package" + std::to_string(m % PACKAGES));
      fs::copy_file(w.module_source,
                    folder / ("_ext" + std::to_string(m) + ".cpython-312-x86_64-linux-gnu.so"));
    }
  return prefix / "bin/python3.12";
}

std::size_t places_of(const fs::path& python) {
  const fs::path ws = world().root / "ws";
  const execution_policy::ExecutionPolicy policy{.task_id = "bench",
                                                 .document_id = "doc",
                                                 .roots = {ws},
                                                 .cwd = ws,
                                                 .containment = execution_policy::Containment::OsSandbox};
  auto places = execution_policy::agent_program_places(policy, {python.string()}, "/usr/bin");
  if (!places) std::abort();
  return places->size();
}

void report(benchmark::State& state, std::size_t places) {
  state.counters["places"] = static_cast<double>(places);
}

void BM_TurnStart_InstallWithoutModules(benchmark::State& state) {
  const fs::path python = python_install(false);
  std::size_t places = 0;
  for (auto _ : state) places = places_of(python);
  report(state, places);
}

void BM_TurnStart_3000Modules_FirstTurn(benchmark::State& state) {
  std::size_t places = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path python = python_install(true);
    state.ResumeTiming();
    places = places_of(python);
  }
  report(state, places);
}

void BM_TurnStart_3000Modules_LaterTurns(benchmark::State& state) {
  const fs::path python = python_install(true);
  std::size_t places = places_of(python);
  for (auto _ : state) places = places_of(python);
  report(state, places);
}

BENCHMARK(BM_TurnStart_InstallWithoutModules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnStart_3000Modules_FirstTurn)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TurnStart_3000Modules_LaterTurns)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(world().root, ec);
  return 0;
}
