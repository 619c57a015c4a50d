#include "desktop/shell_module/shell_module.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstring>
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

}  // namespace

int run_from(const std::filesystem::path& module, const std::filesystem::path& program, int argc,
             char** argv) {
  auto handle = shared_library::open_module(module, program);
  if (!handle) return refuse(fmt::format("the window shell: {}", handle.error()));
  auto version = shared_library::module_symbol(*handle, module, VERSION_SYMBOL);
  if (!version) return refuse(fmt::format("the window shell: {}", version.error()));
  // A module left from another release would run another release's window against this one's state.
  const char* module_version = *static_cast<const char* const*>(*version);
  if (module_version == nullptr || std::strcmp(module_version, build::VERSION) != 0)
    return refuse(fmt::format("the window shell {} is version {}, the program {}", module.string(),
                              module_version != nullptr ? module_version : "(none)", build::VERSION));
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
