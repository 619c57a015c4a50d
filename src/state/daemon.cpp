#include "state/daemon.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/datetime.h"
#include "base/fd.h"
#include "base/fsutil.h"
#include "base/liveness.h"
#include "base/text.h"
#include "state/daemon_internal.h"

namespace quillory::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;

std::error_code errno_code(int error) {
  return {error, std::generic_category()};
}
std::error_code last_error() {
  return errno_code(errno);
}

using fd::Fd;

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the file is in place either way; some filesystems cannot sync a directory
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

namespace internal {
namespace {

// The descriptors whose flock keeps this process's claims. A claim lasts until its record is released, so
// they live in a process-wide table rather than in any one object.
struct Held {
  dev_t dev;
  ino_t ino;
  int fd;
};
std::mutex HELD_MUTEX;
std::vector<Held> HELD_LOCKS;

}  // namespace

void hold(Fd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;  // the lock then ends with the descriptor
  std::lock_guard lock(HELD_MUTEX);
  HELD_LOCKS.push_back({st.st_dev, st.st_ino, fd.release()});
}

// Whether this process holds the flock of the file open at `fd` (through another descriptor).
bool holds(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  std::lock_guard lock(HELD_MUTEX);
  return std::any_of(HELD_LOCKS.begin(), HELD_LOCKS.end(),
                     [&](const Held& held) { return held.dev == st.st_dev && held.ino == st.st_ino; });
}

// Called after the file's name is gone, so that a claimant that opened it before cannot mistake it for
// the live lock once the flock ends.
void drop_held(dev_t dev, ino_t ino) {
  std::lock_guard lock(HELD_MUTEX);
  std::erase_if(HELD_LOCKS, [&](const Held& held) {
    if (held.dev != dev || held.ino != ino) return false;
    ::close(held.fd);
    return true;
  });
}

// Reads a whole file from offset 0.
std::expected<std::string, std::error_code> read_fd(int fd) {
  std::string content;
  char buffer[8192];
  off_t offset = 0;
  while (true) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
    if (content.size() > MAX_RECORD_BYTES) return std::unexpected(errno_code(EFBIG));
  }
}

