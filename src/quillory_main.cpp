// quillory: the standalone command line. Same commands as `quillory-desktop`, always under the name
// "quillory", and never a window; it links no desktop code.
#include <string>
#include <vector>

#include "base/process.h"
#include "lib.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask and only the watcher takes them.
  quillory::process::take_stop_signals();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  quillory::cli::run_and_exit({.name = "quillory", .applies_login_item = false}, args);
}
