// A bare Boost.Beast server with the local service's threads (an acceptor thread and the same number of
// I/O threads, each connection on one of them, no Nagle delay, up to 1000 requests per connection)
// answering GET /health with {"ok":true}: what bench/ipc_health.sh holds `quillory-desktop serve` against.
// It has none of the service's policy: no guard, no limits on heads or bodies, no deadlines, no shedding.
// Prints its port and serves until its standard input closes.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}

  void read() {
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       self->reply();
                     });
  }

 private:
  void reply() {
    ++served_;
    response_ = {};
    response_.version(11);
    response_.result(http::status::ok);
    response_.set(http::field::content_type, "application/json");
    response_.body() = R"({"ok":true})";
    const bool last = !request_.keep_alive() || served_ >= 1000;
    response_.keep_alive(!last);
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      [self = shared_from_this(), last](beast::error_code ec, std::size_t) {
                        if (ec || last) return;
                        self->read();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  std::size_t served_ = 0;
};

}  // namespace

int main() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count = std::max<std::size_t>(2, std::min<std::size_t>(cores, 4));
  asio::io_context accepting{1};
  std::vector<std::unique_ptr<asio::io_context>> io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (std::size_t i = 0; i < count; ++i) {
    io.push_back(std::make_unique<asio::io_context>(1));
    keep.push_back(asio::make_work_guard(*io.back()));
  }
  tcp::acceptor acceptor(accepting, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::size_t next = 0;
  std::function<void()> accept = [&] {
    asio::io_context& target = *io[next++ % io.size()];
    acceptor.async_accept(target, [&](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        socket.set_option(tcp::no_delay(true));
        auto session = std::make_shared<Session>(std::move(socket));
        asio::post(target, [session] { session->read(); });
      }
      accept();
    });
  };
  accept();
  std::vector<std::thread> threads;
  threads.emplace_back([&] { accepting.run(); });
  for (auto& context : io) threads.emplace_back([&context] { context->run(); });
  std::printf("%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  asio::post(accepting, [&] { acceptor.close(); });
  accepting.stop();
  for (auto& context : io) context->stop();
  for (auto& t : threads) t.join();
  return 0;
}
