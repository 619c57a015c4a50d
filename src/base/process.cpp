#include "base/process.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/text.h"

extern char** environ;

namespace quillory::process {
namespace {

using Clock = std::chrono::steady_clock;
using fd::Fd;

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close-on-exec and above the standard descriptors: when this process runs with 0, 1 or 2
// closed, pipe2 could hand one of them out, and the child's dup2 onto that same number would then be a
// no-op that leaves close-on-exec set.
std::expected<std::pair<Fd, Fd>, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd read_end(ends[0]), write_end(ends[1]);
  for (Fd* end : {&read_end, &write_end}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno);
    end->reset(moved);
  }
  return std::pair{std::move(read_end), std::move(write_end)};
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

int shell_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Far enough out to mean "never" without overflowing the clock's arithmetic.
Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  constexpr auto longest = std::chrono::hours(24 * 365 * 10);
  return Clock::now() + std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(0), longest);
}

int poll_timeout_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The environment as "NAME=value" strings, a repeated name keeping its first position and last value.
std::expected<std::vector<std::string>, std::string> build_env(
    const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> entries;
  std::vector<std::string_view> names;
  for (const auto& [name, value] : vars) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return std::unexpected(fmt::format("invalid environment variable name \"{}\"", name));
    if (has_nul(value))
      return std::unexpected(fmt::format("environment variable {} contains a NUL byte", name));
    auto it = std::find(names.begin(), names.end(), name);
    std::string entry = name + "=" + value;
    if (it == names.end()) {
      names.push_back(name);
      entries.push_back(std::move(entry));
    } else {
      entries[static_cast<std::size_t>(it - names.begin())] = std::move(entry);
    }
  }
  return entries;
}

std::optional<std::string_view> env_value(const std::vector<std::string>& entries, std::string_view name) {
  for (const auto& entry : entries)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string_view(entry).substr(name.size() + 1);
  return std::nullopt;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Adds the file actions that give the child exactly the passed descriptors above its standard streams:
// every other number up to the highest passed is closed, the passed ones are placed, and all above are
// closed. Each is placed from a copy of ours above every number asked for, so that placing one never
// overwrites another still to be placed (ours at 11 asked for at 10 and ours at 10 asked for at 11). The
// copies are returned, to stay open until the spawn.
std::expected<std::vector<Fd>, std::string> pass_descriptors(const std::vector<PassedFd>& pass,
                                                             posix_spawn_file_actions_t* actions) {
  int highest = 2;
  for (std::size_t i = 0; i < pass.size(); ++i) {
    const PassedFd& p = pass[i];
    if (p.fd < 0) return std::unexpected(fmt::format("cannot pass descriptor {} as number {}", p.fd, p.at));
    if (p.at <= 2)
      return std::unexpected(
          fmt::format("cannot pass a descriptor as number {}: the standard streams are set apart", p.at));
    for (std::size_t j = 0; j < i; ++j)
      if (pass[j].at == p.at)
        return std::unexpected(fmt::format("cannot pass two descriptors as number {}", p.at));
    highest = std::max(highest, p.at);
  }
  std::vector<Fd> copies;
  for (const PassedFd& p : pass) {
    Fd copy(::fcntl(p.fd, F_DUPFD_CLOEXEC, highest + 1));
    if (!copy.valid())
      return std::unexpected(fmt::format("cannot pass descriptor {}: {}", p.fd, errno_text(errno)));
    copies.push_back(std::move(copy));
  }
  for (int number = 3; number < highest; ++number)
    if (std::none_of(pass.begin(), pass.end(), [&](const PassedFd& p) { return p.at == number; }))
      ::posix_spawn_file_actions_addclose(actions, number);
  // dup2 clears close-on-exec on the number it makes.
  for (std::size_t i = 0; i < pass.size(); ++i)
    ::posix_spawn_file_actions_adddup2(actions, copies[i].get(), pass[i].at);
  ::posix_spawn_file_actions_addclosefrom_np(actions, highest + 1);
  return copies;
}

}  // namespace

std::expected<std::filesystem::path, Error> find_program(std::string_view name,
                                                         std::optional<std::string_view> path_env) {
  const Error not_found{"cannot find binary path"};
  if (name.empty() || has_nul(name)) return std::unexpected(not_found);
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path(name);
    if (is_executable_file(path)) return path;
    return std::unexpected(not_found);
  }
  if (!path_env) return std::unexpected(Error{"no path to search and provided name is not an absolute path"});
  std::string_view rest = *path_env;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) {
        if (candidate.is_relative()) {
          std::error_code ec;
          auto absolute = std::filesystem::absolute(candidate, ec);
          if (!ec) return absolute;
        }
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(not_found);
}

