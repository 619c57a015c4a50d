// quillory-desktop as it was built before the window shell became a module: the shell and its toolkit
// linked into the program, so that every command loads GTK, WebKitGTK and AppIndicator. bench/cli_start.sh
// times it beside today's program to show what the module saves.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string invoked = quillory::cli::invocation_name(argc > 0 ? argv[0] : nullptr);
  if (quillory::cli::should_launch_tray(invoked, args)) {
    const int status = quillory::run_shell(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  quillory::cli::run_and_exit(
      {.name = quillory::cli::prog_for_invocation(invoked), .applies_login_item = true}, args);
}
