// A stand-in for the cloud service, for tests and the demo. It serves plain HTTP on 127.0.0.1 from a
// thread of its own, keeps a log of every request, and lets a test replace the handler of any route while
// it runs. The default routes behave like the service as far as the system relies on it; today that is
// OAuth (client registration, an authorize endpoint that approves at once and redirects to the loopback
// callback, and a token endpoint with PKCE and rotating refresh tokens).
//
// Routes are matched on the path alone by a regular expression (the whole path must match); the newest
// route whose method and pattern match wins, so a test overrides a default by adding its own. Groups of
// routes live in files of their own (fake_cloud_oauth.cpp, ...), each installed by the constructor.
#pragma once
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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
  int status = 0;  // what the handler answered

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

// How the OAuth routes behave. Every switch is off by default: the routes then act like a well-behaved
// authorization server.
struct OAuthSettings {
  // Lifetime sent with every token reply; nullopt leaves `expires_in` out.
  std::optional<std::int64_t> expires_in = 3600;
  bool send_refresh_token = true;
  bool send_token_type = true;
  // A refresh hands out a new refresh token and revokes the one it used.
  bool rotate_refresh_tokens = true;
  // Authorize redirects to the callback with this `error` (and `error_description`, when not empty)
  // instead of a code.
  std::optional<std::string> authorize_error;
  std::string authorize_error_description;
  // Adds `iss` to the callback, as servers implementing RFC 9207 do.
  bool send_iss = false;
  // Every token request is answered with this OAuth error (status 400, or 401 for invalid_client).
  std::optional<std::string> token_error;
  std::string token_error_description;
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
  };
  std::map<std::string, Client> clients;
  std::map<std::string, Code> codes;
  std::map<std::string, Grant> access_tokens;   // live ones
  std::map<std::string, Grant> refresh_tokens;  // live ones
  std::set<std::string> revoked_refresh_tokens;
};

class FakeCloud {
 public:
  // Binds 127.0.0.1 (port 0: any free port) and serves before returning.
  explicit FakeCloud(int port = 0);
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

  // OAuth switches and records; safe to use while requests are served.
  void set_oauth(const OAuthSettings& settings);
  [[nodiscard]] OAuthSettings oauth_settings() const;
  [[nodiscard]] OAuthRecords oauth_records() const;
  // Whether the token is a live access token; a handler guarding a route asks this.
  [[nodiscard]] bool access_token_valid(std::string_view token) const;
  // Registers a client and hands it live tokens for the resource, as if someone had signed in.
  struct Session {
    std::string client_id, access_token, refresh_token;
  };
  Session make_session(std::string resource);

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
  std::pair<std::string, std::string> issue_tokens_locked(const std::string& client_id,
                                                          const std::string& resource,
                                                          const std::string& scope, bool with_refresh);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex routes_mu_;
  std::vector<Route> routes_;

  mutable std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<LoggedRequest> log_;

  mutable std::mutex oauth_mu_;
  OAuthSettings oauth_settings_;
  OAuthRecords oauth_;
};

// A random URL-safe text of 2*n hex digits, for ids and tokens.
std::string random_hex(std::size_t n);

}  // namespace quillory::fake_cloud
