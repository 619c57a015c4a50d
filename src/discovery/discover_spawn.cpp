/*
 * Builds the argv and environment for starting an agent program over ACP, and answers what each
 * harness id supports. The acp_* builders turn a program path into a base command; acp_spawn_plan
 * takes such a command, adds the adapter environment and, when a model or effort is chosen, runs
 * the hooks held in the harness's built_in_spec entry. An unknown id gets default answers instead
 * of a failure.
 */
#include <algorithm>

#include "base/text.h"
#include "discovery/discover.h"

namespace quillory::discover {
namespace {

// The last component of a program path as the platform splits it; none for a path ending in "..", the
// root alone, or an empty text.
std::optional<std::string_view> file_name(std::string_view program) {
  // Each pass drops one character, so "/opt/x/grok/." becomes "/opt/x/grok/" and then
  // "/opt/x/grok"; the root alone shrinks to nothing.
  while (!program.empty()) {
    if (program.back() == '/') {
      program.remove_suffix(1);
    } else if (program == "." || program.ends_with("/.")) {
      program.remove_suffix(1);
    } else {
      break;
    }
  }
  auto slash = program.rfind('/');
  std::string_view last = slash == program.npos ? program : program.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return last;
}

}  // namespace

Argv acp_grok(std::string_view program) {
  std::string_view name = program;
  // Without a usable last component, name stays the whole program text, which then can equal
  // neither name below.
  if (auto last = file_name(program); last && text::is_valid_utf8(*last)) name = *last;
  if (name == "grok" || name == "grok.exe") return {std::string(program), "agent", "--no-leader", "stdio"};
  return {std::string(program)};
}

Argv acp_codex(std::string_view program) {
  return {std::string(program)};
}

Argv acp_gemini(std::string_view program) {
  return {std::string(program), "--acp"};
}

Argv model_grok(Argv argv, const agent_profiles::ModelChoice& choice) {
  Argv flags;
  if (auto model = text::trim(choice.id); !model.empty()) {
    flags.emplace_back("--model");
    flags.emplace_back(model);
  }
  if (auto effort = text::trim(choice.effort); !effort.empty()) {
    flags.emplace_back("--reasoning-effort");
    flags.emplace_back(effort);
  }
  if (flags.empty()) return argv;
  // With no "stdio" in argv, find returns end() and the flags are appended; otherwise they land
  // just before the first one.
  auto stdio = std::find(argv.begin(), argv.end(), "stdio");
  argv.insert(stdio, flags.begin(), flags.end());
  return argv;
}

Argv no_model_args(Argv argv, const agent_profiles::ModelChoice&) {
  return argv;
}

EnvPairs no_model_env(const agent_profiles::ModelChoice&) {
  return {};
}

SpawnPlan acp_spawn_plan(std::string_view harness_id, const Argv& base,
                         const agent_profiles::ModelChoice& choice) {
  // The adapter environment is filled in first, so both early returns below still carry it.
  SpawnPlan plan{.argv = base, .env = adapter_install::adapter_spawn_env(harness_id)};
  const BuiltInSpec* spec = built_in_spec(harness_id);
  if (!spec) return plan;
  bool chosen = !text::trim(choice.id).empty() || !text::trim(choice.effort).empty();
  if (!chosen || spec->model_support == ModelSupport::unsupported) return plan;
  for (auto& pair : spec->model_env(choice)) plan.env.push_back(std::move(pair));
  plan.argv = spec->model_args(base, choice);
  return plan;
}

ModelMechanism model_mechanism(std::string_view harness_id) {
  const BuiltInSpec* spec = built_in_spec(harness_id);
  return spec ? spec->model_mechanism : ModelMechanism::none;
}

ModelSupportInfo model_support(std::string_view harness_id) {
  const BuiltInSpec* spec = built_in_spec(harness_id);
  if (!spec) return {ModelSupport::unsupported, "unknown harness"};
  return {spec->model_support, spec->model_note};
}

adapter_install::AcpKind acp_kind_for_harness(std::string_view harness_id) {
  return harness_id == "claude_code" || harness_id == "codex" ? adapter_install::AcpKind::adapter
                                                              : adapter_install::AcpKind::native;
}

// An error is a refusal, while false is a successful answer, so callers must test the result
// before reading the bool. Native harnesses, and unknown ids with them, get true whatever argv
// holds; an adapter with an empty argv is refused.
std::expected<bool, Error> task_mcp_trust_for_command(std::string_view harness_id, const Argv& argv) {
  if (acp_kind_for_harness(harness_id) == adapter_install::AcpKind::native) return true;
  if (!argv.empty() && adapter_install::path_is_under_adapter_prefix(argv.front())) return false;
  return std::unexpected(Error{"adapter executable is not under the app-private prefix"});
}

bool is_worker_supported(std::string_view harness_id) {
  return built_in_spec(harness_id) != nullptr;
}

}  // namespace quillory::discover
