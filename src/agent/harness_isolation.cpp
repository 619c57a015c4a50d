#include "agent/harness_isolation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/text.h"
#include "state/config.h"
#include "state/secret.h"

namespace quillory::harness_isolation {

namespace fs = std::filesystem;

namespace {

struct Harness {
  std::string_view id;
  std::string_view home_variable;
  std::string_view user_dir;  // in the user's home
  std::span<const std::string_view> carried;
  bool grok_config;
};

// Constant tables: nothing of them runs before main in every command.
constexpr std::string_view CODEX_CARRIED[] = {"auth.json"};
constexpr std::string_view GROK_CARRIED[] = {"auth.json", "agent_id"};
constexpr Harness HARNESSES[] = {
    {"codex", "CODEX_HOME", ".codex", CODEX_CARRIED, false},
    {"grok_build", "GROK_HOME", ".grok", GROK_CARRIED, true},
};

constexpr std::string_view COMPAT_SWITCHES =
    "skills = false\n"
    "rules = false\n"
    "agents = false\n"
    "mcps = false\n"
    "hooks = false\n"
    "sessions = false\n";

const std::string GROK_CONFIG =
    std::string(
        "# Written by Quillory for one unattended turn.\n"
        "# GROK_HOME does not relocate the vendor compat layers ($HOME/.cursor and\n"
        "# friends), so an MCP server declared there would still load. Turn the surfaces\n"
        "# off explicitly; the host injects the only server this turn is allowed.\n"
        "[compat.claude]\n") +
    std::string(COMPAT_SWITCHES) + "\n[compat.cursor]\n" + std::string(COMPAT_SWITCHES) +
    "\n[compat.codex]\n" + std::string(COMPAT_SWITCHES);

std::string os_error(int err) {
  return std::generic_category().message(err);
}

// Writes all of `data`; the error number of a failed write, else 0.
int write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

std::expected<void, std::string> copy_into(const fs::path& source, int dir_fd, const char* name) {
  const fd::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(os_error(errno));
  fd::Fd out(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(os_error(errno));
  char buffer[16384];
  int err = 0;
  while (err == 0) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : 0;
      break;
    }
    err = write_all(out.get(), buffer, static_cast<std::size_t>(n));
  }
  (void)::fchmod(out.get(), 0600);
  if (::close(out.release()) != 0 && !err) err = errno;
  if (err) return std::unexpected(os_error(err));
  return {};
}

std::expected<void, std::string> write_new_file(int dir_fd, const char* name, std::string_view data) {
  fd::Fd fd(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  if (int err = write_all(fd.get(), data.data(), data.size())) return std::unexpected(os_error(err));
  if (::close(fd.release()) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

std::string_view grok_config_text() {
  return GROK_CONFIG;
}

void remove_tree_no_follow(const fs::path& dir) {
  const fs::path name = dir.filename();
  if (name.empty() || name == "." || name == "..") return;
  const fs::path parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
  const fd::Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A link or file in the home's place is unlinked itself; only a real directory is emptied.
  if (parent_fd.valid()) fsutil::remove_tree_at(parent_fd.get(), name.c_str());
}

std::expected<std::optional<IsolatedHome>, Error> prepare(std::string_view harness_id,
                                                          std::string_view task_id) {
  const Harness* harness = nullptr;
  for (const auto& h : HARNESSES)
    if (h.id == harness_id) harness = &h;
  if (!harness) return std::nullopt;

  const std::string stem = execution_policy::sanitize_task_id_for_path(task_id, 48);
  auto folder = execution_policy::TurnFolder::make("harness-homes", std::string(harness->id) + "-" + stem,
                                                   "scratch home");
  if (!folder) return std::unexpected(Error{folder.error().text});
  // From here on the home exists; dropping it on a failure removes it again.
  std::string home_text = text::to_valid_utf8(folder->path().native());
  IsolatedHome home(std::move(*folder), {{std::string(harness->home_variable), std::move(home_text)}});
  const int home_fd = home.folder().fd();

  auto user_home = fsutil::home_dir();
  if (!user_home) return std::unexpected(Error{"cannot resolve the user home directory"});
  const fs::path source_dir = *user_home / harness->user_dir;
  bool has_auth = false;
  for (std::string_view file : harness->carried) {
    const fs::path source = source_dir / file;
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) continue;
    if (auto copied = copy_into(source, home_fd, std::string(file).c_str()); !copied)
      return std::unexpected(Error{"copy " + text::to_valid_utf8(source.native()) + ": " + copied.error()});
    if (file == "auth.json") has_auth = true;
  }
  if (!has_auth)
    return std::unexpected(
        Error{std::string(harness->id) + " has no " + std::string(harness->user_dir) +
              "/auth.json to carry into an isolated turn; sign in to the product CLI first"});
  if (harness->grok_config) {
    if (auto written = write_new_file(home_fd, "config.toml", GROK_CONFIG); !written)
      return std::unexpected(Error{"write scratch config: " + written.error()});
  }
  return std::optional<IsolatedHome>(std::move(home));
}

}  // namespace quillory::harness_isolation
