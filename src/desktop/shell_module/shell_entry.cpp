// The window shell module's two exports (see shell_module.h); everything else in the module is local to it.
#include <array>
#include <string_view>

#include "build_config.h"
#include "desktop/shell_module/shell_module.h"
#include "lib.h"

namespace {

constexpr std::size_t RELEASE_SIZE = std::string_view(quillory::build::VERSION).size() + 1;

constexpr std::array<char, RELEASE_SIZE> release_text() {
  std::array<char, RELEASE_SIZE> text{};
  const std::string_view version(quillory::build::VERSION);
  for (std::size_t i = 0; i < version.size(); ++i) text[i] = version[i];
  return text;
}

}  // namespace

extern "C" {

// Exported, so the linker keeps its section.
extern const std::array<char, RELEASE_SIZE> quillory_shell_version;
[[gnu::section(QUILLORY_RELEASE_SECTION), gnu::used]] constinit const std::array<char, RELEASE_SIZE>
    quillory_shell_version = release_text();

int quillory_shell_main(int argc, char** argv) {
  return quillory::run_shell(argc, argv);
}
}
