// How the local service meets its connections. Boost.Beast reads and writes HTTP on a few I/O threads;
// what stays ours is the policy. A request's head is judged by the guard as soon as it is whole: a refusal
// or a health probe is answered on the I/O thread at once and the body of either is never taken in, and
// only a request the guard lets through has its body read (bounded in size and time) and is handed, whole,
// to the request threads. No peer can hold a request thread by what it sends or does not read, a health
// probe never waits behind the requests in progress, and a flood of connections is shed before it takes
// the descriptors the requests' own work needs.
//
// The Beast headers stay in the transport's own source files: this header is what the rest of the service
// sees.
#pragma once
#include <httplib.h>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "service/ipc.h"

namespace quillory::ipc {

// The route table and what surrounds a route: the guard before it, the shape of failure replies after it.
// Requests and replies are the HTTP library's plain records; the transport fills and sends them.
class Router {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using Guard = std::function<httplib::Server::HandlerResponse(const httplib::Request&, httplib::Response&)>;

  // What a request's head alone says about it, before its body is read.
  enum class Head {
    Refused,  // answered at once by the I/O thread, its body unread
    Open,     // cheap, and never to wait for a request thread (a health probe, a quit): answered at once
              // by the I/O thread, its body unread
    Trusted,  // its body is read, then a request thread serves it
  };
  // Whether a request the guard lets through is answered at once by the I/O thread. Without it every
  // such request waits for a request thread.
  std::function<bool(const httplib::Request&)> at_once;
  // Runs on the head, before any body is read; a reply it handles ends the request there.
  Guard guard;
  // Whether a request the guard lets through carried the token: its connection is shed last.
  std::function<bool(const httplib::Request&)> trusted;
  // Gives a failure status whose reply has no body yet its words.
  std::function<void(httplib::Response&)> error_page;
  // Turns what a handler threw into a reply.
  std::function<void(httplib::Response&, std::exception_ptr)> on_exception;

  // A route for a method and a path pattern (a regular expression over the whole decoded path, whose
  // groups the handler finds in `req.matches`). HEAD is served by the GET routes.
  Router& Get(const std::string& pattern, Handler handler);
  Router& Post(const std::string& pattern, Handler handler);
  Router& Put(const std::string& pattern, Handler handler);
  Router& Patch(const std::string& pattern, Handler handler);
  Router& Delete(const std::string& pattern, Handler handler);

  // A head whose method, path, headers and peer address are filled in: the guard runs on it once, and a
  // refusal's reply, words and all, is left in `res`.
  [[nodiscard]] Head judge(const httplib::Request& req, httplib::Response& res) const;
  // One whole request that `judge` let through: its route (404 without one), the failure reply's words.
  void serve(httplib::Request& req, httplib::Response& res) const;

 private:
  struct Route {
    std::string method;
    // A pattern without special characters is matched as the plain text it is, without the regex.
    std::optional<std::string> literal;
    std::regex pattern;
    Handler handler;
  };
  void finish(httplib::Response& res) const;
  Router& add(std::string method, const std::string& pattern, Handler handler);
  std::vector<Route> routes_;
};

// Asks the connection that carries the current request to close once its reply is out (a refusal of the
// guard leaves the body unread, so the next bytes are no request). Only for the thread that serves it.
void close_connection_after_reply();

class Transport {
 public:
  // Takes over `listen_fd` (bound and listening) and starts serving with `router`. Fails, in one line,
  // when its threads cannot be had or the descriptor limit is too small to serve.
  [[nodiscard]] static std::expected<std::shared_ptr<Transport>, std::string> start(
      int listen_fd, std::unique_ptr<Router> router, const Limits& limits);
  // Shuts down, waiting for requests in progress no longer than the stop already under way allows, or
  // STOP_LIMIT; those still running are left to end on their own threads.
  ~Transport();
  // Stops accepting, closes the connections that wait and lets requests in progress finish: all of them,
  // or those that finish within `limit`, after which it returns false and leaves the others running. The
  // first call's limit bounds the whole stop: a later call waits no longer than it, and a later call with
  // a shorter limit (a second signal's) cuts the waits of the calls before it short too. Safe to call
  // more than once, from any thread (a request thread does not wait for itself).
  bool shutdown(std::optional<std::chrono::milliseconds> limit);

  // How many connections it keeps at most: the lower of Limits::max_connections and what the process's
  // descriptor limit leaves once a reserve for the service's own work and the requests' is set aside.
  [[nodiscard]] std::size_t connection_cap() const;

  static constexpr std::chrono::milliseconds STOP_LIMIT{5000};

  struct Core;

 private:
  explicit Transport(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace quillory::ipc
