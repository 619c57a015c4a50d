#include "agent/harness_isolation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <system_error>
#include <vector>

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

// One directory being emptied. Only the deepest one is open: the others are opened again through ".."
// on the way back and must then still be the directory they were, so a tree of any depth needs one
// descriptor and a tree moved meanwhile is left alone.
struct Level {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // in the level above
  std::vector<std::string> entries;
  std::size_t next = 0;
};

// The agent may have taken its own rights away (a read-only home or folder), which would keep us from
// listing and unlinking; the descriptor was opened without following links, so only this very directory
// gets owner rwx back.
bool enter(Level& level, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  level.fd = fd;
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!dir) {
    if (list_fd >= 0) ::close(list_fd);
    return true;  // nothing to list: only removing the directory itself is left to try
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") level.entries.emplace_back(name);
  }
  ::closedir(dir);
  return true;
}

// Removes the entry when it is a file, a link or an empty directory (-1); returns a descriptor of it when
// it is a directory that must be emptied first (-1 too when it cannot be opened).
int remove_or_open(int dfd, const char* name) {
  if (::unlinkat(dfd, name, 0) == 0 || errno == ENOENT) return -1;
  if (errno != EISDIR && errno != EPERM) return -1;
  if (::unlinkat(dfd, name, AT_REMOVEDIR) == 0) return -1;
  int sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0 && (errno == EACCES || errno == EPERM)) {
    // A directory the agent made unreadable; the flag keeps a link swapped in meanwhile untouched.
    if (::fchmodat(dfd, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
      sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return sub;
}

// Removes everything inside the directory open at fd (closed here), entry by entry relative to it, so a
// link is unlinked, never entered. Depth is not limited: the walk keeps one level per directory in
// memory, not on the stack.
void remove_contents(int fd) {
  std::vector<Level> stack(1);
  if (!enter(stack.back(), fd)) return;
  while (true) {
    Level& level = stack.back();
    int sub = -1;
    std::string sub_name;
    while (sub < 0 && level.next < level.entries.size()) {
      sub_name = level.entries[level.next++];
      sub = remove_or_open(level.fd, sub_name.c_str());
    }
    if (sub >= 0) {
      Level child;
      child.name = std::move(sub_name);
      if (enter(child, sub)) {
        ::close(level.fd);
        level.fd = -1;
        stack.push_back(std::move(child));
      }
      continue;
    }
    if (stack.size() == 1) {
      ::close(level.fd);
      return;
    }
    // This level is done: back to its parent, which must still be the directory we left.
    const int up = ::openat(level.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(level.fd);
    const std::string name = std::move(level.name);
    stack.pop_back();
    Level& parent = stack.back();
    struct stat st {};
    if (up < 0 || ::fstat(up, &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
      if (up >= 0) ::close(up);
      return;
    }
    parent.fd = up;
    (void)::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR);
  }
}

std::expected<void, std::string> copy_into(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(os_error(errno));
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(os_error(err));
  }
  char buffer[16384];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (err) return std::unexpected(os_error(err));
  return {};
}

std::expected<void, std::string> write_new_file(const fs::path& target, std::string_view data) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    done += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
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
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  // A link or file in the home's place is unlinked itself; only a real directory is emptied.
  const int fd = remove_or_open(parent_fd, name.c_str());
  if (fd >= 0) {
    remove_contents(fd);
    (void)::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
  }
  ::close(parent_fd);
}

IsolatedHome& IsolatedHome::operator=(IsolatedHome&& other) noexcept {
  if (this != &other) {
    remove();
    lease_ = std::move(other.lease_);
    env_ = std::move(other.env_);
  }
  return *this;
}

IsolatedHome::~IsolatedHome() {
  remove();
}

void IsolatedHome::remove() {
  if (lease_.empty()) return;
  remove_tree_no_follow(lease_.path());
  lease_ = execution_policy::NameLease();
}

std::expected<std::optional<IsolatedHome>, Error> prepare(std::string_view harness_id,
                                                          std::string_view task_id) {
  const Harness* harness = nullptr;
  for (const auto& h : HARNESSES)
    if (h.id == harness_id) harness = &h;
  if (!harness) return std::nullopt;

  const std::string stem = execution_policy::sanitize_task_id_for_path(task_id, 48);
  auto state_dir = config::dir();
  if (!state_dir) return std::unexpected(Error{state_dir.error().text()});

  const fs::path homes = *state_dir / "agent-scratch" / "harness-homes";
  std::error_code ec;
  fs::create_directories(homes, ec);
  if (ec) return std::unexpected(Error{"scratch root: " + ec.message()});
  fs::permissions(homes, fs::perms::owner_all, fs::perm_options::replace, ec);

  // A name held by a running turn gets a variant; one merely present was left by a turn that died.
  execution_policy::NameLease lease =
      execution_policy::NameLease::claim(homes / (std::string(harness->id) + "-" + stem));
  if (fs::symlink_status(lease.path(), ec).type() != fs::file_type::not_found)
    remove_tree_no_follow(lease.path());
  if (::mkdir(lease.path().c_str(), 0700) != 0)
    return std::unexpected(Error{"scratch home: " + os_error(errno)});
  (void)::chmod(lease.path().c_str(), 0700);

  // From here on the home exists; dropping it on a failure removes it again.
  std::string home_text = text::to_valid_utf8(lease.path().native());
  IsolatedHome home(std::move(lease), {{std::string(harness->home_variable), std::move(home_text)}});

  auto user_home = fsutil::home_dir();
  if (!user_home) return std::unexpected(Error{"cannot resolve the user home directory"});
  const fs::path source_dir = *user_home / harness->user_dir;
  bool has_auth = false;
  for (std::string_view file : harness->carried) {
    const fs::path source = source_dir / file;
    if (!fs::is_regular_file(source, ec)) continue;
    if (auto copied = copy_into(source, home.dir() / file); !copied)
      return std::unexpected(Error{"copy " + text::to_valid_utf8(source.native()) + ": " + copied.error()});
    (void)::chmod((home.dir() / file).c_str(), 0600);
    if (file == "auth.json") has_auth = true;
  }
  if (!has_auth)
    return std::unexpected(
        Error{std::string(harness->id) + " has no " + std::string(harness->user_dir) +
              "/auth.json to carry into an isolated turn; sign in to the product CLI first"});
  if (harness->grok_config) {
    if (auto written = write_new_file(home.dir() / "config.toml", GROK_CONFIG); !written)
      return std::unexpected(Error{"write scratch config: " + written.error()});
  }
  return std::optional<IsolatedHome>(std::move(home));
}

}  // namespace quillory::harness_isolation
