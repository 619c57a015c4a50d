// fake_cloud: the stand-in cloud as a program, for black-box tests and the demo. Prints the port it
// serves on (one line) and serves on 127.0.0.1 until SIGINT or SIGTERM.
//
//   fake_cloud [--port N]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "testing/fake_cloud.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::stoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: fake_cloud [--port N]\n");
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
  std::printf("%d\n", cloud.port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
