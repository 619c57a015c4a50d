// How the local service meets its connections. The HTTP library parses and routes requests, but its own
// accept loop gives every connection a thread for as long as the peer keeps it open, so any local process
// could hold all request threads by dribbling bytes or by never reading its replies. Here one thread, the
// event loop, accepts connections and reads every request, head and body, as its bytes arrive; it judges a
// head as soon as it is complete, answers a refusal or a health probe itself, and hands a request to the
// request threads only once the whole of it is here. Replies go out from the event loop without waiting,
// so no peer ever holds a request thread by what it sends or does not read, and a health probe never
// waits behind the requests in progress.
#pragma once
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "service/ipc.h"

namespace quillory::ipc {

// The router: the library's server, asked to process one request from a stream of ours.
class Router : public httplib::Server {
 public:
  // What a request's head alone says about it, before its body is read.
  enum class Head {
    Refused,  // answered at once by the event loop, its body unread
    Open,     // cheap and open to anyone (a health probe): answered at once by the event loop
    Trusted,  // its body is read, then a request thread serves it
  };
  // Judges a head whose method, path, headers and peer address are filled in. Without a judge every
  // request is trusted.
  std::function<Head(const httplib::Request&)> judge_head;

  // One request: head, body, routing, reply. False when the connection cannot go on.
  bool serve_one(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }
};

// Asks the connection that carries the current request to close once its reply is out (a refusal of the
// guard leaves the body unread, so the next bytes are no request). Only for the thread that serves it.
void close_connection_after_reply();

class Transport {
 public:
  // Takes over `listen_fd` (bound and listening) and starts serving with `router`. Null when the threads
  // or their epoll set cannot be had.
  [[nodiscard]] static std::shared_ptr<Transport> start(int listen_fd, std::unique_ptr<Router> router,
                                                        const Limits& limits);
  // Shuts down, waiting for requests in progress no longer than the stop already under way allows, or
  // STOP_LIMIT; those still running are left to end on their own threads.
  ~Transport();
  // Stops accepting, closes the connections that wait and lets requests in progress finish: all of them,
  // or those that finish within `limit`, after which it returns false and leaves the others running. The
  // first call's limit bounds the whole stop: a later call waits no longer than it. Safe to call more
  // than once, from any thread (a request thread does not wait for itself).
  bool shutdown(std::optional<std::chrono::milliseconds> limit);

  // How many connections it keeps at most: the lower of Limits::max_connections and what the process's
  // descriptor limit leaves once a reserve for the requests' own work is set aside.
  [[nodiscard]] std::size_t connection_cap() const;

  static constexpr std::chrono::milliseconds STOP_LIMIT{5000};

  struct Core;

 private:
  explicit Transport(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace quillory::ipc
