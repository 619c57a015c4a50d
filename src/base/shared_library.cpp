#include "base/shared_library.h"

#include <dlfcn.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quillory::shared_library {
namespace {

std::string last_dl_error() {
  const char* text = ::dlerror();
  std::string out = text != nullptr ? text : "unknown error";
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

}  // namespace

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
