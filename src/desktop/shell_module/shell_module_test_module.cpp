// A stand-in for the window shell module: reports the arguments it was started with.
#include <cstdio>

extern "C" {

extern const char* const quillory_shell_version;
const char* const quillory_shell_version = TEST_MODULE_VERSION;

int quillory_shell_main(int argc, char** argv) {
  std::printf("shell started with %d arguments, the last %s\n", argc, argc > 0 ? argv[argc - 1] : "");
  std::fflush(stdout);
  return 7;
}
}
