// A stand-in for the cloud service, for tests and the demo. It serves plain HTTP on 127.0.0.1 from a
// thread of its own, keeps a log of every request, and lets a test replace the handler of any route while
// it runs. The default routes behave like the service as far as the system relies on it: OAuth (client
// registration, an authorize endpoint that approves at once and redirects to the loopback callback, and a
// token endpoint with PKCE and rotating refresh tokens), the runtime API under /agent-runtime/v1/ with a
// task queue, the MCP endpoint /mcp, and the release feeds and downloads.
//
// Routes are matched on the path alone by a regular expression (the whole path must match); the newest
// route whose method and pattern match wins, so a test overrides a default by adding its own. Groups of
// routes live in files of their own (fake_cloud_oauth.cpp, fake_cloud_runtime.cpp, fake_cloud_mcp.cpp,
// fake_cloud_feeds.cpp), each installed when the cloud is built.
#pragma once
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillory::fake_cloud {

struct LoggedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;                                       // what the handler answered
  std::chrono::steady_clock::time_point received_at{};  // when its handling began
  int remote_port = 0;  // the client's end of the connection: one port, one connection

  // The first header of that name (any case), empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  // The query of `target`, decoded, in order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> query() const;
  // The body read as an application/x-www-form-urlencoded form, in order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> form() const;
};

// Decodes "a=1&b=x+y" into its pairs, in order.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text);
// The reverse: letters, digits and "*-._" as they are, the space as "+", other bytes as %XX.
std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields);

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// How the OAuth routes behave. At their defaults the routes act like a well-behaved authorization server.
struct OAuthSettings {
  // Lifetime sent with every token reply; nullopt leaves `expires_in` out.
  std::optional<std::int64_t> expires_in = 3600;
  bool send_refresh_token = true;
  bool send_token_type = true;
  // A refresh hands out a new refresh token and revokes the one it used.
  bool rotate_refresh_tokens = true;
  // A rotated-out refresh token that comes back revokes its whole grant: every token handed out since the
  // sign-in it came from, as servers that rotate refresh tokens do to stop a stolen one.
  bool revoke_grant_on_reuse = true;
  // A refresh answers with the access token handed out with its refresh token, while that is still live,
  // instead of a new one, as servers that reuse access tokens do.
  bool reuse_access_token = false;
  // Authorize redirects to the callback with this `error` (and `error_description`, when not empty)
  // instead of a code.
  std::optional<std::string> authorize_error;
  std::string authorize_error_description;
  // Adds `iss` to the callback, as servers implementing RFC 9207 do.
  bool send_iss = false;
  // Every token request is answered with this OAuth error (status 400, or 401 for invalid_client).
  std::optional<std::string> token_error;
  std::string token_error_description;
  // Token requests wait unanswered while this is set and are served once it is cleared: a held token
  // route, or, never cleared, one that never answers (its client gives up on its own).
  bool hold_token_requests = false;
  // Token requests are carried out at once (new tokens handed out, spent and retired ones gone) and their
  // answers come `token_answer_delay` later, and not while `hold_token_answers` is set: a slow token route
  // as its client sees it, the cloud having acted, whose client may be gone by then.
  bool hold_token_answers = false;
  std::chrono::milliseconds token_answer_delay{0};
  // A new access token retires the ones handed out before it for the same sign-in, as clouds that keep
  // one live access token per grant do.
  bool newest_access_token_only = false;
  // An access token stops being live once the `expires_in` it was handed out with has passed.
  bool enforce_lifetime = false;
};

// What the OAuth routes have handed out, for tests to inspect.
struct OAuthRecords {
  struct Client {
    std::string name;
    std::vector<std::string> redirect_uris;
  };
  struct Code {
    std::string client_id, redirect_uri, challenge, resource, scope;
    bool used = false;
  };
  struct Grant {
    std::string client_id, resource, scope;
    std::string family;  // the sign-in whose refreshes handed this out
    // An access token's end, with OAuthSettings::enforce_lifetime.
    std::optional<std::chrono::steady_clock::time_point> ends_at{};
  };
  std::map<std::string, Client> clients;
  std::map<std::string, Code> codes;
  std::map<std::string, Grant> access_tokens;   // live ones
  std::map<std::string, Grant> refresh_tokens;  // live ones
  std::set<std::string> revoked_refresh_tokens;
  // The sign-ins revoked because a rotated-out refresh token of theirs came back.
  std::set<std::string> revoked_grants;
  std::map<std::string, std::string> family_of_revoked;  // rotated-out refresh token → its sign-in
  // The access token handed out together with each refresh token.
  std::map<std::string, std::string> access_for_refresh;
};

