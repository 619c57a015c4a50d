// The strict reader against nlohmann's plain parse on a document of about 1 MB. The strict reader keeps
// positions and repeated keys, and the goal is to stay within twice the plain parse's time.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"

namespace {

// Times three ways of reading one shared JSON text: nlohmann's parse, the strict parse, and the
// strict parse followed by conversion to a value. The text is built once, on the first call, and
// each benchmark reports bytes per second over its size, so the rates compare directly.
const std::string& document() {
  static const std::string doc = [] {
    nlohmann::json tasks = nlohmann::json::array();
    // Stops once the tasks' separate dumps total 1,048,576 bytes; the final text is somewhat
    // larger, since nesting indents each task further.
    for (std::size_t i = 0, size = 0; size < (1u << 20); ++i) {
      // Document ids repeat every 97 tasks: task 97 gets "doc-0" again.
      tasks.push_back({{"task_id", "task-" + std::to_string(i)},
                       {"document_id", "doc-" + std::to_string(i % 97)},
                       {"kind", "answer_comment"},
                       {"generation", i},
                       {"prompt", "Please summarise section " + std::to_string(i) + " in two lines."},
                       {"progress", {{"steps", {1, 2, 3}}, {"ratio", 0.25}, {"done", false}}},
                       {"selection", {{"text", "quoted text \u00e9"}, {"anchor_id", nullptr}}}});
      size += tasks.back().dump(2).size();
    }
    return nlohmann::json{{"tasks", tasks}}.dump(2);
  }();
  return doc;
}

void plain_parse(benchmark::State& state) {
  // Builds the text before the timed loop, so its construction is not counted as parsing.
  document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

void strict_parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quillory::json::parse(document()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

void strict_parse_to_value(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = quillory::json::parse(document());
    // The time beyond strict_parse is the cost of conversion.
    benchmark::DoNotOptimize(quillory::json::to_value(*tree));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

}  // namespace

BENCHMARK(plain_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(strict_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(strict_parse_to_value)->Unit(benchmark::kMillisecond);
