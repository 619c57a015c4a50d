// acp-probe and model-probe: each harness is started, driven and closed on a thread of its own while the
// command waits, one harness at a time.
#include "cli/cli_probe.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>

#include "agent/acp.h"
#include "base/text.h"
#include "discovery/adapter_install.h"
#include "discovery/discover.h"
#include "discovery/discover_probe.h"
#include "state/async_util.h"

namespace quillory::cli {
namespace {

using namespace std::chrono_literals;

// Given to each call separately and not shared between them: opening a session and trying both
// settings makes four timed calls, so one slow harness can hold the command for about 4 × 90 s = 6
// minutes.
constexpr acp::Timeout MODEL_PROBE_STEP = 90s;

// Falls back to "." when the working directory cannot be read, for instance because it was
// deleted, so callers have no error to handle.
std::string current_dir_text() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string(".") : dir.string();
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  return fmt::format("{}", fmt::join(words, separator));
}

// The command line the worker would pick for a task without a profile.
std::expected<acp::Argv, std::string> default_agent_command() {
  // A state that cannot be loaded is not an error here: the choice is then made from default
  // settings. cmd_model_probe, by contrast, stops on the same failure.
  auto state = config::load_file_only();
  const config::State loaded = state ? std::move(*state) : config::State{};
  auto command = discover::resolve_worker_acp_cmd(loaded.discover_options());
  if (!command)
    return std::unexpected(std::string(
        "all product agents are disabled; re-enable one with: quillory agent set <id> --enabled true"));
  return std::move(*command);
}

// The initial values stand for flags that were not given; the working directory is looked up as
// the struct is built, before any flag is read.
struct AcpProbeSettings {
  acp::Argv command = acp::DEFAULT_GROK_COMMAND;
  std::string prompt;
  std::string cwd = current_dir_text();
};

// Reads left to right, so a repeated flag overrides the earlier one. The word after a flag is
// taken as its value whatever it looks like: `--prompt --cwd` makes "--cwd" the prompt.
std::expected<AcpProbeSettings, std::string> read_acp_probe_flags(Args words) {
  AcpProbeSettings s;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& flag = words[i];
    const bool has_value = i + 1 < words.size();
    if (flag == "--cwd") {
      if (!has_value) return std::unexpected(std::string("--cwd requires a value"));
      s.cwd = words[++i];
    } else if (flag == "--prompt") {
      if (!has_value) return std::unexpected(std::string("--prompt requires a value"));
      s.prompt = words[++i];
    } else if (flag == "--agent") {
      if (!has_value)
        return std::unexpected(std::string("--agent requires a value (grok or executable path)"));
      const std::string& value = words[++i];
      if (value == "grok" || value == "grok_build" || value == "default") {
        // Asks the resolver, so the result follows the stored settings and can differ from
        // DEFAULT_GROK_COMMAND, which applies when --agent is absent.
        auto command = default_agent_command();
        if (!command) return std::unexpected(command.error());
        s.command = std::move(*command);
      } else if (value == "codex") {
        s.command = {"codex-acp"};
      } else if (value == "claude" || value == "claude_code") {
        s.command = {"claude-agent-acp"};
      } else if (value == "gemini" || value == "gemini_cli") {
        s.command = {"gemini", "--acp"};
      } else {
        // Any other value is the program itself, and the words after it are its arguments up to
        // the next one starting with "--". `--agent ./a serve -v --cwd /tmp` gives {"./a",
        // "serve", "-v"}, and --cwd is then read as a flag of the probe.
        s.command = {value};
        while (i + 1 < words.size() && !words[i + 1].starts_with("--")) s.command.push_back(words[++i]);
      }
    } else {
      return std::unexpected("unknown acp-probe flag " + text::quoted(flag));
    }
  }
  return s;
}

acp::EnvPairs spawn_env(const acp::Argv& argv) {
  return adapter_install::adapter_spawn_env_for_command(argv);
}

// An empty `agent` later becomes "grok_build", and `all` takes precedence over `agent`.
struct ModelProbeSettings {
  std::string agent, model, effort;
  bool all = false;
};

