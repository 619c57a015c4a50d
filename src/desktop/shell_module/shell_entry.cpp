// The window shell module's two exports (see shell_module.h); everything else in the module is local to it.
#include "build_config.h"
#include "lib.h"

extern "C" {

extern const char* const quillory_shell_version;
const char* const quillory_shell_version = quillory::build::VERSION;

int quillory_shell_main(int argc, char** argv) {
  return quillory::run_shell(argc, argv);
}
}
