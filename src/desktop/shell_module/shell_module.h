// The window shell (tray, window and their toolkit: GTK, WebKitGTK, AppIndicator, some 190 libraries) is a
// module of its own beside `quillory-desktop`, so that the command line and `serve` of that program start
// and run without loading the toolkit. Only starting the tray opens the module, from a fixed place: the
// folder of the running program (links resolved), never a searched path, the current folder or the
// environment.
#pragma once
#include <filesystem>

namespace quillory::shell_module {

// What the module exports: the shell's entry, `int quillory_shell_main(int argc, char** argv)`, and the
// product version it was built as, `const char quillory_shell_version[]`, kept in a section of its own
// (QUILLORY_RELEASE_SECTION) where the program reads it from the file before loading the module.
inline constexpr const char* MAIN_SYMBOL = "quillory_shell_main";
#define QUILLORY_RELEASE_SECTION ".quillory_release"
inline constexpr const char* RELEASE_SECTION = QUILLORY_RELEASE_SECTION;

// Runs the shell of the module beside the running program until it is quit; its exit status. A module that
// is missing, unsafe to load or of another version is one line on stderr and status 1.
[[nodiscard]] int run(int argc, char** argv);

// The same with the module at `module`, whose rights are checked against the program file `program`.
[[nodiscard]] int run_from(const std::filesystem::path& module, const std::filesystem::path& program,
                           int argc, char** argv);

}  // namespace quillory::shell_module
