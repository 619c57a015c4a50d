// The end of a turn's folders: a restricted turn's are removed only once every process of its namespace
// has ended, and those a host left when it was killed go at the next host's start.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/fsutil.h"
#include "base/liveness.h"
#include "base/time_limits.h"
#include "state/config.h"
#include "state/daemon.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;

namespace {

struct FirstProcess {
  pid_t pid = 0;
  std::optional<std::uint64_t> pid_namespace;
};

// What bubblewrap wrote first: {"child-pid": N, ..., "pid-namespace": INODE}. Read without waiting, after
// bubblewrap wrote it (or never will).
std::optional<FirstProcess> first_process(int fd) {
  std::string text;
  char buffer[512];
  while (text.size() < 4096) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;
  const auto status = nlohmann::json::parse(text.substr(0, end), nullptr, false);
  if (!status.is_object()) return std::nullopt;
  const auto pid = status.find("child-pid");
  if (pid == status.end() || !pid->is_number_integer() || pid->get<long long>() <= 1 ||
      pid->get<long long>() > INT32_MAX)
    return std::nullopt;
  FirstProcess out{static_cast<pid_t>(pid->get<long long>()), std::nullopt};
  if (const auto ns = status.find("pid-namespace"); ns != status.end() && ns->is_number_unsigned())
    out.pid_namespace = ns->get<std::uint64_t>();
  return out;
}

// Whether the process at `pid` is the first of a process-id namespace, and of that one when its id is
// known. Whether it still runs is for the caller to check afterwards.
bool first_of_namespace(pid_t pid, std::optional<std::uint64_t> pid_namespace) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (pid_namespace && ::stat((proc + "/ns/pid").c_str(), &st) == 0) return st.st_ino == *pid_namespace;
  // The namespace's id out of our reach: its own id in the innermost namespace is 1.
  const auto ids = liveness::status_field(pid, "NSpid");
  if (!ids) return false;
  const auto last = ids->find_last_of(" \t");
  return last != std::string::npos && ids->substr(last + 1) == "1";
}

// Kills the namespace's first process through its pidfd and waits for it, at most until `deadline`.
void end_watched(int pidfd, std::chrono::steady_clock::time_point deadline) {
  (void)liveness::signal(pidfd, SIGKILL);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (liveness::await_end(pidfd, std::max(left, std::chrono::milliseconds(0)))) return;
  std::fprintf(stderr,
               "execution_policy: a restricted turn's processes did not end within %lld s; its folders may "
               "stay until the next start\n",
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::seconds>(turn_limits::NAMESPACE_END).count()));
}

// Without a pidfd (the descriptor table full, the kernel out of memory) the namespace is followed by its
// first process's id together with the namespace it is first of, so that an id reused meanwhile is not
// taken for it, until a pidfd can be had or the process has ended.
void await_without_pidfd(const FirstProcess& first, std::chrono::steady_clock::time_point deadline) {
  bool killed = false;
  while (first_of_namespace(first.pid, first.pid_namespace)) {
    const fd::Fd pidfd = liveness::watch(first.pid);
    if (pidfd.valid()) {
      if (first_of_namespace(first.pid, first.pid_namespace)) end_watched(pidfd.get(), deadline);
      return;
    }
    if (errno == ESRCH) return;
    if (!killed) killed = ::kill(first.pid, SIGKILL) == 0;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr,
                   "execution_policy: a restricted turn's processes could not be watched to their end; its "
                   "folders may stay until the next start\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::expected<std::pair<NamespaceEnd, fd::Fd>, Error> NamespaceEnd::make() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(detail::refusal("os_sandbox refused: cannot create a pipe: " +
                                           std::generic_category().message(errno)));
  NamespaceEnd end;
  end.status_.reset(ends[0]);
  return std::pair<NamespaceEnd, fd::Fd>(std::move(end), fd::Fd(ends[1]));
}

NamespaceEnd& NamespaceEnd::operator=(NamespaceEnd&& other) noexcept {
  if (this != &other) {
    await();
    status_ = std::move(other.status_);
  }
  return *this;
}

NamespaceEnd::~NamespaceEnd() {
  await();
}

void NamespaceEnd::await() {
  if (!status_.valid()) return;
  const auto first = first_process(status_.get());
  status_.reset();
  if (!first) return;  // bubblewrap made no namespace
  const auto deadline = std::chrono::steady_clock::now() + turn_limits::NAMESPACE_END;
  fd::Fd pidfd = liveness::watch(first->pid);
  if (!pidfd.valid()) {
    if (errno == ESRCH) return;  // ended and reaped: so is every process it held
    // Nothing known of its end: it is awaited all the same, or the folders would go while it writes.
    await_without_pidfd(*first, deadline);
    return;
  }
  // Still there after the check: the process checked is the one the descriptor holds.
  if (!first_of_namespace(first->pid, first->pid_namespace) || !liveness::running(pidfd.get())) return;
  // The turn is over: whatever of its namespace still runs ends now.
  end_watched(pidfd.get(), deadline);
}

std::size_t remove_left_turn_folders() {
  auto state_dir = config::dir();
  // Another host's turns hold folders here that no lease of ours names: only its lock tells it runs.
  if (!state_dir || daemon::another_host_running(*state_dir)) return 0;
  const fd::Fd state(::open(state_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state.valid()) return 0;
  struct stat st {};
  // Nothing is made here: a state directory without agent-scratch has nothing left in it.
  if (::fstatat(state.get(), "agent-scratch", &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  const fd::Fd scratch = fsutil::open_private_dir_at(state.get(), "agent-scratch");
  if (!scratch.valid()) return 0;
  std::size_t removed = 0;
  for (const char* parent : {"turns", "harness-homes"}) {
    if (::fstatat(scratch.get(), parent, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const fd::Fd folder = fsutil::open_private_dir_at(scratch.get(), parent);
    if (!folder.valid()) continue;
    std::vector<std::string> names;
    {
      const int listed = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
      DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
      if (!dir) {
        if (listed >= 0) ::close(listed);
        continue;
      }
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      ::closedir(dir);
    }
    const fs::path held_in = *state_dir / "agent-scratch" / parent;
    for (const auto& name : names) {
      if (NameLease::held(held_in / name)) continue;  // a turn of this process still runs
      fsutil::remove_tree_at(folder.get(), name.c_str());
      ++removed;
    }
  }
  return removed;
}

}  // namespace quillory::execution_policy
