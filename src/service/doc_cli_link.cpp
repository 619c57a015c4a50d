// The command link installer.
#include "service/doc_cli_link.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/crypto.h"
#include "base/text.h"

namespace quillory::doc_cli {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  if (const passwd* entry = ::getpwuid(::getuid());
      entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0')
    return fs::path(entry->pw_dir);
  return std::nullopt;
}

bool is_quillory_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name == "quillory" || name == "quillory-desktop";
}

// Whether the link at `link` leads to a Quillory program: its own target, the file at the end of its
// chain, or the running program. A dangling link counts when its target bears a Quillory program's name
// (an install that was moved or removed); any other link is the user's and is kept.
bool links_to_quillory(const fs::path& link, const fs::path& running) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return false;
  if (is_quillory_name(target)) return true;
  const fs::path resolved = fs::canonical(link, ec);
  if (ec) return false;
  return is_quillory_name(resolved) || fs::equivalent(resolved, running, ec);
}

}  // namespace

std::expected<std::string, std::string> install_quillory_path_shim() {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  const auto home = home_dir();
  if (!home) return std::unexpected(std::string("cannot resolve home directory"));

  const fs::path bin = *home / ".local" / "bin";
  fs::create_directories(bin, ec);
  if (ec) return std::unexpected("create " + bin.string() + ": " + ec.message());

  const fs::path link = bin / "quillory";
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && !(S_ISLNK(st.st_mode) && links_to_quillory(link, target)))
    return std::unexpected("refusing to replace " + text::escaped(link.string()) +
                           ": not a link to a Quillory program; move it away first, then run path-install "
                           "again");

  // The new link is made beside the old one and renamed over it: the old link stays until the new one is
  // in place, and a failure leaves nothing half done.
  const fs::path temp = bin / (".quillory-" + crypto::uuid_v4() + ".tmp");
  if (::symlink(target.c_str(), temp.c_str()) != 0)
    return std::unexpected("symlink " + link.string() + ": " + errno_text(errno));
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected("symlink " + link.string() + ": " + errno_text(error));
  }
  return "Installed " + link.string() + " \u2192 " + target.string();
}

}  // namespace quillory::doc_cli