void ignore_sigpipe() {
  // Setting the same disposition again is harmless and costs one system call, less than a once-flag's
  // code costs a command that starts quickly.
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

struct Child::State {
  pid_t pid = -1;
  bool own_group = true;
  int pidfd = -1;
  int in = -1, out = -1, err = -1;
  std::mutex mutex;  // guards reaped/status and orders kill against reaping
  bool reaped = false;
  int status = -1;

  // Caller holds the mutex.
  std::optional<int> reap(bool block) {
    if (reaped) return status;
    int wait_status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &wait_status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return std::nullopt;
    reaped = true;
    // ECHILD: someone else reaped it (or SIGCHLD is ignored process-wide); the status is lost.
    status = got == pid ? shell_status(wait_status) : -1;
    return status;
  }

  // Caller holds the mutex. Once reaped, the ids may belong to someone else, so nothing is sent.
  void signal_group(int signal) {
    if (reaped) return;
    ::kill(own_group ? -pid : pid, signal);  // ESRCH: already gone, which is what we wanted
  }

  std::optional<int> wait_until(std::optional<Clock::time_point> deadline) {
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (auto done = reap(false)) return done;
      }
      int timeout_ms = deadline ? poll_timeout_ms(*deadline) : -1;
      if (deadline && timeout_ms == 0) {
        std::lock_guard lock(mutex);
        return reap(false);
      }
      if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        ::poll(&entry, 1, timeout_ms);  // EINTR or not, the loop looks again
      } else {
        // No pidfd (old kernel or a filter): look every few milliseconds.
        auto nap = std::chrono::milliseconds(5);
        if (deadline) nap = std::min(nap, std::chrono::milliseconds(timeout_ms));
        std::this_thread::sleep_for(nap);
      }
    }
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  close_fd(state_->in);
  close_fd(state_->out);
  close_fd(state_->err);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->reaped) {
      state_->signal_group(SIGKILL);
      state_->reap(true);
    }
  }
  close_fd(state_->pidfd);
}

std::expected<Child, Error> Child::spawn(const Command& command) {
  ignore_sigpipe();
  const std::string& program = command.program;
  auto failed = [&](std::string_view why) {
    return std::unexpected(Error{fmt::format("failed to start {}: {}", text::escaped(program), why)});
  };
  if (program.empty()) return std::unexpected(Error{"failed to start a program with an empty name"});
  if (has_nul(program)) return failed("the program name contains a NUL byte");
  for (const auto& arg : command.args)
    if (has_nul(arg)) return failed("an argument contains a NUL byte");

  std::optional<std::vector<std::string>> env_entries;
  std::optional<std::string_view> path_env;
  if (command.env) {
    auto built = build_env(*command.env);
    if (!built) return failed(built.error());
    env_entries = std::move(*built);
    path_env = env_value(*env_entries, "PATH");
  } else if (const char* path = std::getenv("PATH")) {
    path_env = path;
  }

  std::filesystem::path executable;
  if (program.find('/') != std::string::npos) {
    executable = program;  // exec reports what is wrong with it
  } else {
    auto found = find_program(program, path_env);
    if (!found) return failed(found.error().text);
    executable = std::move(*found);
  }

  // posix_spawn would only say ENOENT for a missing directory, which reads as if the program were missing.
  if (command.cwd) {
    struct stat st {};
    int error = ::stat(command.cwd->c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (error != 0)
      return failed(fmt::format("cannot enter working directory {}: {}", text::escaped(command.cwd->native()),
                                errno_text(error)));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_t* actions = &setup.actions_;
  if (command.cwd) ::posix_spawn_file_actions_addchdir_np(actions, command.cwd->c_str());

  Fd ours[3];  // our ends, indexed by the child's descriptor
  Fd theirs[3];
  const Stdio modes[3] = {command.in, command.out, command.err};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case Stdio::Pipe: {
        auto pipe = make_pipe();
        if (!pipe) return failed(fmt::format("cannot create a pipe: {}", errno_text(pipe.error())));
        auto& [read_end, write_end] = *pipe;
        ours[target] = std::move(target == 0 ? write_end : read_end);
        theirs[target] = std::move(target == 0 ? read_end : write_end);
        ::posix_spawn_file_actions_adddup2(actions, theirs[target].get(), target);
        break;
      }
      case Stdio::Null:
        ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                           0);
        break;
      case Stdio::Inherit:
        break;
    }
  }
  // Descriptors some library opened without close-on-exec must not leak into the child (a leaked pipe
  // end can keep a reader waiting for an end of file that never comes).
  auto passed = pass_descriptors(command.pass, actions);
  if (!passed) return failed(passed.error());

  // We ignore SIGPIPE, block the stop signals for our watcher and may have been started with some signals
  // ignored (a shell's background job ignores SIGINT); none of that must carry over into the child.
  sigset_t defaults, mask;
  sigfillset(&defaults);
  sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attr_, &mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.new_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&setup.attr_, flags);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env_entries) {
    envp.reserve(env_entries->size() + 1);
    for (auto& entry : *env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), actions, &setup.attr_, argv.data(),
                         env_entries ? envp.data() : environ);
  if (rc != 0) return failed(errno_text(rc));

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->own_group = command.new_session;
  // Opened while the child cannot have been reaped yet, so the descriptor surely refers to it.
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (state->pidfd >= 0) ::fcntl(state->pidfd, F_SETFD, FD_CLOEXEC);
  state->in = ours[0].release();
  state->out = ours[1].release();
  state->err = ours[2].release();
  return Child(std::move(state));
}