// What the runtime API routes hold, for tests to inspect.
struct RuntimeRecords {
  struct Runtime {
    std::string runtime_id, display_name, hostname;
    std::string created_at, last_seen_at;  // RFC 3339
    // False after a going-offline heartbeat, until the runtime is heard from again.
    bool online = true;
    std::size_t heartbeats = 0;
    // Sent with every reply about this runtime, until a test changes them.
    nlohmann::json session_requests = nlohmann::json::array();
  };
  struct Task {
    std::string task_id, document_id, prompt;
    // The runtime the task was enqueued for or that claimed it; empty: any runtime may claim it.
    std::string runtime_id;
    std::string status;                       // queued, claimed, running, completed or failed
    std::string claim_token, mcp_credential;  // of the latest claim
    std::int64_t generation = 0;              // claims so far
    // Further keys sent with the task (kind, thread_id, agent_id, selection, chat_history, ...).
    nlohmann::json fields = nlohmann::json::object();
    std::vector<nlohmann::json> progress;  // every report, in order
    nlohmann::json result;                 // as completed; null before
    std::string error_message;             // as completed
    std::string created_at;                // RFC 3339
  };
  std::map<std::string, Runtime> runtimes;
  std::vector<Task> tasks;                       // in the order they were enqueued
  std::map<std::string, nlohmann::json> agents;  // published agents by agent_id, as last announced
  std::vector<std::string> deleted_agents;
};

// The records as one JSON value (the program serves it to black-box tests).
nlohmann::json to_json(const RuntimeRecords& records);

// How /mcp behaves. Both switches are off by default.
struct McpSettings {
  bool sse = false;           // replies to requests come as an event stream instead of plain JSON
  bool unauthorized = false;  // every request is answered 401, whatever its bearer
};

enum class FeedChannel { Desktop, Cli };

// One request per connection lets the cloud stop at once, whoever still holds a connection; a real cloud
// keeps connections open, which is what a measurement of a client's connection reuse needs. Kept-alive
// connections stay open up to 5 s idle, and the cloud's end waits for them.
enum class Connections { one_per_request, kept_alive };

class FakeCloud {
 public:
  // Binds 127.0.0.1 (port 0: any free port) and serves before returning.
  explicit FakeCloud(int port = 0, Connections connections = Connections::one_per_request);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  [[nodiscard]] std::string base_url() const;

  // Adds a route; the newest matching one serves. `method` "GET" also serves HEAD.
  void route(std::string method, std::string path_pattern, Handler handler);

  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  [[nodiscard]] std::vector<LoggedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_log();
  // Waits until `count` requests to the path have been answered; false at the deadline.
  bool wait_for_requests(std::string_view method, std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout);
  // Waits until `count` requests to the path have arrived, answered or not (a held request counts once
  // its handling began); false at the deadline. The log forgets arrivals with the rest.
  bool wait_for_arrivals(std::string_view method, std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout);

  // OAuth switches and records; safe to use while requests are served.
  void set_oauth(const OAuthSettings& settings);
  [[nodiscard]] OAuthSettings oauth_settings() const;
  [[nodiscard]] OAuthRecords oauth_records() const;
  // Whether the token is a live access token; a handler guarding a route asks this.
  [[nodiscard]] bool access_token_valid(std::string_view token) const;
  // Every access token handed out so far stops being live (the routes then answer 401), as when they
  // expire; refresh tokens keep working and hand out new access tokens.
  void expire_access_tokens();
  // Registers a client and hands it live tokens for the resource, as if someone had signed in.
  struct Session {
    std::string client_id, access_token, refresh_token;
  };
  Session make_session(std::string resource);

  // Runtime API scripting; safe to use while requests are served. Every runtime API route wants a live
  // access token as bearer and answers 401 {"error":"unauthorized"} without one.
  //
  // Queues a task as POST /agent-runtime/v1/tasks would; `fields` adds keys sent with the task (a
  // "runtime_id" among them reserves it for that runtime). Returns the task id.
  std::string enqueue_task(std::string document_id, std::string prompt,
                           nlohmann::json fields = nlohmann::json::object());
  // Knows a runtime as if it had registered; an empty id gets a new one. Returns the id.
  std::string add_runtime(std::string runtime_id = {}, std::string display_name = "test runtime");
  // What replies about the runtime carry as `session_requests` (a JSON array); false for an unknown runtime.
  bool set_session_requests(std::string_view runtime_id, nlohmann::json requests);
  [[nodiscard]] RuntimeRecords runtime_records() const;
  [[nodiscard]] std::optional<RuntimeRecords::Task> task(std::string_view task_id) const;

  // The next request to a default route of the runtime API, /mcp, the feeds or the downloads whose
  // method and path match (the pattern as for route()) is answered with this instead, once. Forced replies
  // are used in the order they were forced, and before the bearer is looked at.
  void force_reply(std::string method, std::string path_pattern, int status, std::string body,
                   std::string content_type = "application/json");
  // The next request to a default route whose method and path match is carried out as usual (its effect
  // is recorded), and then its connection is closed without a reply, once: a server that fails between
  // acting and answering.
  void hang_up_after(std::string method, std::string path_pattern);

  // Every later request to a default route whose method and path match waits this long before it is
  // answered (forced replies too): a slow cloud. A zero delay takes it back.
  void set_reply_delay(std::string method, std::string path_pattern, std::chrono::milliseconds delay);

