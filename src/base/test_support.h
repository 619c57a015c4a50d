// Scaffolding shared by the unit tests: environment variables changed for a scope and put back after it,
// private temp directories that clean up after themselves, and the two file probes most tests need.
// Header-only and test-only: every test program of a layer runs many cases in one process, so a case
// that fails half-way must still leave the environment and /tmp as it found them.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillory::test_support {

// This process's environment as name/value pairs, for a child that gets it with a few changes on top
// (a later pair of the same name wins); `except` is left out.
inline std::vector<std::pair<std::string, std::string>> environment_now(std::string_view except = {}) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || entry.substr(0, eq) == except) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Sets and unsets any number of environment variables; each goes back to the value it had before its
// first change here when the object is destroyed.
class EnvOverrides {
 public:
  EnvOverrides() = default;
  EnvOverrides(const EnvOverrides&) = delete;
  EnvOverrides& operator=(const EnvOverrides&) = delete;
  ~EnvOverrides() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // nullopt unsets: for tables whose cases include "not set at all".
  void assign(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      set(name, *value);
    else
      unset(name);
  }

 private:
  void remember(const std::string& name) {
    for (const auto& entry : saved_)
      if (entry.first == name) return;
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One environment variable set (or, with nullptr or nullopt, unset) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value) {
    if (value)
      env_.set(name, value);
    else
      env_.unset(name);
  }
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { env_.assign(name, value); }

 private:
  EnvOverrides env_;
};

// A fresh directory under the system temp directory that only this user can enter (mkdtemp makes it
// 0700), removed with everything in it when the object goes.
class TempDir {
 public:
  // The name is "<prefix>-XXXXXX", so a directory left behind by a crashed test says which test it was.
  explicit TempDir(std::string_view prefix = "quillory-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // A constructor cannot ASSERT; GoogleTest reports an exception from a fixture or a test body as that
    // test's failure, which is what a machine without a usable temp directory deserves.
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temp directory " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A program of the test build looks for updates at the feed its test names (QUILLORY_TEST_FEED_BASE), or
// else at a loopback port that nobody serves. So that a test that is not about updates makes no feed
// request and sees no update notice, a test that starts a program or the service on a state directory of
// its own makes that directory here: update checks are off in it. A test about updates serves its own
// feed and turns them on in its own state. A test that needs a state never written removes
// the directory again, and runs no command that checks for updates.
inline void make_state_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const auto file = dir / "state.json";
  if (std::filesystem::exists(file)) return;
  std::ofstream(file, std::ios::binary) << "{\"auto_update_checks\": false}\n";
  std::filesystem::permissions(file,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The file's bytes as they are; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Whether `done` came true within `limit`, asking every 50 ms: a test waits for a condition, never for a
// fixed time.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(50'000);
  }
  return true;
}

// The permission bits of what the path names, following links. A path that cannot be looked at fails the
// test here, so a missing file is not mistaken for one with mode 0.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What a child program prints before its first line feed (the line feed included), read from `fd` for at
// most `limit`; shorter when the program stops or the time runs out. Servers started by tests announce
// their port this way.
inline std::string read_first_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line;
}

