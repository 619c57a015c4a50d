// The local service: a small HTTP JSON service on a loopback address through which local clients (the
// window, scripts, `quillory stop`) read the status and drive the host process. It runs in the one
// process of a state directory that holds `daemon.lock` and trusts nothing it receives: every request
// passes one guard (loopback peer, expected Host, Origin policy, the token of `ipc_token`), request heads
// and bodies are bounded, and a connection that dribbles or floods can hold neither a request thread nor
// memory. A health probe is answered without waiting for a request thread, and a flood of connections is
// shed before it takes the descriptors that the requests' own work needs.
//
// This header holds the host hooks the service shares with the window and the tray, the service frame
// (start, stop, guard, error replies, route table) and the handlers of the routes built here.
#pragma once
#include <httplib.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discover_probe.h"
#include "state/config.h"
#include "state/platform.h"

namespace quillory::ipc {

using HookResult = std::expected<void, std::string>;

// The host's callbacks. An empty function is a hook the host does not offer; its callers say so in their
// own words. Copies share the same function objects.
struct Hooks {
  std::function<HookResult(const config::State&)> cloud_probe;
  std::function<HookResult()> start_worker;
  std::function<HookResult()> on_login;
  std::function<HookResult()> on_register;
  std::function<HookResult()> retry_probe;
  std::function<void()> on_quit;
  std::shared_ptr<platform::OpenAtLogin> open_at_login;
  std::string exe;  // the running executable; empty when unknown
  std::function<discover::Options()> discover_options;
  // Below one whole second counts as unset (45 s).
  std::chrono::nanoseconds heartbeat_stale = std::chrono::seconds(45);
};

inline constexpr std::string_view DEFAULT_ADDR = "127.0.0.1:17321";
inline constexpr std::string_view TOKEN_HEADER = "x-quillory-ipc-token";

// QUILLORY_DESKTOP_IPC_ADDR trimmed, unless it is unset, blank or not UTF-8: then DEFAULT_ADDR.
[[nodiscard]] std::string resolve_addr();

// What the service holds for every request; fixed once it serves.
struct AppState {
  Hooks hooks;
  std::string token;
  // The host part of the listen address as given ("localhost", "127.0.0.1", "[::1]"), which a browser
  // that was pointed at it sends in Host.
  std::string listen_host;
};

// How much one connection may cost. The defaults are what the service runs with; tests shrink them.
struct Limits {
  std::size_t max_head_bytes = 8 * 1024;          // request line and headers
  std::size_t max_body_bytes = 1024 * 1024;       // larger bodies are answered 413
  std::chrono::milliseconds read_deadline{5000};  // for a whole request, from its first byte
  std::chrono::milliseconds idle_timeout{5000};   // between requests on one connection
  // For the peer to take a whole reply: one that does not read is dropped, and its connection no longer
  // counts against the others.
  std::chrono::milliseconds write_deadline{2000};
  // Threads that run handlers, and nothing else: a few I/O threads read every request and write every
  // reply. Handlers mostly wait (on the cloud, the keyring, a spawned agent) rather than compute, so there
  // are more of them than CPUs.
  std::size_t request_threads = 16;
  // Whole requests that wait for a request thread, at most, and how long each may wait: beyond either it
  // is answered 503 at once, so that work held up (sign-ins waiting for the person) fills neither the
  // connections nor the client's patience. Fewer wait when the connections leave less room.
  std::size_t max_queued_requests = 64;
  std::chrono::milliseconds queue_deadline{5000};
  // Connections kept at most, fewer when the descriptor limit leaves less room. Beyond it one is closed:
  // one whose peer does not read its reply first, then a refused one, then one idle between requests,
  // then one that has sent no whole head, and one that carried the token last; a request that has
  // arrived is never dropped.
  std::size_t max_connections = 4096;
};

class Transport;
class Router;

// The running service.
class Server {
 public:
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  // Shuts down when still serving, leaving requests that run past 5 s on their own threads; after a
  // shutdown with a limit it waits no longer than that limit allowed.
  ~Server();

