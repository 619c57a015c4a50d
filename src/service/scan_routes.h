// Routes for the run permission (how agents may run unattended here) and for the read-only scans of a
// harness's own files: the cached result, and a fresh scan that needs the user's consent.
#pragma once
#include <httplib.h>

#include <memory>

#include "service/ipc.h"

namespace quillory::ipc {

void handle_run_permission_get(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_run_permission_set(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_harness_scan_cached(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_harness_scan(const AppState& state, const httplib::Request& req, httplib::Response& res);

void install_scan_routes(Router& router, const std::shared_ptr<const AppState>& state);

}  // namespace quillory::ipc
