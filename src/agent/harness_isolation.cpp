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

std::expected<void, std::string> copy_into(const fs::path& source, int dir_fd, const char* name) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(os_error(errno));
  const int out = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  (void)::fchmod(out, 0600);
  if (::close(out) != 0 && !err) err = errno;
  if (err) return std::unexpected(os_error(err));
  return {};
}

std::expected<void, std::string> write_new_file(int dir_fd, const char* name, std::string_view data) {
  const int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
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

// The directory `name` inside dir_fd, created (0700) when missing; never a link. -1 with errno set.
// Anything else found there (a link an agent planted, a file) is removed first.
int open_dir_at(int dir_fd, const char* name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(dir_fd, name, 0700) != 0 && errno != EEXIST) return -1;
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
    if (::unlinkat(dir_fd, name, 0) != 0) return -1;
  }
  errno = ELOOP;
  return -1;
}

// Removes the entry `name` of the directory open at parent_fd and all it holds, links unlinked, not
// followed.
void remove_at(int parent_fd, const char* name) {
  const int fd = remove_or_open(parent_fd, name);
  if (fd >= 0) {
    remove_contents(fd);
    (void)::unlinkat(parent_fd, name, AT_REMOVEDIR);
  }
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
  remove_at(parent_fd, name.c_str());
  ::close(parent_fd);
}

IsolatedHome::IsolatedHome(IsolatedHome&& other) noexcept
    : lease_(std::move(other.lease_)), env_(std::move(other.env_)), homes_fd_(other.homes_fd_) {
  other.homes_fd_ = -1;
}

IsolatedHome& IsolatedHome::operator=(IsolatedHome&& other) noexcept {
  if (this != &other) {
    remove();
    lease_ = std::move(other.lease_);
    env_ = std::move(other.env_);
    homes_fd_ = other.homes_fd_;
    other.homes_fd_ = -1;
  }
  return *this;
}

IsolatedHome::~IsolatedHome() {
  remove();
}

void IsolatedHome::remove() {
  if (homes_fd_ >= 0) {
    // Through the directory the home was made in, wherever an agent may have moved it since.
    if (!lease_.empty()) remove_at(homes_fd_, lease_.path().filename().c_str());
    ::close(homes_fd_);
    homes_fd_ = -1;
  }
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
  fs::create_directories(*state_dir, ec);
  // The state directory is ours; from there on each step is opened from the one before, never through a
  // link.
  const int state_fd = ::open(state_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state_fd < 0) return std::unexpected(Error{"scratch root: " + os_error(errno)});
  const int scratch_fd = open_dir_at(state_fd, "agent-scratch");
  const int scratch_err = errno;
  ::close(state_fd);
  if (scratch_fd < 0) return std::unexpected(Error{"scratch root: " + os_error(scratch_err)});
  const int homes_fd = open_dir_at(scratch_fd, "harness-homes");
  const int homes_err = errno;
  ::close(scratch_fd);
  if (homes_fd < 0) return std::unexpected(Error{"scratch root: " + os_error(homes_err)});
  (void)::fchmod(homes_fd, 0700);

  // A name held by a running turn gets a variant; one merely present was left by a turn that died.
  execution_policy::NameLease lease =
      execution_policy::NameLease::claim(homes / (std::string(harness->id) + "-" + stem));
  const std::string name = lease.path().filename().native();
  remove_at(homes_fd, name.c_str());
  if (::mkdirat(homes_fd, name.c_str(), 0700) != 0) {
    const int err = errno;
    ::close(homes_fd);
    return std::unexpected(Error{"scratch home: " + os_error(err)});
  }
  const int home_fd = ::openat(homes_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int home_err = errno;

  // From here on the home exists; dropping it on a failure removes it again.
  std::string home_text = text::to_valid_utf8(lease.path().native());
  IsolatedHome home(std::move(lease), {{std::string(harness->home_variable), std::move(home_text)}},
                    homes_fd);
  if (home_fd < 0) return std::unexpected(Error{"scratch home: " + os_error(home_err)});
  (void)::fchmod(home_fd, 0700);
  struct HomeFd {
    int fd;
    ~HomeFd() { ::close(fd); }
  } home_guard{home_fd};

  auto user_home = fsutil::home_dir();
  if (!user_home) return std::unexpected(Error{"cannot resolve the user home directory"});
  const fs::path source_dir = *user_home / harness->user_dir;
  bool has_auth = false;
  for (std::string_view file : harness->carried) {
    const fs::path source = source_dir / file;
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
