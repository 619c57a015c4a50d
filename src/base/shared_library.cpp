#include "base/shared_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/fd.h"

namespace quillory::shared_library {
namespace {

std::string last_dl_error() {
  const char* text = ::dlerror();
  std::string out = text != nullptr ? text : "unknown error";
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// Why whoever may change `file` is not bound to be someone who may change `program`, or nothing.
std::optional<std::string> weaker_than_program(const struct stat& file, const struct stat& program) {
  if (file.st_uid != program.st_uid && file.st_uid != 0) return "owned by another user than the program";
  const mode_t extra = (file.st_mode & (S_IWGRP | S_IWOTH)) & ~(program.st_mode & (S_IWGRP | S_IWOTH));
  if ((extra & S_IWOTH) != 0) return "writable by others";
  if ((extra & S_IWGRP) != 0 || ((file.st_mode & S_IWGRP) != 0 && file.st_gid != program.st_gid))
    return "writable by a group the program is not";
  return std::nullopt;
}

bool read_exactly(int fd, void* into, std::size_t size, std::uint64_t offset) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Whether [offset, offset + size) lies within a file of `file_size` bytes.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> elf_section(int fd, std::string_view name,
                                                                   std::size_t limit) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const auto file_size = static_cast<std::uint64_t>(file.st_size);
  Elf64_Ehdr header{};
  if (!read_exactly(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return std::unexpected(std::string("invalid ELF header"));
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shentsize != sizeof(Elf64_Shdr))
    return std::unexpected(std::string("not an ELF file of this machine"));
  if (header.e_shoff == 0 || header.e_shnum == 0 || header.e_shstrndx == SHN_UNDEF) return std::nullopt;
  // Beyond 0xff00 sections the counts live elsewhere; no module of ours comes near that.
  if (header.e_shnum >= SHN_LORESERVE || header.e_shstrndx >= header.e_shnum)
    return std::unexpected(std::string("ELF section table out of range"));
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  const std::uint64_t table_size = sizeof(Elf64_Shdr) * sections.size();
  if (!within(header.e_shoff, table_size, file_size) ||
      !read_exactly(fd, sections.data(), table_size, header.e_shoff))
    return std::unexpected(std::string("ELF section table out of range"));
  const Elf64_Shdr& names_section = sections[header.e_shstrndx];
  constexpr std::uint64_t NAMES_CAP = 1 << 20;
  if (names_section.sh_type != SHT_STRTAB || names_section.sh_size > NAMES_CAP ||
      !within(names_section.sh_offset, names_section.sh_size, file_size))
    return std::unexpected(std::string("ELF section names out of range"));
  std::string names(names_section.sh_size, '\0');
  if (!read_exactly(fd, names.data(), names.size(), names_section.sh_offset))
    return std::unexpected(std::string("ELF section names out of range"));
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= names.size()) continue;
    const std::string_view section_name(names.c_str() + section.sh_name);
    if (section_name != name) continue;
    if (section.sh_type == SHT_NOBITS || !within(section.sh_offset, section.sh_size, file_size))
      return std::unexpected(fmt::format("ELF section {} out of range", name));
    std::string bytes(std::min<std::uint64_t>(section.sh_size, limit), '\0');
    if (!read_exactly(fd, bytes.data(), bytes.size(), section.sh_offset))
      return std::unexpected(fmt::format("ELF section {} out of range", name));
    return bytes;
  }
  return std::nullopt;
}

std::expected<void*, std::string> open_module(const std::filesystem::path& file,
                                              const std::filesystem::path& program, const ModuleVet& vet) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("cannot open {} ({})", file.string(), why));
  };
  if (!file.is_absolute() || !file.has_filename()) return fail("not an absolute path");
  struct stat program_stat {};
  if (::stat(program.c_str(), &program_stat) != 0)
    return fail(fmt::format("cannot read the program {}: {}", program.string(), std::strerror(errno)));
  // Whoever may write to the folder may put another file in the module's place: the folder is checked
  // like the module, and the module is opened in the very folder checked.
  const fd::Fd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(std::strerror(errno));
  struct stat folder_stat {};
  if (::fstat(folder.get(), &folder_stat) != 0) return fail(std::strerror(errno));
  if (auto why = weaker_than_program(folder_stat, program_stat)) return fail("its folder is " + *why);
  // Checked and loaded through one descriptor, so the file checked is the file loaded.
  fd::Fd module(::openat(folder.get(), file.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!module.valid()) return fail(errno == ELOOP ? "a symbolic link" : std::strerror(errno));
  struct stat module_stat {};
  if (::fstat(module.get(), &module_stat) != 0) return fail(std::strerror(errno));
  std::optional<std::string> why;
  if (!S_ISREG(module_stat.st_mode))
    why = "not a regular file";
  else
    why = weaker_than_program(module_stat, program_stat);
  // Loading runs the module's own code (its constructors) before any of its symbols could be asked
  // anything, so whatever decides against it is read from the file first.
  if (!why && vet) why = vet(module.get());
  if (why) return fail(*why);
  const std::string by_descriptor = fmt::format("/proc/self/fd/{}", module.get());
  void* handle = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // The loader names the descriptor; the user knows the file.
    std::string why = last_dl_error();
    if (why.starts_with(by_descriptor + ": ")) why.erase(0, by_descriptor.size() + 2);
    return fail(why);
  }
  // Kept open for the life of the process: the loader knows the module by the descriptor's name, and a
  // later module opened at the same number would be taken for this one.
  (void)module.release();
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
