// The developer commands: their dispatcher and help, discover, the foreground worker, enqueue, and the
// poll-interval reader.
#include "cli/cli_dev.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/datetime.h"
#include "base/text.h"
#include "cli/cli_probe.h"
#include "cli/doc_cli_commands.h"
#include "cloud/runtimeapi.h"
#include "discovery/discover_probe.h"
#include "service/status.h"
#include "state/daemon.h"
#include "worker/stop_signal.h"
#include "worker/task_protocol.h"
#include "worker/worker_loop.h"

namespace quillory::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds WORKER_ACP_IDLE = 300s;
constexpr std::size_t WORKER_MAX_TASKS = 8;
constexpr std::string_view KIND_NAMES = "answer_comment|update_document|create_document|chat";

// Every "{}" stands for the program name.
constexpr std::string_view DEV_HELP_TEMPLATE =
    "{} — dev / dogfood commands\n"
    "\n"
    "  {} dev whoami\n"
    "  {} dev discover\n"
    "  {} dev docs\n"
    "  {} dev acp-probe [--agent grok|cmd...] [--prompt TEXT] [--cwd DIR]\n"
    "  {} dev model-probe [--agent ID] [--model ID] [--effort LEVEL] [--all]\n"
    "      Spawn the harness with a model applied and report what it says it is\n"
    "      running. Promotes model support from unverified to verified.\n"
    "  {} dev enqueue --document-id ID [--prompt TEXT]\n"
    "                     [--kind answer_comment|update_document|create_document|chat]\n"
    "                     [--selection TEXT] [--selection-component-id ID] [--selection-anchor-id ID]\n"
    "  {} dev worker [--once] [--poll 3s]\n"
    "  {} dev refresh\n";

Result dev_discover() {
  auto state = config::load_file_only();
  if (!state) return std::unexpected(state.error().text());
  const auto agents = discover::probe_with(discover_opts_with_prefs(*state));
  (void)status::cache_and_save_agents(agents, datetime::now());
  out(discover::to_json(agents).dump(2) + "\n");
  return {};
}

struct WorkerFlags {
  PollDuration poll = std::chrono::duration_cast<PollDuration>(3s);
  bool once = false;
};

std::expected<WorkerFlags, std::string> read_worker_flags(Args words) {
  WorkerFlags flags;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--once") {
      flags.once = true;
    } else if (words[i] == "--poll") {
      if (i + 1 >= words.size()) return std::unexpected(std::string("--poll requires a duration"));
      auto poll = parse_duration(words[++i]);
      if (!poll) return std::unexpected(poll.error());
      flags.poll = *poll;
    } else {
      return std::unexpected("unknown worker flag " + text::quoted(words[i]));
    }
  }
  return flags;
}

// Beyond what the loop's clock can count the wait is "for ever" all the same.
std::chrono::nanoseconds as_poll(PollDuration poll) {
  constexpr auto longest = std::chrono::duration_cast<PollDuration>(std::chrono::nanoseconds::max());
  if (poll >= longest) return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<std::int64_t, std::milli>(static_cast<std::int64_t>(poll.count())));
}

Result dev_worker(Args words) {
  auto flags = read_worker_flags(words);
  if (!flags) return std::unexpected(flags.error());
  // Ctrl-C or systemd's SIGTERM must end in every claim answered and the runtime offline, not in claims
  // left to expire. The watcher has to be in place before the keyring or HTTP threads exist, so that they
  // inherit the blocked signals and leave them to it.
  worker::StopSender stop(false);
  worker::stop_on_signals(stop);
  // A stop's senders are not joined (a silent cloud must not hold the quit past its bound), so the process
  // ends without static destructors that they could still be using.
  leave_threads_running();
  auto state = ready_state();
  if (!state) return std::unexpected(state.error());
  if (state->runtime_id.empty()) return std::unexpected(std::string("no runtime_id; run: quillory register"));
  worker::Options options;
  options.api = runtimeapi::Client::make(state->base_url, state->access_token);
  auto dir = config::dir();
  if (!dir) return std::unexpected(dir.error().text());
  auto lock = daemon::WorkerGuard::acquire(*dir, "worker");
  if (!lock) return std::unexpected(lock.error().text());
  options.runtime_id = state->runtime_id;
  options.access_token = state->access_token;
  options.mcp_url = state->mcp_url();
  options.poll = as_poll(flags->poll);
  options.acp_idle = WORKER_ACP_IDLE;
  options.max_tasks = WORKER_MAX_TASKS;
  options.once = flags->once;
  out_line(fmt::format("Worker runtime={} base={} once={} acp_idle={}s", state->runtime_id, state->base_url,
                       flags->once, WORKER_ACP_IDLE.count()));
  // Whoever watches a foreground worker wants the banner before the first task's log lines.
  std::fflush(stdout);
  auto ran = worker::run(std::move(options), stop.subscribe());
  lock->release_now();
  return ran;
}

struct EnqueueInputs {
  std::string document_id, prompt, kind, selection, component_id, anchor_id;
};