std::expected<ModelProbeSettings, std::string> read_model_probe_flags(Args words) {
  ModelProbeSettings s;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& flag = words[i];
    // A flag at the end leaves its value empty: an empty model or effort means "do not change it".
    auto value = [&] { return i + 1 < words.size() ? words[++i] : std::string(); };
    if (flag == "--agent") {
      s.agent = value();
    } else if (flag == "--model") {
      s.model = value();
    } else if (flag == "--effort") {
      s.effort = value();
    } else if (flag == "--all") {
      s.all = true;
    } else {
      return std::unexpected("unknown model-probe flag " + text::quoted(flag));
    }
  }
  return s;
}

// What the harness reports of itself with the choice applied; the error is every line so far.
std::expected<std::vector<std::string>, std::string> model_probe_task(
    const discover::SpawnPlan& plan, const std::string& cwd, const agent_profiles::ModelChoice& choice) {
  auto client = acp::Client::start_with_env(plan.argv, plan.env);
  if (!client) return std::unexpected(client.error().text());
  std::vector<std::string> lines;
  auto init = client->initialize(MODEL_PROBE_STEP);
  // Up to and including the opening of the session, a failure returns only the client's message;
  // the lines gathered so far are included only once the settings are being applied.
  if (!init) return std::unexpected(init.error().text());
  if (auto model = acp::reported_model(*init))
    lines.push_back("  initialize reports: " + text::escaped(*model));
  auto session = client->new_session(cwd, {}, MODEL_PROBE_STEP);
  if (!session) return std::unexpected(session.error().text());
  auto options = acp::config_options(session->result);
  if (options.empty()) {
    lines.emplace_back("  session advertises no configOptions (spawn-args harness)");
  } else {
    std::vector<std::string> shown;
    for (const auto& o : options) shown.push_back(text::escaped(o.id + "=" + o.current_value));
    lines.push_back("  session config: " + joined(shown, "  "));
  }
  // `requested` refers into the caller's `choice`, which must outlive the loop; the empty string
  // is passed on like any other value.
  struct Step {
    std::string_view shown, category, id;
    const std::string& requested;
  };
  // The model is applied first, and if that fails the effort is not tried.
  for (const Step& step : {Step{"model", "model", "model", choice.id},
                           Step{"effort", "thought_level", "effort", choice.effort}}) {
    auto applied = client->apply_session_option(session->session_id, options, step.category, step.id,
                                                step.requested, MODEL_PROBE_STEP);
    if (!applied) {
      // This return leaves before the close at the end, so the client is closed here too. The
      // joined lines keep what already worked: if the model changed and the effort then failed,
      // both lines are in the error.
      client->close();
      lines.push_back(fmt::format("  {}: FAILED — {}", step.shown, text::escaped(applied.error().text())));
      return std::unexpected(joined(lines, "\n"));
    }
    using Kind = acp::ApplyOutcome::Kind;
    switch (applied->kind) {
      case Kind::NothingRequested:
        break;
      // Not a failure: the line is recorded and the probe can still end with "RESULT: ok".
      case Kind::NotOffered:
        lines.push_back(fmt::format("  {}: harness does not offer this setting", step.shown));
        break;
      case Kind::AlreadySet:
        lines.push_back(fmt::format("  {}: already {}", step.shown, text::escaped(applied->value)));
        break;
      case Kind::Changed:
        lines.push_back(fmt::format("  {}: {} -> {}  (confirmed by harness)", step.shown,
                                    text::escaped(applied->previous), text::escaped(applied->value)));
        break;
    }
  }
  client->close();
  return lines;
}

}  // namespace

