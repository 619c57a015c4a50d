// Private per-turn homes for the harnesses that keep their sign-in and configuration in a home of their own
// (Codex in ~/.codex, Grok in ~/.grok) and honour a variable that moves it. Each turn gets a fresh home in
// the state directory holding only the sign-in files, so the agent works with the user's credentials but
// without the user's own configuration, MCP servers, skills or history; the home is deleted when the turn
// lets it go.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/execution_policy.h"

namespace quillory::harness_isolation {

struct Error {
  std::string text;  // one line, shown to the user as it is
};

using EnvPair = std::pair<std::string, std::string>;  // name, value

// One turn's home, from prepare until destroyed; destroying it removes the directory and all it holds,
// never following a link planted inside (see execution_policy::TurnFolder, which it is).
class IsolatedHome {
 public:
  [[nodiscard]] const std::filesystem::path& dir() const { return folder_.path(); }
  // Exactly one pair: CODEX_HOME or GROK_HOME and the home as text.
  [[nodiscard]] const std::vector<EnvPair>& env() const { return env_; }
  // The folder, held open: a restricted turn binds it by that descriptor.
  [[nodiscard]] const execution_policy::TurnFolder& folder() const { return folder_; }

 private:
  friend std::expected<std::optional<IsolatedHome>, Error> prepare(std::string_view, std::string_view);
  IsolatedHome(execution_policy::TurnFolder folder, std::vector<EnvPair> env)
      : folder_(std::move(folder)), env_(std::move(env)) {}

  execution_policy::TurnFolder folder_;
  std::vector<EnvPair> env_;
};

// A fresh home for "codex" or "grok_build" in agent-scratch/harness-homes, named "{harness}-{stem}" (the
// task id's first 48 name characters; another turn of this process holding that name makes this one
// "{harness}-{stem}.2"). Carries auth.json (required) and, for Grok, agent_id over from the user's harness
// home, and writes Grok's config.toml. nullopt for every other harness.
[[nodiscard]] std::expected<std::optional<IsolatedHome>, Error> prepare(std::string_view harness_id,
                                                                        std::string_view task_id);

// The config.toml of a Grok home, which switches off the compatibility layers through which other tools'
// settings would reach the agent.
[[nodiscard]] std::string_view grok_config_text();

// Removes the directory and its contents without following symbolic links anywhere below the parent.
// Failures are ignored.
void remove_tree_no_follow(const std::filesystem::path& dir);

}  // namespace quillory::harness_isolation
