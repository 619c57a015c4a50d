// worker_host: the `worker` command of the command line as a program of its own (state with a fresh access
// token, `worker.lock`, the default agent found by discovery, an idle limit of 300 s, at most 8 tasks, and
// SIGTERM and SIGINT as its orderly stop), without the rest of the command line's entry. Black-box tests
// and the benchmark run it against the stand-in cloud.
//
//   worker_host [--once] [--poll DURATION]     DURATION: 500ms, 2m, 7s or a bare 7 (seconds)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_dev.h"

int main(int argc, char** argv) {
  std::vector<std::string> words{"worker"};
  words.insert(words.end(), argv + 1, argv + argc);
  const auto done = quillory::cli::run_dev("quillory", words);
  if (!done) std::fprintf(stderr, "error: %s\n", done.error().c_str());
  // As the command line's entry ends it: a stop's senders and its going-offline thread are not joined, and
  // static destructors would race them.
  std::fflush(nullptr);
  std::_Exit(done ? 0 : 1);
}