Result cmd_acp_probe(Args words) {
  auto settings = read_acp_probe_flags(words);
  if (!settings) return std::unexpected(settings.error());
  auto state = ready_state();
  if (!state) return std::unexpected(state.error());
  const std::string mcp_url = state->mcp_url();
  out(fmt::format("ACP agent: {}\n", text::escaped(joined(settings->command, " "))));
  // Says only where the bearer token comes from; its value must stay out of the output.
  out(fmt::format("MCP:       {} (bearer from state)\n", text::escaped(mcp_url)));
  out(fmt::format("cwd:       {}\n", text::escaped(settings->cwd)));
  // The token reaches the agent only inside session/new's MCP headers on its standard input: never its
  // arguments or environment, which other local users may read.
  auto result = async_util::block_on_new_thread([&]() -> std::expected<acp::PromptResult, std::string> {
    // The lambda may capture locals by reference because the command waits for the thread to
    // finish before going on.
    auto probed = acp::run_probe(settings->command, settings->cwd, mcp_url, state->access_token,
                                 settings->prompt, spawn_env);
    if (!probed) return std::unexpected(probed.error().text());
    return std::move(*probed);
  });
  // Covers both a failure of the thread helper and a failed probe, which was already turned into
  // text inside the lambda.
  if (!result) return std::unexpected(result.error());
  out(fmt::format("stopReason: {}\nagent text:\n", text::escaped(result->stop_reason)));
  // A reply of nothing but blanks still counts as success; the note keeps it from looking like
  // lost output.
  if (text::trim(result->text).empty()) {
    out("(empty — agent may have used tools only; see stopReason)\n");
  } else {
    out_lines(result->text);
  }
  return {};
}

// Probes the chosen harnesses in turn and reports on each. Skipped ones do not count as failures,
// and a failed one does not stop those after it.
Result cmd_model_probe(Args words) {
  auto settings = read_model_probe_flags(words);
  if (!settings) return std::unexpected(settings.error());
  std::vector<std::string> harnesses;
  if (settings->all)
    harnesses.assign(std::begin(discover::BUILT_IN_IDS), std::end(discover::BUILT_IN_IDS));
  else
    harnesses.push_back(settings->agent.empty() ? "grok_build" : settings->agent);
  auto state = config::load_file_only();
  if (!state) return std::unexpected(state.error().text());
  // Discovery runs once, before the loop, and its result serves every harness.
  const auto agents = discover::probe_with(discover_opts_with_prefs(*state));
  const agent_profiles::ModelChoice choice{settings->model, settings->effort};
  std::size_t failures = 0;
  for (const auto& id : harnesses) {
    const auto support = discover::model_support(id);
    out(fmt::format("\n{}  model_support={}  ({})\n", text::escaped(id), discover::name(support.support),
                    support.note));
    const auto agent = std::ranges::find(agents, id, &discover::Agent::id);
    if (agent == agents.end()) {
      out("  skipped: harness not in registry\n");
      continue;
    }
    if (!agent->ready || agent->acp_argv.empty()) {
      out(fmt::format("  skipped: not reachable over ACP (availability={}, {})\n", agent->availability.name(),
                      text::escaped(agent->detail)));
      continue;
    }
    // The choice is used twice: here it can shape the arguments and environment, and
    // model_probe_task then requests it again through the session's options.
    const auto plan = discover::acp_spawn_plan(id, agent->acp_argv, choice);
    out(fmt::format("  argv: {}\n", text::escaped(joined(plan.argv, " "))));
    // Only variable names are printed, because environment values can carry credentials: A=1 and
    // B=2 show as "A, B".
    if (!plan.env.empty()) {
      std::vector<std::string> names;
      for (const auto& pair : plan.env) names.push_back(pair.first);
      out_line(fmt::format("  env:  {}", joined(names, ", ")));
    }
    const std::string cwd = current_dir_text();
    auto task = async_util::block_on_new_thread(
        [&]() -> std::expected<std::expected<std::vector<std::string>, std::string>, std::string> {
          // The harness's result becomes the value of the outer one even when it holds an error,
          // which keeps the two kinds of failure apart.
          return model_probe_task(plan, cwd, choice);
        });
    // An outer error means the thread helper itself failed, and it ends the whole command, leaving
    // the remaining harnesses unprobed.
    if (!task) return std::unexpected(task.error());
    if (*task) {
      for (const auto& line : **task) out(line + "\n");
      out("  RESULT: ok\n");
    } else {
      // `task->error()` is the inner error, the harness's own; it is printed and counted, and the
      // loop goes on.
      out(task->error() + "\n  RESULT: FAILED\n");
      ++failures;
    }
  }
  // Turns the count into a failing exit status after every harness has had its turn: with one ok,
  // one skipped and one failed, the message says 1.
  if (failures > 0) return std::unexpected(fmt::format("{} harness probe(s) failed", failures));
  return {};
}

}  // namespace quillory::cli
