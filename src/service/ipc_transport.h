// How the local service meets its connections. The HTTP library parses and routes requests, but its own
// accept loop gives every connection a thread for as long as the peer keeps it open, so any local process
// could hold all request threads by dribbling bytes or by never reading its replies. Here every request
// thread waits on an epoll set of its own, in which its share of the connections waits, each armed for
// one event at a time: the thread that takes a connection's event reads what arrived, and only once a
// request head is complete does it run that one request. The reply is written without waiting; what the
// peer does not take at once waits in the set like a request that has not arrived yet, so no peer ever
// holds a thread between requests. A connection with a further request already read goes to the back of
// its set's queue, behind every other connection that is ready. One timer thread drops connections that
// miss their deadlines, and hands the waiting connections of a thread that a long request holds to
// another thread.
#pragma once
#include <httplib.h>

#include <chrono>
#include <memory>
#include <optional>

#include "service/ipc.h"

namespace quillory::ipc {

// The router: the library's server, asked to process one request from a stream of ours.
class Router : public httplib::Server {
 public:
  // One request: head, body, routing, reply. False when the connection cannot go on.
  bool serve_one(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }
};

// Asks the connection that carries the current request to close once its reply is out (a refusal of the
// guard leaves the body unread, so the next bytes are no request). Only for the request's own thread.
void close_connection_after_reply();

class Transport {
 public:
  // Takes over `listen_fd` (bound and listening) and starts serving with `router`. Null when the threads
  // or their epoll set cannot be had.
  [[nodiscard]] static std::shared_ptr<Transport> start(int listen_fd, std::unique_ptr<Router> router,
                                                        const Limits& limits);
  // Shuts down, waiting at most STOP_LIMIT for requests in progress; those still running are left to end
  // on their own threads.
  ~Transport();
  // Stops accepting, closes the connections that wait and lets requests in progress finish: all of them,
  // or those that finish within `limit`, after which it returns false and leaves the others running. Safe
  // to call more than once, from any thread (a request thread does not wait for itself).
  bool shutdown(std::optional<std::chrono::milliseconds> limit);

  static constexpr std::chrono::milliseconds STOP_LIMIT{5000};

  struct Core;

 private:
  explicit Transport(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace quillory::ipc