std::optional<std::size_t> descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

pid_t Child::pid() const {
  return state_ ? state_->pid : -1;
}
int Child::stdin_fd() const {
  return state_ ? state_->in : -1;
}
int Child::stdout_fd() const {
  return state_ ? state_->out : -1;
}
int Child::stderr_fd() const {
  return state_ ? state_->err : -1;
}

void Child::close_stdin() {
  if (state_) close_fd(state_->in);
}
int Child::take_stdin() {
  return state_ ? std::exchange(state_->in, -1) : -1;
}
int Child::take_stdout() {
  return state_ ? std::exchange(state_->out, -1) : -1;
}
int Child::take_stderr() {
  return state_ ? std::exchange(state_->err, -1) : -1;
}

void Child::kill_group(int signal) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->signal_group(signal);
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  return state_->wait_until(deadline_after(timeout));
}

int Child::wait() {
  if (!state_) return -1;
  return state_->wait_until(std::nullopt).value_or(-1);
}

std::optional<int> Child::try_wait() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->reap(false);
}

std::expected<Output, Error> run(const Command& command, std::chrono::milliseconds timeout,
                                 std::string_view input, std::size_t max_output) {
  const auto deadline = deadline_after(timeout);
  Command piped = command;
  if (!input.empty()) piped.in = Stdio::Pipe;
  auto spawned = Child::spawn(piped);
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = *spawned;

  Output output;
  Fd in(child.take_stdin()), out(child.take_stdout()), err(child.take_stderr());
  for (const Fd* fd : {&in, &out, &err})
    if (fd->get() >= 0) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  if (input.empty()) in.reset();

  std::size_t written = 0;
  char buffer[65536];
  auto drain = [&](Fd& fd, std::string& sink) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      std::size_t keep =
          std::min(static_cast<std::size_t>(n), max_output - std::min(max_output, sink.size()));
      sink.append(buffer, keep);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      fd.reset();
    }
  };

  while (in.get() >= 0 || out.get() >= 0 || err.get() >= 0) {
    int timeout_ms = poll_timeout_ms(deadline);
    if (timeout_ms == 0) {
      output.timed_out = true;
      break;
    }
    pollfd entries[3];
    Fd* owners[3];
    nfds_t count = 0;
    if (in.get() >= 0) entries[count] = {in.get(), POLLOUT, 0}, owners[count++] = &in;
    if (out.get() >= 0) entries[count] = {out.get(), POLLIN, 0}, owners[count++] = &out;
    if (err.get() >= 0) entries[count] = {err.get(), POLLIN, 0}, owners[count++] = &err;
    int ready = ::poll(entries, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      return std::unexpected(
          Error{fmt::format("failed to run {}: {}", text::escaped(command.program), errno_text(error))});
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (entries[i].revents == 0) continue;
      Fd& fd = *owners[i];
      if (&fd == &in) {
        std::size_t chunk = std::min<std::size_t>(input.size() - written, 65536);
        ssize_t n = ::write(fd.get(), input.data() + written, chunk);
        if (n > 0) written += static_cast<std::size_t>(n);
        // EPIPE: the child stopped reading; what it did not take is dropped.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) fd.reset();
      } else {
        drain(fd, &fd == &out ? output.out : output.err);
      }
    }
  }

  if (!output.timed_out) {
    if (auto status = child.wait_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())))
      output.status = *status;
    else
      output.timed_out = true;
  }
  if (output.timed_out) {
    // Also reaches whatever the child started and left holding our pipes, even when it has exited itself
    // (it is not reaped yet, so its group id is still its own).
    child.kill_group(SIGKILL);
    output.status = child.wait();
  }
  return output;
}

}  // namespace quillory::process
