// The sign-in's one-shot loopback listener, which receives the browser's redirect with the authorization
// code. Any local process can connect to it, so it trusts no connection: it reads a bounded request head
// and no body, gives every connection a deadline and serves all connections from one poll loop (a slow one
// never delays the browser's). A stop drops every connection still unanswered but lets a reply already
// written reach its client, within that connection's deadline.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace quillory::auth {

struct CallbackLimits {
  std::size_t max_head_bytes = 8 * 1024;  // request line and headers
  std::chrono::milliseconds connection_deadline = std::chrono::seconds(5);
  std::size_t max_connections = 64;  // beyond this the oldest connection is dropped
};

class CallbackListener {
 public:
  using Outcome = std::expected<std::string, std::string>;  // the code, or the error to end with

  explicit CallbackListener(CallbackLimits limits = {}) : limits_(limits) {}
  ~CallbackListener() { stop(); }
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // Binds 127.0.0.1 on a port the system picks and returns that port. Connections wait in the backlog
  // until serve().
  [[nodiscard]] std::expected<int, std::string> bind();
  // Serves GET (and HEAD) "/callback" until stop(). The first request carrying the expected state value
  // decides the outcome; later ones are answered but change nothing. The future breaks when serving ends
  // without an outcome.
  [[nodiscard]] std::future<Outcome> serve(std::string expected_state);
  // Ends serving and frees the port once the replies already written are out (or their connections'
  // deadlines have passed); connections still unanswered are closed at once.
  void stop();
  // Makes serving end as stop() does, without waiting for it: callable from any thread while serving (a
  // cancelled sign-in). The future then breaks unless an outcome came first. stop() still follows.
  void wake();

 private:
  void run();

  CallbackLimits limits_;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
  std::string expected_state_;
  std::optional<std::promise<Outcome>> slot_;  // touched by the serving thread only, once it runs
};

}  // namespace quillory::auth
