// worker_host: the claim loop in the foreground, started as the `worker` command starts it (state with a
// fresh access token, the default agent found by discovery, an idle limit of 300 s, at most 8 tasks), with
// SIGTERM and SIGINT as its orderly stop. Black-box tests and the benchmark run it against the stand-in
// cloud.
//
//   worker_host [--once] [--poll DURATION]     DURATION: 500ms, 2m, 7s or a bare 7 (seconds)
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/cli.h"
#include "worker/worker_loop.h"

namespace {

using namespace quillory;
using namespace std::chrono_literals;

std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text) {
  std::string_view digits = text;
  std::chrono::nanoseconds unit = 1s;
  if (digits.ends_with("ms")) {
    digits.remove_suffix(2);
    unit = 1ms;
  } else if (digits.ends_with("m")) {
    digits.remove_suffix(1);
    unit = 60s;
  } else if (digits.ends_with("s")) {
    digits.remove_suffix(1);
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      n > static_cast<std::uint64_t>(std::chrono::nanoseconds::max() / unit))
    return std::unexpected(fmt::format("poll: cannot read {} as a duration", text::quoted(text)));
  return unit * static_cast<std::int64_t>(n);
}

std::expected<void, std::string> run_host(const std::vector<std::string>& args,
                                          const worker::StopSender& stop) {
  worker::Options options;
  options.poll = 3s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--once") {
      options.once = true;
    } else if (args[i] == "--poll") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--poll requires a duration"));
      auto poll = parse_duration(args[++i]);
      if (!poll) return std::unexpected(poll.error());
      options.poll = *poll;
    } else {
      return std::unexpected("unknown worker flag " + text::quoted(args[i]));
    }
  }
  auto state = cli::ready_state();
  if (!state) return std::unexpected(state.error());
  if (state->runtime_id.empty()) return std::unexpected(std::string("no runtime_id; run: quillory register"));
  options.api = runtimeapi::Client::make(state->base_url, state->access_token);
  options.runtime_id = state->runtime_id;
  options.access_token = state->access_token;
  options.mcp_url = state->mcp_url();
  options.acp_idle = 300s;
  options.max_tasks = 8;
  std::fputs(fmt::format("Worker runtime={} base={} once={} acp_idle=300s\n", state->runtime_id,
                         state->base_url, options.once)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  return worker::run(std::move(options), stop.subscribe());
}

}  // namespace

int main(int argc, char** argv) {
  quillory::worker::StopSender stop(false);
  // Before any thread starts, so that every thread leaves the two signals to the watcher.
  quillory::worker::stop_on_signals(stop);
  const auto done = run_host(std::vector<std::string>(argv + 1, argv + argc), stop);
  if (!done) {
    std::fprintf(stderr, "error: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
