// Built into every program of the sanitizer build. Its undefined-behaviour checks trap (an illegal
// instruction) where they fail: AddressSanitizer then reports the stack of the check that failed rather than
// a bare "Illegal instruction", whatever ASAN_OPTIONS a test gives the programs it starts. Weak, so that a
// test program may set defaults of its own; those begin with these.
extern "C" __attribute__((weak)) const char* __asan_default_options() {
  return "handle_sigill=1";
}
