// The worker's default agent command, for tasks that name no profile.
#include <map>

#include "discovery/discover_probe.h"

namespace quillory::discover {
namespace {

const Argv FALLBACK_GROK{"grok", "agent", "--no-leader", "stdio"};

bool usable(const Agent& agent) {
  return agent.enabled && agent.status != Status::partial;
}

}  // namespace

std::optional<Argv> resolve_worker_acp_cmd(Options options) {
  const std::vector<Agent> agents = probe_with(std::move(options));

  // Only the built-in records: a user-defined agent is never the default, even one whose id (hand-edited
  // into the state file) is a built-in harness's.
  std::map<std::string_view, const Agent*> by_id;
  for (const auto& agent : agents)
    if (agent.source != "user" && is_built_in_id(agent.id)) by_id[agent.id] = &agent;
  if (by_id.empty()) return FALLBACK_GROK;

  auto lookup = [&](std::string_view id) -> const Agent* {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  };

  bool all_disabled = true;
  for (auto id : BUILT_IN_IDS) {
    const Agent* agent = lookup(id);
    if (!agent || agent->enabled) {
      all_disabled = false;
      break;
    }
  }
  if (all_disabled) return std::nullopt;

  for (auto id : BUILT_IN_IDS)
    if (const Agent* agent = lookup(id); agent && usable(*agent) && agent->ready && !agent->acp_argv.empty())
      return agent->acp_argv;

  // Found on disk, not proven: only an agent that could run as it is. One that still lacks its Node.js or
  // product CLI, or failed its check, would make every task without a profile fail to start.
  for (auto id : BUILT_IN_IDS) {
    const Agent* agent = lookup(id);
    if (!agent || !usable(*agent) || agent->path.empty() ||
        agent->availability != adapter_install::Availability::available)
      continue;
    if (!agent->acp_argv.empty()) return agent->acp_argv;
    if (const BuiltInSpec* spec = built_in_spec(id)) return spec->argv_builder(agent->path);
  }

  if (const Agent* grok = lookup("grok_build"); grok && !grok->enabled) return std::nullopt;
  return FALLBACK_GROK;
}

}  // namespace quillory::discover