std::expected<EnqueueInputs, std::string> read_enqueue_flags(Args words) {
  EnqueueInputs in;
  struct Flag {
    std::string_view name;
    std::string EnqueueInputs::*field;
    std::string_view missing;
  };
  static const Flag FLAGS[] = {
      {"--document-id", &EnqueueInputs::document_id, "--document-id requires a value"},
      {"--prompt", &EnqueueInputs::prompt, "--prompt requires a value"},
      {"--kind", &EnqueueInputs::kind, "--kind requires answer_comment|update_document|create_document|chat"},
      {"--selection", &EnqueueInputs::selection, "--selection requires selected text"},
      {"--selection-component-id", &EnqueueInputs::component_id, "--selection-component-id requires a value"},
      {"--selection-anchor-id", &EnqueueInputs::anchor_id, "--selection-anchor-id requires a value"},
  };
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const auto* flag = std::ranges::find(FLAGS, std::string_view(words[i]), &Flag::name);
    if (flag == std::end(FLAGS)) return std::unexpected("unknown enqueue flag " + text::quoted(words[i]));
    if (i + 1 >= words.size()) return std::unexpected(std::string(flag->missing));
    in.*(flag->field) = words[i + 1];
  }
  if (in.document_id.empty()) return std::unexpected(std::string("--document-id is required"));
  return in;
}

// The header lines the task protocol reads back, then the prompt; with no header the prompt goes as typed.
std::expected<std::string, std::string> compose_prompt(const EnqueueInputs& in) {
  std::string header;
  if (!in.kind.empty()) {
    const auto kind = task_protocol::TaskKind::parse(in.kind);
    if (!kind)
      return std::unexpected(fmt::format("unknown kind {}; use {}", text::quoted(in.kind), KIND_NAMES));
    header += fmt::format("QUILLORY_TASK_KIND: {}\n", kind->wire_name());
  }
  if (const auto selection = text::trim(in.selection); !selection.empty())
    header += fmt::format("----- BEGIN SELECTION -----\n{}\n----- END SELECTION -----\n", selection);
  if (const auto id = text::trim(in.component_id); !id.empty())
    header += fmt::format("QUILLORY_SELECTION_COMPONENT_ID: {}\n", id);
  if (const auto id = text::trim(in.anchor_id); !id.empty())
    header += fmt::format("QUILLORY_SELECTION_ANCHOR_ID: {}\n", id);
  if (header.empty()) return in.prompt;
  return header + std::string(text::trim(in.prompt));
}

Result dev_enqueue(Args words) {
  auto inputs = read_enqueue_flags(words);
  if (!inputs) return std::unexpected(inputs.error());
  auto prompt = compose_prompt(*inputs);
  if (!prompt) return std::unexpected(prompt.error());
  auto state = ready_state();
  if (!state) return std::unexpected(state.error());
  const auto api = runtimeapi::Client::make(state->base_url, state->access_token);
  const nlohmann::json body = {{"document_id", inputs->document_id}, {"prompt", *prompt}};
  auto reply = api.do_json<runtimeapi::Task>("POST", "/agent-runtime/v1/tasks", body);
  if (!reply) return std::unexpected(reply.error().text());
  if (!reply->value) return std::unexpected(std::string("empty task response"));
  const auto& task = *reply->value;
  out_line(
      fmt::format("Enqueued task {} status={} document={}", task.task_id, task.status, task.document_id));
  return {};
}

}  // namespace

std::string dev_help_text(std::string_view prog) {
  std::string text;
  for (std::string_view rest = DEV_HELP_TEMPLATE;;) {
    const auto at = rest.find("{}");
    text += rest.substr(0, at);
    if (at == std::string_view::npos) break;
    text += prog;
    rest.remove_prefix(at + 2);
  }
  return text;
}

void print_dev_help(std::string_view prog) {
  out(dev_help_text(prog));
}

std::expected<PollDuration, std::string> parse_duration(std::string_view text) {
  std::string_view digits = text;
  std::uint64_t unit_ms = 1000;
  if (digits.ends_with("ms")) {
    digits.remove_suffix(2);
    unit_ms = 1;
  } else if (digits.ends_with('m')) {
    digits.remove_suffix(1);
    unit_ms = 60'000;
  } else if (digits.ends_with('s')) {
    digits.remove_suffix(1);
  }
  auto fail = [](std::string_view why) { return std::unexpected("poll: " + std::string(why)); };
  if (digits.empty()) return fail("cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  // from_chars would take a "-"; a lone sign is a bad digit, like any other non-digit.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return fail("invalid digit found in string");
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  constexpr std::string_view TOO_LARGE = "number too large to fit in target type";
  if (ec == std::errc::result_out_of_range) return fail(TOO_LARGE);
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail("invalid digit found in string");
  if (n > std::numeric_limits<std::uint64_t>::max() / unit_ms) return fail(TOO_LARGE);
  return PollDuration(n * unit_ms);
}

Result run_dev(std::string_view prog, Args words) {
  if (words.empty()) {
    print_dev_help(prog);
    return {};
  }
  const std::string& word = words.front();
  const Args rest = words.subspan(1);
  if (word == "help" || word == "-h" || word == "--help") {
    print_dev_help(prog);
    return {};
  }
  // These take no words of their own.
  if (word == "whoami" || word == "docs" || word == "refresh" || word == "discover")
    if (auto checked = check_words(word, rest); !checked) return checked;
  if (word == "whoami") {
    const std::string whoami[] = {"whoami"};
    return doc_cli::run(prog, whoami);
  }
  if (word == "docs") {
    const std::string docs[] = {"docs", "list"};
    return doc_cli::run(prog, docs);
  }
  if (word == "refresh") return cmd_refresh(Program{.name = std::string(prog)});
  if (word == "discover") return dev_discover();
  if (word == "worker") return dev_worker(rest);
  if (word == "enqueue") return dev_enqueue(rest);
  if (word == "acp-probe") return cmd_acp_probe(rest);
  if (word == "model-probe") return cmd_model_probe(rest);
  return std::unexpected(fmt::format("unknown dev command {} (try: {} dev help)", text::quoted(word), prog));
}

}  // namespace quillory::cli
