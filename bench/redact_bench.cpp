// The upload scrubber on 1 MB texts: plain prose, and texts made of URL starts that no rule consumes,
// which must cost no more than one read of the text (goal: well under a second per megabyte).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "cloud/runtimeapi_redact.h"

namespace {

std::string megabyte_of(std::string_view unit) {
  std::string s;
  while (s.size() < (1u << 20)) s += unit;
  return s;
}

void scrub(benchmark::State& state, std::string_view unit) {
  const std::string text = megabyte_of(unit);
  for (auto _ : state) benchmark::DoNotOptimize(quillory::runtimeapi::redact_success_text(text, text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK_CAPTURE(scrub, prose, "The quick brown fox jumps over the lazy dog. ")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scrub, http_urls, "http://a)")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scrub, mcp_urls, "(mcp://h)")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scrub, unquoted_keys, "token:'")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