  // "http://127.0.0.1:17321"; an IPv6 address in brackets.
  [[nodiscard]] std::string url() const;
  // "127.0.0.1:17321", "[::1]:17321": what `daemon.lock` records once bound.
  [[nodiscard]] const std::string& bound_addr() const { return bound_; }
  // Stops accepting, closes idle connections and lets requests in progress finish: all of them, or those
  // that finish within `limit`. False when some were still running at the limit; they then finish on
  // their own threads, unwaited. The first call's limit bounds the whole stop, destruction included.
  bool shutdown(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  friend std::expected<Server, std::string> start(std::string_view, Hooks, const Limits&);
  Server(std::string bound, std::shared_ptr<Transport> transport);
  std::string bound_;
  std::shared_ptr<Transport> transport_;
};

// Binds the address (empty: "127.0.0.1:0"), refuses a bound address that is not loopback, fills in the
// hooks' defaults (login item, executable, staleness), makes sure `ipc_token` exists and serves on
// threads of its own. Errors: "bind {}: {}", "local_addr: {}", "ipc must bind loopback, got {}",
// "ipc token: {}", and a descriptor limit too small to serve, naming `ulimit -n`. The caller holds
// `daemon.lock`.
[[nodiscard]] std::expected<Server, std::string> start(std::string_view addr, Hooks hooks,
                                                       const Limits& limits = {});

// ---- guard ----

// Whether a peer address text is 127.x.x.x or exactly ::1 (an IPv4-mapped address is not loopback).
[[nodiscard]] bool is_loopback_ip(std::string_view ip);
// The presented token: a usable x-quillory-ipc-token value, else "Bearer "/"bearer " in Authorization.
[[nodiscard]] std::optional<std::string> extract_ipc_token(const httplib::Request& req);
// Nothing when the Origin (the first header, if any) is acceptable, else the refusal text.
[[nodiscard]] std::optional<std::string> reject_hostile_origin(const std::optional<std::string>& origin);
// Nothing when Host is absent or names a loopback host or the listen host, else the refusal text.
[[nodiscard]] std::optional<std::string> reject_unexpected_host(const std::optional<std::string>& host,
                                                                std::string_view listen_host);
// False when `presented` is empty or the lengths differ; otherwise compares every byte.
[[nodiscard]] bool constant_time_eq(std::string_view presented, std::string_view expected);
// Runs before a request's body is read. Refusals are plain text and end the connection.
httplib::Server::HandlerResponse ipc_guard_middleware(const AppState& state, const httplib::Request& req,
                                                      httplib::Response& res);

// ---- replies ----

void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
// The same for a value whose keys keep the order they were written in.
void reply_ordered_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);
void bad_request(httplib::Response& res, std::string_view message);
void not_found(httplib::Response& res, std::string_view message);
void server_error(httplib::Response& res, std::string_view message);
void reply_error(httplib::Response& res, int status, std::string_view message);
void reply_plain(httplib::Response& res, int status, std::string_view text);

// ---- shared by the routes ----

// The hooks' discovery options (the defaults without a factory) with ACP probing on, and the state's
// overrides and user agents where the options carry none.
[[nodiscard]] discover::Options discover_opts_for(const Hooks& hooks);
// Ids of the agents that probe ready, in probe order.
[[nodiscard]] std::vector<std::string> ready_harness_ids(const Hooks& hooks);

// For a handler on a request thread: requested once the client of the request it serves has gone or the
// service stops, so that work nobody waits for any more (a sign-in waiting for the browser) gives up. On
// any other thread a token that is never requested.
[[nodiscard]] std::stop_token request_cancelled();

using RouteHandler = void (*)(const AppState&, const httplib::Request&, httplib::Response&);
// A handler of the server that calls `handler` with the service's state.
[[nodiscard]] httplib::Server::Handler bind_route(std::shared_ptr<const AppState> state,
                                                  RouteHandler handler);

// Adds the routes to the server; every route sees `state`.
void install_routes(Router& router, std::shared_ptr<const AppState> state);

// ---- handlers built here ----

void handle_health(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_quit(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_status(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_login(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_register(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_retry(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_start_worker(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_open_at_login(const AppState& state, const httplib::Request& req, httplib::Response& res);
void handle_install_cli(const AppState& state, const httplib::Request& req, httplib::Response& res);

}  // namespace quillory::ipc