// Puts `data` at `target` whole: it is written and synced in a private temp file beside the target, which
// is then linked (create-new) or renamed (replace) into place, so no reader ever sees a partial file. The
// returned descriptor is open on the published file and holds its flock when `lock` is set.
std::expected<Fd, std::error_code> publish(const fs::path& target, std::string_view data, Publish how,
                                           bool lock) {
  const fs::path dir = target.parent_path();
  const fs::path temp = (dir.empty() ? fs::path(".") : dir) /
                        fmt::format(".{}-{}.tmp", target.filename().string(), crypto::uuid_v4());
  Fd fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(last_error());
  auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return std::unexpected(errno_code(error));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  // Nobody else knows the temp file yet, so this never waits; the lock travels with the file into place.
  if (lock && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(errno);
  if (int error = fsutil::write_all(fd.get(), data)) return fail(error);
  if (::fsync(fd.get()) != 0) return fail(errno);

  if (how == Publish::Replace) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  } else if (::link(temp.c_str(), target.c_str()) == 0) {
    ::unlink(temp.c_str());
  } else {
    int error = errno;
    ::unlink(temp.c_str());
    if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) return std::unexpected(errno_code(error));
    // No hard links on this filesystem: create the file itself. Claimants still cannot both win, since the
    // flock is taken before the record is written; a reader may only see an empty record for a moment.
    fd.reset(::open(target.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(last_error());
    ::fchmod(fd.get(), 0600);
    if (lock && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(last_error());
    if (int failed = fsutil::write_all(fd.get(), data)) return std::unexpected(errno_code(failed));
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  }
  sync_dir(dir);
  return fd;
}

Holder holder(int fd) {
  switch (liveness::lock_holder(fd)) {
    case liveness::Holder::Nobody:
      return Holder::Nobody;
    case liveness::Holder::Another:
      return holds(fd) ? Holder::ThisProcess : Holder::Another;
    case liveness::Holder::Unknown:
      break;
  }
  return Holder::Unknown;
}

std::expected<LockInfo, DaemonError> parse_record(std::string_view content) {
  if (!text::is_valid_utf8(content))
    return std::unexpected(DaemonError::io(errno_code(EILSEQ), "stream did not contain valid UTF-8"));
  auto info = json::decode<LockInfo>(text::trim(content));
  if (!info) return std::unexpected(DaemonError::message(info.error().text));
  return *info;
}

bool same_file(int fd, const fs::path& path) {
  struct stat by_fd {};
  struct stat by_path {};
  if (::fstat(fd, &by_fd) != 0 || ::lstat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace internal

namespace {

using namespace internal;

std::string record_text(std::string_view addr) {
  LockInfo info;
  info.pid = static_cast<std::uint32_t>(::getpid());
  info.addr = std::string(addr);
  info.started_at =
      datetime::format_rfc3339(datetime::now(), datetime::Fraction::Auto, datetime::Offset::PlusZero);
  return to_text(info);
}

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

std::expected<void, DaemonError> ensure_dir(const fs::path& dir) {
  auto made = fsutil::ensure_private_dir(dir);
  if (!made) return std::unexpected(DaemonError::io(errno_code(EIO), made.error().text));
  return {};
}

// How often a claimant looks again while another live claimant is between taking the lock and publishing
// its record, and how long it keeps looking before it gives up with the race message.
constexpr auto RACE_PAUSE = std::chrono::milliseconds(10);
constexpr int RACE_TRIES = 200;

std::expected<void, DaemonError> claim(const fs::path& state_dir, std::string_view file,
                                       std::string_view word, std::string_view addr) {
  if (auto made = ensure_dir(state_dir); !made) return made;
  const fs::path path = state_dir / file;
  for (int attempt = 0; attempt < RACE_TRIES; ++attempt) {
    auto created = try_create_exclusive(path, addr);
    if (created) return {};
    if (created.error().code != std::errc::file_exists) return created;

    Fd fd = liveness::open_record(path);
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;  // released in the meantime
      return std::unexpected(DaemonError::io(last_error()));
    }
    const bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno != EWOULDBLOCK) return std::unexpected(DaemonError::io(last_error()));
    // Released or replaced after we opened it: what we locked is no longer the lock file.
    if (locked && !same_file(fd.get(), path)) continue;

    std::optional<LockInfo> info;
    if (auto content = read_fd(fd.get())) {
      if (auto parsed = parse_record(*content)) info = std::move(*parsed);
    }
    // A record naming this process is ours only when we hold its lock, or can take it now: with pids
    // reused (a restarted container), a stale record may name us while another claimant is replacing it.
    if (info && info->pid == own_pid() && (locked || holds(fd.get()))) {
      if (locked) hold(std::move(fd));
      return {};
    }
    if (!locked) {
      auto running = [&] {
        return std::unexpected(DaemonError::message(
            fmt::format("{} already running (pid {} on {})", word, info->pid, info->addr)));
      };
      // Its pid names a process here: the owner, as it says.
      if (info && info->pid != own_pid() && liveness::exists(info->pid)) return running();
      // Held, but the record names nobody here (or us, who do not hold it): either a claimant taking over
      // a stale record right now, whose own record appears shortly, or an owner in another PID namespace,
      // whose record stays.
      if (attempt + 1 == RACE_TRIES && info && info->pid != own_pid() && same_file(fd.get(), path))
        return running();
      std::this_thread::sleep_for(RACE_PAUSE);
      continue;
    }
    // Stale, and we hold its lock, so no other claimant can be replacing it at the same time.
    auto replaced = publish(path, record_text(addr), Publish::Replace, true);
    if (!replaced) return std::unexpected(DaemonError::io(replaced.error()));
    hold(std::move(*replaced));
    return {};
  }
  return std::unexpected(DaemonError::message(fmt::format("{} already running (lock race)", word)));
}

// Deletes the lock file when its record names this process.
std::expected<void, DaemonError> remove_own(const fs::path& path) {
  auto info = read_lock_path(path);
  if (!info) {
    const auto& error = info.error();
    if (error.code == std::errc::no_such_file_or_directory ||
        error.text().find("No such file") != std::string::npos)
      return {};
    return std::unexpected(error);
  }
  if (info->pid != own_pid()) return {};
  struct stat st {};
  const bool known = ::lstat(path.c_str(), &st) == 0;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(DaemonError::io(last_error()));
  if (known) drop_held(st.st_dev, st.st_ino);
  return {};
}

}  // namespace

std::string DaemonError::text() const {
  return kind == Kind::Io ? "io: " + detail : detail;
}

namespace {
struct Pid {
  std::uint32_t value = 0;
};
json::Status json_read(json::Reader& r, const json::Node& n, Pid& out) {
  std::uint64_t wide = 0;
  if (auto s = json::read(r, n, wide); !s) return s;
  if (wide > UINT32_MAX) return std::unexpected(r.invalid_value(n, "u32"));
  out.value = static_cast<std::uint32_t>(wide);
  return {};
}
}  // namespace

json::Status json_read(json::Reader& r, const json::Node& n, LockInfo& out) {
  Pid pid;
  auto s = json::Fields("struct LockInfo")
               .required("pid", pid)
               .required("addr", out.addr)
               .required("started_at", out.started_at)
               .read(r, n);
  if (s) out.pid = pid.value;
  return s;
}

std::string to_text(const LockInfo& info) {
  nlohmann::ordered_json out;
  out["pid"] = info.pid;
  out["addr"] = info.addr;
  out["started_at"] = info.started_at;
  return json::to_pretty(out);
}

std::expected<void, DaemonError> try_create_exclusive(const fs::path& lock_path, std::string_view addr) {
  auto published = publish(lock_path, record_text(addr), Publish::CreateNew, true);
  if (!published) return std::unexpected(DaemonError::io(published.error()));
  hold(std::move(*published));
  return {};
}

std::expected<void, DaemonError> acquire(const fs::path& state_dir, std::string_view addr) {
  return claim(state_dir, "daemon.lock", "daemon", addr);
}

std::expected<void, DaemonError> acquire_worker(const fs::path& state_dir, std::string_view addr) {
  return claim(state_dir, "worker.lock", "worker", addr);
}

std::expected<LockInfo, DaemonError> read_lock_path(const fs::path& lock_path) {
  Fd fd = liveness::open_record(lock_path);
  if (fd.get() < 0) return std::unexpected(DaemonError::io(last_error()));
  auto content = read_fd(fd.get());
  if (!content) return std::unexpected(DaemonError::io(content.error()));
  return parse_record(*content);
}

std::expected<void, DaemonError> release_if_owner(const fs::path& state_dir) {
  return remove_own(state_dir / "daemon.lock");
}

bool held_by_this_process(const fs::path& state_dir) {
  const fs::path path = state_dir / "daemon.lock";
  Fd fd = liveness::open_record(path);
  if (fd.get() < 0) return false;
  auto content = read_fd(fd.get());
  if (!content) return false;
  auto info = parse_record(*content);
  return info && info->pid == own_pid() && holds(fd.get());
}

std::expected<void, DaemonError> republish_addr(const fs::path& state_dir, std::string_view addr) {
  const fs::path path = state_dir / "daemon.lock";
  Fd fd = liveness::open_record(path);
  std::optional<LockInfo> info;
  if (fd.get() >= 0) {
    if (auto content = read_fd(fd.get())) {
      if (auto parsed = parse_record(*content)) info = std::move(*parsed);
    }
  }
  if (!info || info->pid != own_pid() || !holds(fd.get()))
    return std::unexpected(DaemonError::message("daemon lock not held by this process"));
  struct stat old {};
  if (::fstat(fd.get(), &old) != 0) return std::unexpected(DaemonError::io(last_error()));
  info->addr = std::string(addr);
  auto replaced = publish(path, to_text(*info), Publish::Replace, true);
  if (!replaced) return std::unexpected(DaemonError::io(replaced.error()));
  hold(std::move(*replaced));
  drop_held(old.st_dev, old.st_ino);
  return {};
}

bool is_running(const fs::path& state_dir) {
  const Fd fd = liveness::open_record(state_dir / "daemon.lock");
  if (!fd.valid()) return false;
  auto content = read_fd(fd.get());
  if (!content) return false;
  const auto info = parse_record(*content);
  if (!info) return false;
  // A report, so a failed probe is not worth a guess either way: the record's own word stands.
  if (const Holder held = holder(fd.get()); held != Holder::Unknown) return held != Holder::Nobody;
  return liveness::exists(info->pid);
}

namespace {

// Who holds the record at `path`, whatever it holds: torn or not, a held record is a host's (one taking
// over a stale record holds it before it rewrites). No record, or something no host publishes (a link, a
// FIFO), is nobody's; a record that is there but cannot be opened may be a live host's.
Holder record_holder(const fs::path& path) {
  const Fd fd = liveness::open_record(path);
  if (fd.valid()) return holder(fd.get());
  return errno == ENOENT || errno == ELOOP || errno == EINVAL || errno == ENOTDIR ? Holder::Nobody
                                                                                  : Holder::Unknown;
}

}  // namespace

bool another_host_running(const fs::path& state_dir) {
  for (const char* file : {"daemon.lock", "worker.lock"})
    if (const Holder held = record_holder(state_dir / file);
        held == Holder::Another || held == Holder::Unknown)
      return true;
  return false;
}

bool lock_held(const fs::path& state_dir) {
  return record_holder(state_dir / "daemon.lock") != Holder::Nobody;
}

std::string running_addr(const fs::path& state_dir) {
  auto info = read_lock_path(state_dir / "daemon.lock");
  return info ? info->addr : std::string(DEFAULT_ADDR);
}

bool wait_until_stopped(const fs::path& state_dir, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (std::chrono::steady_clock::now() - start >= limit) return !is_running(state_dir);
    if (!is_running(state_dir)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::expected<LockGuard, DaemonError> LockGuard::acquire(fs::path state_dir, std::string_view addr) {
  if (auto claimed = daemon::acquire(state_dir, addr); !claimed) return std::unexpected(claimed.error());
  return LockGuard(std::move(state_dir));
}

LockGuard::LockGuard(LockGuard&& other) noexcept
    : state_dir_(std::move(other.state_dir_)), armed_(std::exchange(other.armed_, false)) {}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    release_now();
    state_dir_ = std::move(other.state_dir_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

LockGuard::~LockGuard() {
  release_now();
}

void LockGuard::release_now() {
  if (!armed_) return;
  (void)release_if_owner(state_dir_);
  armed_ = false;
}

std::expected<WorkerGuard, DaemonError> WorkerGuard::acquire(fs::path state_dir, std::string_view addr) {
  if (auto claimed = acquire_worker(state_dir, addr); !claimed) return std::unexpected(claimed.error());
  return WorkerGuard(std::move(state_dir));
}

WorkerGuard::WorkerGuard(WorkerGuard&& other) noexcept
    : state_dir_(std::move(other.state_dir_)), armed_(std::exchange(other.armed_, false)) {}

WorkerGuard& WorkerGuard::operator=(WorkerGuard&& other) noexcept {
  if (this != &other) {
    release_now();
    state_dir_ = std::move(other.state_dir_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

WorkerGuard::~WorkerGuard() {
  release_now();
}

void WorkerGuard::release_now() {
  if (!armed_) return;
  (void)remove_own(state_dir_ / "worker.lock");
  armed_ = false;
}

}  // namespace quillory::daemon

namespace quillory::config {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MIN_TOKEN_BYTES = 16;

// The file's content; nullopt when it does not exist.
std::expected<std::optional<std::string>, std::error_code> read_token_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  std::string content;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code error(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > 64 * 1024) {
      ::close(fd);
      return std::unexpected(std::error_code(EFBIG, std::generic_category()));
    }
  }
  ::close(fd);
  return content;
}

// A usable token in the content, trimmed.
std::optional<std::string> usable_token(
    const std::expected<std::optional<std::string>, std::error_code>& read) {
  if (!read || !*read || !text::is_valid_utf8(**read)) return std::nullopt;
  auto token = text::trim(**read);
  if (token.size() < MIN_TOKEN_BYTES) return std::nullopt;
  return std::string(token);
}

std::expected<std::string, ConfigError> keep_private(const fs::path& path, std::string token) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(ConfigError::io(std::generic_category().message(errno)));
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0600) != 0)
    return std::unexpected(ConfigError::io(std::generic_category().message(errno)));
  return token;
}

}  // namespace

std::expected<std::string, ConfigError> ensure_ipc_token() {
  auto dir = config::dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = fsutil::ensure_private_dir(*dir); !made)
    return std::unexpected(ConfigError::io(made.error().text));
  if (::chmod(dir->c_str(), 0700) != 0)
    return std::unexpected(ConfigError::message(fmt::format(
        "cannot set mode on desktop home {}: {}", dir->string(), std::generic_category().message(errno))));
  const fs::path path = *dir / "ipc_token";
  auto existing = read_token_file(path);
  if (auto token = usable_token(existing)) return keep_private(path, std::move(*token));

  auto random = crypto::random_bytes(32);
  if (!random) return std::unexpected(ConfigError::io(random.error().text));
  std::string token = crypto::hex_encode(*random);

  // A missing file is published with create-new semantics: when two processes make their first token at
  // once, the loser takes the winner's, so both serve and present the token that is in the file.
  const bool missing = existing && !*existing;
  auto published = daemon::internal::publish(
      path, token + "\n", missing ? daemon::internal::Publish::CreateNew : daemon::internal::Publish::Replace,
      false);
  if (!published && missing && published.error() == std::errc::file_exists) {
    if (auto theirs = usable_token(read_token_file(path))) return keep_private(path, std::move(*theirs));
    published = daemon::internal::publish(path, token + "\n", daemon::internal::Publish::Replace, false);
  }
  if (!published) return std::unexpected(ConfigError::io(published.error().message()));
  return token;
}

std::expected<std::string, ConfigError> read_ipc_token() {
  auto dir = config::dir();
  if (!dir) return std::unexpected(dir.error());
  auto content = read_token_file(*dir / "ipc_token");
  if (!content) return std::unexpected(ConfigError::io(content.error().message()));
  if (!*content) return std::string();
  if (!text::is_valid_utf8(**content))
    return std::unexpected(ConfigError::io("stream did not contain valid UTF-8"));
  return std::string(text::trim(**content));
}

}  // namespace quillory::config
