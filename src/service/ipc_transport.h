// How the local service meets its connections. The HTTP library parses and routes requests, but its own
// accept loop gives every connection a thread for as long as the peer keeps it open, so any local process
// could hold all request threads by dribbling bytes. Here one poll thread owns every connection between
// requests: it accepts, reads each request head under a byte cap and a deadline, and only a complete head
// reaches a request thread, which reads the (bounded) body, runs the handler, answers and hands the
// connection back.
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
  // Takes over `listen_fd` (bound and listening) and starts serving with `router`.
  [[nodiscard]] static std::shared_ptr<Transport> start(int listen_fd, std::unique_ptr<Router> router,
                                                        const Limits& limits);
  ~Transport();
  // See Server::shutdown. Safe to call more than once.
  bool shutdown(std::optional<std::chrono::milliseconds> limit);

  struct Core;

 private:
  explicit Transport(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace quillory::ipc
