#include "desktop/shell_module/shell_module.h"

#include <fmt/core.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "base/shared_library.h"
#include "build_config.h"

namespace quillory::shell_module {
namespace {

int refuse(std::string_view why) {
  fmt::print(stderr, "error while building Quillory Desktop: {}; reinstall Quillory Desktop\n", why);
  return 1;
}

// A module left from another release would run another release's window against this one's state, and
// its code runs as soon as it is loaded: its release is read from the file beforehand.
std::optional<std::string> of_this_release(int fd) {
  auto section = shared_library::elf_section(fd, RELEASE_SECTION, 64);
  if (!section) return section.error();
  if (!*section) return "names no release";
  std::string release = **section;
  release.resize(release.find('\0') == std::string::npos ? release.size() : release.find('\0'));
  if (release == build::VERSION) return std::nullopt;
  return fmt::format("of release {}, the program is {}", release, build::VERSION);
}

}  // namespace

int run_from(const std::filesystem::path& module, const std::filesystem::path& program, int argc,
             char** argv) {
  auto handle = shared_library::open_module(module, program, of_this_release);
  if (!handle) return refuse(fmt::format("the window shell: {}", handle.error()));
  auto entry = shared_library::module_symbol(*handle, module, MAIN_SYMBOL);
  if (!entry) return refuse(fmt::format("the window shell: {}", entry.error()));
  return reinterpret_cast<int (*)(int, char**)>(*entry)(argc, argv);
}

int run(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.is_absolute())
    return refuse(fmt::format("cannot find the running program ({})", ec ? ec.message() : "no /proc"));
  return run_from(program.parent_path() / QUILLORY_SHELL_MODULE, program, argc, argv);
}

}  // namespace quillory::shell_module
