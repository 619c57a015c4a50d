// fake_cloud: the stand-in cloud as a program, for black-box tests and the demo. Prints the port it
// serves on (one line) and serves on 127.0.0.1 until SIGINT or SIGTERM.
//
//   fake_cloud [--port N] [--downloads DIR]
//
// --downloads serves the files under DIR at their relative paths (feeds at downloads/desktop/feed-...json),
// read at each request, so a test may write them while the program runs. GET /_fake/state answers what
// the runtime API holds (runtimes, tasks with their progress and completion, agents) as JSON, so a
// black-box test can see what the system reported.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/fake_cloud.h"

int main(int argc, char** argv) {
  const auto parse_port = [](const char* text, int& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
    out = static_cast<int>(value);
    return true;
  };
  int port = 0;
  std::string downloads;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc && parse_port(argv[i + 1], port)) {
      ++i;
    } else if (std::strcmp(argv[i], "--downloads") == 0 && i + 1 < argc) {
      downloads = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake_cloud [--port N] [--downloads DIR]\n");
      return 2;
    }
  }

  // Block the signals before any thread starts, so that every thread inherits the mask and sigwait
  // below is the only place they arrive.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  quillory::fake_cloud::FakeCloud cloud(port);
  if (!downloads.empty()) cloud.serve_directory(downloads);
  cloud.route("GET", "/_fake/state", [&cloud](const httplib::Request&, httplib::Response& res) {
    res.set_content(to_json(cloud.runtime_records()).dump(), "application/json");
  });
  std::printf("%d\n", cloud.port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
