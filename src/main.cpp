// quillory-desktop: the menu-bar application, or the command line when started with a command word or
// under the name `quillory`. The choice is made here, from argv alone, before anything else starts; the
// menu-bar application is the window shell module beside the program, which only this choice opens.
#include <string>
#include <vector>

#include "base/process.h"
#include "desktop/shell_module/shell_module.h"
#include "lib.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask and only the watcher takes them.
  quillory::process::take_stop_signals();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string invoked = quillory::cli::invocation_name(argc > 0 ? argv[0] : nullptr);
  if (quillory::cli::should_launch_tray(invoked, args)) {
    quillory::process::end_after_carried_work("quillory-desktop", quillory::shell_module::run(argc, argv));
  }
  quillory::cli::run_and_exit(
      {.name = quillory::cli::prog_for_invocation(invoked), .applies_login_item = true}, args);
}
