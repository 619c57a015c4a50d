// What the agent and developer commands share: the probe options built from the stored preferences.
#include <chrono>

#include "agent/acp.h"
#include "cli/cli.h"
#include "discovery/adapter_install.h"

namespace quillory::cli {

std::expected<void, std::string> acp_probe_box(const std::vector<std::string>& command) {
  using namespace std::chrono_literals;
  auto reached = acp::probe_reachable(command, 2500ms, [](const acp::Argv& argv) {
    return adapter_install::adapter_spawn_env_for_command(argv);
  });
  if (!reached) return std::unexpected(reached.error().text());
  return {};
}

discover::Options discover_opts_with_prefs(const config::State& state) {
  discover::Options options = discover::options_from_prefs(state.agents_overrides, state.agents_user);
  options.probe_acp = true;
  options.entry_probe = acp_probe_box;
  return options;
}

}  // namespace quillory::cli