  // /mcp switches. Its bearer may be a live access token or the MCP credential of a task that is claimed
  // and not yet completed.
  void set_mcp(const McpSettings& settings);
  [[nodiscard]] McpSettings mcp_settings() const;

  // Feeds and downloads: GET without a bearer. A feed or file nobody published answers 404.
  // "/downloads/desktop/feed-{os}-{arch}.json" or "/downloads/desktop/feed-cli-{os}-{arch}.json".
  [[nodiscard]] static std::string feed_path(FeedChannel channel, std::string_view os, std::string_view arch);
  // Serves `document` as given (so a test may serve a broken one); nullopt takes the feed down.
  void set_feed(FeedChannel channel, std::string_view os, std::string_view arch,
                std::optional<std::string> document);
  // Serves `bytes` at `path` ("/files/q.tar.gz"; any path no other route claims); nullopt takes it down.
  void publish_download(std::string path, std::optional<std::string> bytes);
  // Serves the files under `dir` at their relative paths when nothing was published at the path.
  void serve_directory(std::filesystem::path dir);
  // Every answer to a feed path ("/downloads/desktop/feed-...") waits this long first: a slow update server.
  void set_feed_delay(std::chrono::milliseconds delay);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::regex regex;
    Handler handler;
  };
  void dispatch(const httplib::Request& req, httplib::Response& res);
  void install_oauth_routes();

  // OAuth handlers (fake_cloud_oauth.cpp).
  void oauth_register(const httplib::Request& req, httplib::Response& res);
  void oauth_authorize(const httplib::Request& req, httplib::Response& res);
  void oauth_token(const httplib::Request& req, httplib::Response& res);
  // Every token of that sign-in stops being live.
  void revoke_grant_locked(const std::string& family);
  // A new sign-in when `family` is empty.
  std::pair<std::string, std::string> issue_tokens_locked(const std::string& client_id,
                                                          const std::string& resource,
                                                          const std::string& scope, bool with_refresh,
                                                          std::string family = {});

  // Runtime API handlers (fake_cloud_runtime.cpp).
  void install_runtime_routes();
  void runtime_register(const httplib::Request& req, httplib::Response& res);
  void runtime_heartbeat(const httplib::Request& req, httplib::Response& res);
  void task_enqueue(const httplib::Request& req, httplib::Response& res);
  void task_claim(const httplib::Request& req, httplib::Response& res);
  // start, progress and complete: `step` is the last segment of the path.
  void task_step(const httplib::Request& req, httplib::Response& res, std::string_view step);
  void agent_delete(const httplib::Request& req, httplib::Response& res);

  // /mcp (fake_cloud_mcp.cpp).
  void install_mcp_routes();
  void mcp_post(const httplib::Request& req, httplib::Response& res);

  // Feeds and downloads (fake_cloud_feeds.cpp).
  void install_download_routes();
  void download_get(const httplib::Request& req, httplib::Response& res);

  // Adds a default route: forced replies first, then the guard.
  enum class Guard { None, AccessToken };
  void default_route(std::string method, std::string path_pattern, Guard guard, Handler handler);
  bool serve_forced(const httplib::Request& req, httplib::Response& res);
  [[nodiscard]] std::chrono::milliseconds reply_delay(const httplib::Request& req) const;
  // True (and the hang-up used up) when `req` is to be answered by closing its connection.
  bool take_hang_up(const httplib::Request& req);
  static void json_reply(httplib::Response& res, int status, const nlohmann::json& body);
  // The token of an "Authorization: Bearer ..." header; empty without one.
  static std::string bearer_of(const httplib::Request& req);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex routes_mu_;
  std::vector<Route> routes_;

  mutable std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<LoggedRequest> log_;
  std::vector<std::pair<std::string, std::string>> arrivals_;  // method and path, as handling begins

  mutable std::mutex oauth_mu_;
  OAuthSettings oauth_settings_;
  OAuthRecords oauth_;
  std::condition_variable token_release_;  // a held token request waits on it
  bool stopping_ = false;                  // held token requests end at once; with oauth_mu_

  // Runtime API, /mcp, feeds and downloads.
  struct ForcedReply {
    std::string method;
    std::regex path;
    int status = 0;
    std::string body, content_type;
  };
  struct Download {
    std::string bytes, content_type;
  };
  mutable std::mutex api_mu_;
  RuntimeRecords runtime_;
  std::deque<ForcedReply> forced_;
  std::deque<std::pair<std::string, std::regex>> hang_ups_;
  struct ReplyDelay {
    std::string method, pattern;
    std::regex path;
    std::chrono::milliseconds delay{0};
  };
  std::vector<ReplyDelay> reply_delays_;
  McpSettings mcp_settings_;
  std::map<std::string, Download> downloads_;
  std::filesystem::path download_dir_;
  std::chrono::milliseconds feed_delay_{0};
};

// A random URL-safe text of 2*n hex digits, for ids and tokens.
std::string random_hex(std::size_t n);

}  // namespace quillory::fake_cloud
