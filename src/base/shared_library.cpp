#include "base/shared_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace quillory::shared_library {
namespace {

std::string last_dl_error() {
  const char* text = ::dlerror();
  std::string out = text != nullptr ? text : "unknown error";
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// Why `module` may not run with the rights of `program`, or nothing.
std::optional<std::string> weaker_than_program(const struct stat& module, const struct stat& program) {
  if (!S_ISREG(module.st_mode)) return "not a regular file";
  if (module.st_uid != program.st_uid && module.st_uid != 0) return "owned by another user than the program";
  const mode_t extra = (module.st_mode & (S_IWGRP | S_IWOTH)) & ~(program.st_mode & (S_IWGRP | S_IWOTH));
  if ((extra & S_IWOTH) != 0) return "writable by others";
  if ((extra & S_IWGRP) != 0 || ((module.st_mode & S_IWGRP) != 0 && module.st_gid != program.st_gid))
    return "writable by a group the program is not";
  return std::nullopt;
}

}  // namespace

std::expected<void*, std::string> open_module(const std::filesystem::path& file,
                                              const std::filesystem::path& program) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("cannot open {} ({})", file.string(), why));
  };
  if (!file.is_absolute()) return fail("not an absolute path");
  struct stat program_stat {};
  if (::stat(program.c_str(), &program_stat) != 0)
    return fail(fmt::format("cannot read the program {}: {}", program.string(), std::strerror(errno)));
  // Checked and loaded through one descriptor, so the file checked is the file loaded.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno == ELOOP ? "a symbolic link" : std::strerror(errno));
  struct stat module_stat {};
  if (::fstat(fd, &module_stat) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  if (auto why = weaker_than_program(module_stat, program_stat)) {
    ::close(fd);
    return fail(*why);
  }
  const std::string by_descriptor = fmt::format("/proc/self/fd/{}", fd);
  void* handle = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // The loader names the descriptor; the user knows the file.
    std::string why = last_dl_error();
    if (why.starts_with(by_descriptor + ": ")) why.erase(0, by_descriptor.size() + 2);
    ::close(fd);
    return fail(why);
  }
  return handle;
}

std::expected<void*, std::string> module_symbol(void* module, const std::filesystem::path& file,
                                                const char* name) {
  ::dlerror();
  void* address = ::dlsym(module, name);
  if (address == nullptr)
    return std::unexpected(fmt::format("{} has no {} ({})", file.string(), name, last_dl_error()));
  return address;
}

std::expected<void, std::string> Library::load() {
  std::call_once(once_, [this] {
    // Local binding: the library's names stay out of the program's global scope, where they would meet
    // the forwarders of the same names.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
      error_ = fmt::format("cannot load {} ({}); install the {} package", soname_, last_dl_error(), package_);
  });
  if (handle_ == nullptr) return std::unexpected(error_);
  return {};
}

std::expected<void*, std::string> Library::symbol(const char* name) {
  if (auto loaded = load(); !loaded) return std::unexpected(loaded.error());
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr)
    return std::unexpected(fmt::format("{} has no function {} ({}); install a current {} package", soname_,
                                       name, last_dl_error(), package_));
  return address;
}

void* Library::require(const char* name) {
  auto address = symbol(name);
  if (!address) {
    std::fprintf(stderr, "fatal: %s\n", address.error().c_str());
    std::abort();
  }
  return *address;
}

}  // namespace quillory::shared_library
