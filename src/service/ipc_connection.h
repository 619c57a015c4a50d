// One connection of the local service, on the I/O thread that owns it: wait for a request, read its head,
// let the guard judge it, answer a refusal or a health probe there, read a trusted request's body, hand
// the whole request to the request threads and write their reply. Beast does the HTTP; this file is the
// cycle around it. Only the transport's own source files include this header.
#pragma once
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "service/ipc_shedding.h"
#include "service/ipc_transport.h"

namespace quillory::ipc::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Connection;

// A whole request for a request thread. The work guard keeps the connection's I/O thread running until
// the reply is handed back, even while the service stops.
struct Work {
  std::shared_ptr<Connection> connection;
  httplib::Request request;
  asio::executor_work_guard<asio::io_context::executor_type> keep;
  // Requested once its client has gone or the service stops.
  std::stop_token cancel;
};

// The request threads' queue: whole requests, in the order they became whole, as many as the threads
// not serving one and `limit` more. A thread counts as free from its start until it takes a request and
// again once it is done with it, not only while it waits: one on its way back would otherwise turn the
// next request away.
class WorkQueue {
 public:
  enum class Pushed {
    Queued,
    Full,    // not queued: its connection answers that the service is busy
    Closed,  // not queued: its connection is told that the service stops
  };
  // Before the threads start.
  void limit(std::size_t most, std::size_t threads);
  Pushed push(Work work);
  // The next request; nothing once the service stops. A thread given one calls done() once served.
  std::optional<Work> pop();
  void done();
  // Takes the request of `connection` back unless a thread has taken it.
  bool withdraw(const Connection* connection);
  // Wakes every waiting thread and gives back what was never started.
  std::list<Work> close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::list<Work> queue_;  // a request taken back leaves from the middle
  std::size_t limit_ = SIZE_MAX;
  std::size_t free_ = 0;  // threads serving no request
  bool closed_ = false;
};

// Serves one whole request with the router on the calling thread, its handler seeing `cancel` as
// request_cancelled(). Whether the connection is to close once the reply is out.
bool serve_request(const Router& router, httplib::Request& req, httplib::Response& res,
                   std::stop_token cancel = {});

// What every connection shares: fixed once the service serves, but for the stop flag.
struct Hub {
  const Router& router;
  const Limits& limits;
  shedding::Registry& registry;
  WorkQueue& work;
  std::atomic<bool>& stopping;
  // Connections kept at most: at it, a connection without the token is served one request and closed.
  const std::size_t& cap;
};

class Connection final : public shedding::Entry, public std::enable_shared_from_this<Connection> {
 public:
  // Counted in the registry at once, so the acceptor counts it before the next arrival. `shard` is its
  // I/O thread's.
  Connection(tcp::socket socket, asio::io_context& io, Hub& hub, std::size_t shard);
  ~Connection() override;

  // On its I/O thread.
  void start();
  // From a request thread: the reply, and whether the connection ends after it.
  void reply(httplib::Response res, bool close_after);
  // From any thread: its request will not be served, as the service stops; it is told so.
  void abandon();

  void shed() override;
  void stop() override;

 private:
  void move(shedding::State state);
  void wait_for_request();
  void read_more();
  void on_read(beast::error_code ec, std::size_t n);
  void parse_head();
  void on_head(beast::error_code ec);
  void judge();
  void read_body();
  void on_body(beast::error_code ec);
  void hand_over();
  void busy();
  void watch_peer();
  void answer_here(bool close_after);
  void fail(int status, bool drain);
  void send(httplib::Response res, bool close_after, bool drain);
  void on_sent(beast::error_code ec);
  void linger();
  void drain_some();
  void close();

  Hub& hub_;
  asio::io_context& io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  beast::flat_buffer wire_;  // the reply being written
  httplib::Request req_;
  // The request being served: requested when its client goes or the service stops.
  std::stop_source cancel_;
  // Its request's deadline while it waits for a request thread.
  asio::steady_timer queued_;
  Clock::time_point request_deadline_;
  bool asked_to_go_ = false;  // shed: it goes unless its read brings a whole head
  std::size_t served_ = 0;
  bool keep_alive_ = false;   // the request lets the connection go on
  bool head_only_ = false;    // the request was HEAD: the reply's length without its body
  bool close_after_ = false;  // the reply being written is the last
  bool drain_after_ = false;  // and the peer's unread bytes are read away before the close
  std::size_t drained_ = 0;
  std::string peer_ip_;
  int peer_port_ = 0;
};

}  // namespace quillory::ipc::serving
