// A published agent as the presence heartbeat announces it to the cloud. The profile store builds these
// from published profiles; the runtime API client only sends them, so the record lives down here.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace quillory::agent_profiles {

struct AgentIdentity {
  std::string agent_id{};
  std::string name{};
  std::string status{};  // "ready" or "not_ready"
  std::string harness_family{};
  std::string avatar_id{};
  std::string purpose{};

  bool operator==(const AgentIdentity&) const = default;
  // Every key always, empty texts included; never the prompt, model, workspaces or MCP allow-list.
  nlohmann::json to_json() const;
};

}  // namespace quillory::agent_profiles
