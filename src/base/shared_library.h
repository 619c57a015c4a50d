// System libraries opened on first use instead of by the loader at start-up. The command line's quick
// commands (version, config get) never touch HTTP, the token store or signature checks, so they should not
// pay for loading and relocating libcurl, libsecret and OpenSSL with all their dependencies. The modules
// that do use one of them define the library's functions as forwarders to a `Library`, so the rest of the
// code calls the library's API as usual while the program carries no load-time dependency on it.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::shared_library {

class Library {
 public:
  // `soname` is what is opened; `package` is named in the error as what to install.
  Library(const char* soname, const char* package) : soname_(soname), package_(package) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens the library the first time; later calls give the same outcome. The error is one line naming
  // the file and the package that provides it.
  [[nodiscard]] std::expected<void, std::string> load();
  // The address of a function of the library, or the one-line error.
  [[nodiscard]] std::expected<void*, std::string> symbol(const char* name);
  // For the forwarders, which have no way to report a failure: a missing library or function ends the
  // process with that error on stderr, which beats carrying on with a null function. Callers that can
  // report an error check load() before their first call.
  [[nodiscard]] void* require(const char* name);

 private:
  const char* soname_;
  const char* package_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

// A look at the module's file before it is loaded, through the descriptor that will be loaded: nothing
// when it may be loaded, else why not.
using ModuleVet = std::function<std::optional<std::string>(int fd)>;

// A module of the program itself, opened from the fixed path `file` (never searched for) with local
// binding. A module runs with the program's rights, so it must not be easier to replace than the program
// file `program`: it is a regular file, not a link, and it and its folder are owned by the program's
// owner or root and writable by no group or others the program is not writable by. `vet` then looks at
// the file before anything of it runs. The file stays open for the life of the process (the loader knows
// the module by that descriptor). The error is one line naming the file.
[[nodiscard]] std::expected<void*, std::string> open_module(const std::filesystem::path& file,
                                                            const std::filesystem::path& program,
                                                            const ModuleVet& vet = {});
// The first `limit` bytes of the section `name` of the ELF file open at `fd`, read without loading it;
// nothing when the file has no such section. The error is one line.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> elf_section(int fd,
                                                                                 std::string_view name,
                                                                                 std::size_t limit);
// The address of `name` in a module opened by open_module, or the one-line error.
[[nodiscard]] std::expected<void*, std::string> module_symbol(void* module, const std::filesystem::path& file,
                                                              const char* name);

}  // namespace quillory::shared_library

// Defines the library function `name` (declared by the library's own header, which checks the signature)
// as a forwarder to the same function of `library`, looked up on its first call.
#define QUILLORY_FORWARD(library, ret, name, params, args)                                \
  extern "C" ret name params {                                                            \
    static const auto real = reinterpret_cast<decltype(&name)>((library).require(#name)); \
    return real args;                                                                     \
  }
