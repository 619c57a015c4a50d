// The local service and a bare cpp-httplib server with the same 32 request threads, side by side, both
// answering GET /health with {"ok":true}: bench/ipc_health.sh runs wrk against each to price the guard and
// the connection handling of the service. Prints "<service port> <bare port>" and serves until its standard
// input closes.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "service/ipc.h"

int main() {
  using namespace quillory;
  std::string state = (std::filesystem::temp_directory_path() / "quillory-bench-XXXXXX").string();
  if (::mkdtemp(state.data()) == nullptr) return 1;
  ::setenv("QUILLORY_DESKTOP_HOME", state.c_str(), 1);
  ::setenv("QUILLORY_DESKTOP_SECRETS", "memory", 1);

  auto service = ipc::start("127.0.0.1:0", {});
  if (!service) {
    std::fprintf(stderr, "ipc_health_servers: %s\n", service.error().c_str());
    return 1;
  }
  httplib::Server bare;
  bare.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // As the service does: otherwise both would mostly measure the delayed acknowledgement of each head.
  bare.set_tcp_nodelay(true);
  bare.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { bare.listen_after_bind(); });

  const std::string& addr = service->bound_addr();
  std::printf("%s %d\n", addr.substr(addr.rfind(':') + 1).c_str(), bare_port);
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  bare.stop();
  serving.join();
  service->shutdown();
  std::filesystem::remove_all(state);
  return 0;
}
