// A bare cpp-httplib server configured like the local service (16 request threads, no Nagle delay, up to
// 1000 requests per connection, the service's timeouts and body cap) answering GET /health with
// {"ok":true}: what bench/ipc_health.sh holds `quillory-desktop serve` against. The library's own loop
// gives each connection one of those threads for as long as the connection stays open, where the service
// answers a health probe on its event loop without a request thread. Prints its port and serves until its
// standard input closes.
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

int main() {
  httplib::Server bare;
  bare.new_task_queue = [] { return new httplib::ThreadPool(16); };
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_max_count(1000);
  bare.set_keep_alive_timeout(5);
  bare.set_read_timeout(5, 0);
  bare.set_write_timeout(2, 0);
  bare.set_payload_max_length(1024 * 1024);
  bare.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  const int port = bare.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "ipc_health_bare: cannot bind 127.0.0.1\n");
    return 1;
  }
  std::thread serving([&] { bare.listen_after_bind(); });
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  bare.stop();
  serving.join();
  return 0;
}
