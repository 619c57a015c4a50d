// Routes through which local clients see and configure the agents of this machine: discovery, the
// onboarding report, probing one agent, installing an adapter, built-in overrides and user agents.
#pragma once
#include <httplib.h>

#include <array>
#include <memory>
#include <string_view>

#include "service/ipc.h"

namespace quillory::ipc {

inline constexpr std::array<std::string_view, 4> BUILT_IN_HARNESS_IDS = {"grok_build", "claude_code", "codex",
                                                                         "gemini_cli"};

void handle_discovery(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_discover_once(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_agents_list(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_agents_doctor(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_agent_probe(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_agent_install_adapter(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_agent_patch(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_agent_delete(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_agent_user_add(const AppState& state, const httplib::Request& req, httplib::Response& res);

// Adds the routes above; fixed paths before the ones that take an id.
void install_agent_routes(Router& router, const std::shared_ptr<const AppState>& state);

}  // namespace quillory::ipc