// A plain TCP connection to 127.0.0.1 at the port, as any local process could open; -1 when refused.
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Connects without waiting to be accepted: a client that never blocks, as an attacker's would. A receive
// buffer of `receive_buffer` bytes (0: the system's) makes a peer that stops reading fill up quickly.
inline int connect_loopback_nonblocking(int port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 &&
      (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS))
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A local flood: keeps `count` connections to `port` open until `stop`, opening another as soon as the
// peer closes one, and reads no reply. `opened` is given each new connection and gives it back, or -1
// once it has closed it itself; `each_round` is called for every open one, `round` apart.
inline void keep_connections_open(const std::stop_token& stop, int port, int count, int receive_buffer,
                                  const std::function<int(int)>& opened,
                                  const std::function<void(int)>& each_round,
                                  std::chrono::milliseconds round) {
  std::vector<int> fds(static_cast<std::size_t>(count), -1);
  while (!stop.stop_requested()) {
    for (int& fd : fds) {
      if (fd >= 0) {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        // Replies are never read, so the end of a connection the peer reset waits behind them: it is seen
        // as the hang-up. A peer that only shut its side leaves the connection to stay, as a flood's would.
        pollfd ended{fd, 0, 0};
        const bool hung_up = ::poll(&ended, 1, 0) == 1 && (ended.revents & (POLLHUP | POLLERR)) != 0;
        if (hung_up || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
          ::close(fd);
          fd = -1;
        } else {
          each_round(fd);
        }
      }
      if (fd < 0) {
        fd = connect_loopback_nonblocking(port, receive_buffer);
        if (fd >= 0) fd = opened(fd);
      }
    }
    std::this_thread::sleep_for(round);
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// Processes running `exe` with their working folder under `under`: the agents a test started, told apart
// from those of other tests running at the same time.
inline std::vector<pid_t> processes_of(const std::filesystem::path& exe, const std::filesystem::path& under) {
  std::vector<pid_t> pids;
  std::error_code ec;
  const auto program = std::filesystem::canonical(exe, ec);
  if (ec) return pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e1, e2;
    const auto running = std::filesystem::read_symlink(entry.path() / "exe", e1);
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", e2);
    if (e1 || e2 || running != program) continue;
    if (cwd.string().starts_with(under.string())) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The peak memory of this process so far (VmHWM) in KiB; reset_peak_memory() starts it again from the
// current size, so that a test can measure its own peak.
inline long peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}
inline bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// What a child process said, and how it ended (as waitpid gives it).
struct ChildSaid {
  int status = 0;
  std::string said;
};
using Say = std::function<void(const std::string&)>;

// Runs `body` in a forked child, which reports through `say` and ends with its return value as exit
// status (or earlier with _exit). The body must not use test assertions.
inline ChildSaid run_in_child(const std::function<int(const Say&)>& body) {
  // Close-on-exec: a program the body starts must not hold the report open past the child's end.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {1, "no pipe"};
  const pid_t child = ::fork();
  if (child < 0) return {1, "no fork"};
  if (child == 0) {
    ::close(report[0]);
    const Say say = [&](const std::string& text) { (void)!::write(report[1], text.data(), text.size()); };
    ::_exit(body(say));
  }
  ::close(report[1]);
  ChildSaid out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
    out.said.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  if (::waitpid(child, &out.status, 0) != child) out.said += "\nthe child was lost";
  return out;
}

// In a child process: becomes `uid`/`gid` with no other groups. A change of user leaves the process
// undumpable, its /proc entries out of its own reach; `dumpable` makes it dumpable again, as an ordinary
// user's program is.
inline bool become(uid_t uid, gid_t gid, bool dumpable = true) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return false;
  if (dumpable) (void)::prctl(PR_SET_DUMPABLE, 1);
  return true;
}

// Runs `body` in a forked child that may hold at most `tasks` processes and threads, itself included, to
// see what code does when the kernel refuses it one more. The kernel counts them per user namespace, so
// the child takes a namespace of its own and only its own tasks count, whatever runs beside it; root,
// whom the kernel does not hold to the limit, becomes nobody first. The body must not use test assertions:
// what it returns is reported. Said starts with "SKIP " where this machine cannot do it (no user nobody, no
// user namespaces).
inline ChildSaid run_with_task_limit(rlim_t tasks, const std::function<std::string()>& body) {
  return run_in_child([&](const Say& say) {
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (!nobody) return say("SKIP there is no user nobody"), 0;
      if (!become(nobody->pw_uid, nobody->pw_gid)) return say("cannot become nobody"), 1;
    }
    if (::unshare(CLONE_NEWUSER) != 0)
      return say(std::string("SKIP no user namespace of its own: ") + std::strerror(errno)), 0;
    const rlimit limit{tasks, tasks};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return say("cannot set the limit"), 1;
    say(body());
    return 0;
  });
}

}  // namespace quillory::test_support
