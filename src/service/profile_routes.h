// Routes through which local clients list, create, change, delete, publish and unpublish the agent
// profiles of this machine. The store, its records and its rules belong to the profiles library, the
// publishing rules to the shared actions; here live each route's body, consent rule and reply.
#pragma once
#include <httplib.h>

#include <memory>

#include "service/ipc.h"

namespace quillory::ipc {

void handle_profiles_list(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_profile_create(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_profile_patch(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_profile_delete(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_profile_publish(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_profile_unpublish(const AppState& state, const httplib::Request& req, httplib::Response& res);

void install_profile_routes(Router& router, const std::shared_ptr<const AppState>& state);

}  // namespace quillory::ipc
