// A stand-in for the window shell module: says when it is loaded and reports the arguments it was started
// with.
#include <unistd.h>

#include <cstdio>

#include "desktop/shell_module/shell_module.h"

namespace {

// Code of a module runs as soon as it is loaded, before anything of it is called.
[[gnu::constructor]] void loaded() {
  constexpr char line[] = "module loaded\n";
  (void)!::write(1, line, sizeof line - 1);
}

}  // namespace

extern "C" {

extern const char quillory_shell_version[];
[[gnu::section(QUILLORY_RELEASE_SECTION), gnu::used]] const char quillory_shell_version[] =
    TEST_MODULE_VERSION;

int quillory_shell_main(int argc, char** argv) {
  std::printf("shell started with %d arguments, the last %s\n", argc, argc > 0 ? argv[argc - 1] : "");
  std::fflush(stdout);
  return 7;
}
}
