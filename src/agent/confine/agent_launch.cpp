// The launcher role of quillory-agent-confine, for the runs bubblewrap does not hold: it starts the agent
// and makes sure that nothing the agent started outlives it, nor the host:
//   quillory-agent-confine --launch HOST_PID STATUS_FD EXECUTABLE ARGV0 [ARGUMENT...]
// The agent leads a session and process group of its own, with our standard streams. Its id goes to
// STATUS_FD as "pid N\n" once it runs, or "error E\n" (an errno) when it could not be started.
// We are a subreaper: whatever the agent starts, also in a session of its own or twice forked, stays below
// us. The host dying (a crash, kill -9, the out-of-memory killer) reaches us as the parent-death signal;
// that signal, SIGTERM, SIGINT or SIGHUP ask the agent to stop and, a moment later, kill it. Once the agent
// has ended, every process left below us is killed and reaped, and we end as the agent did.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/time_limits.h"

namespace {

// How long the agent may take to end on its own once asked to stop, before it and all below it are killed.
constexpr long STOP_GRACE_MS = quillory::turn_limits::AGENT_GRACE.count();
// How often the end looks again for processes that came to us since the last round.
constexpr long REAP_ROUND_MS = 10;

[[noreturn]] void give_up(const char* what, int error) {
  std::fprintf(stderr, "quillory-agent-confine: %s: %s\n", what, std::strerror(error));
  std::_Exit(126);
}

void say(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the host is gone: nobody to tell
    done += static_cast<std::size_t>(n);
  }
}

long long number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0) give_up("bad argument", EINVAL);
  return value;
}

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  return set;
}

// Our children now, zombies included: those of every thread of ours, as the kernel may give an orphan to
// any of them.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return out;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) continue;
    long pid = 0;
    while (std::fscanf(file, "%ld", &pid) == 1) out.push_back(static_cast<pid_t>(pid));
    std::fclose(file);
  }
  ::closedir(tasks);
  return out;
}

// Waits up to `ms` for one of the watched signals; the signal, or 0 at the limit.
int wait_signal(long ms) {
  const sigset_t set = watched_signals();
  timespec limit{ms / 1000, (ms % 1000) * 1000000};
  siginfo_t info{};
  const int got = ::sigtimedwait(&set, &info, &limit);
  return got > 0 ? got : 0;
}

long now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

class Launch {
 public:
  explicit Launch(pid_t agent) : agent_(agent) {}

  // Until the agent ends or we are asked to stop; children of ours that end meanwhile are reaped. The agent
  // itself stays unreaped, so that its id (and its group's) cannot be given to another process while we
  // live.
  void watch() {
    while (true) {
      const int got = wait_signal(60 * 1000);
      if (got == SIGTERM || got == SIGINT || got == SIGHUP) return stop();
      if (reap_others()) return;
    }
  }

  // Every process still below us killed and reaped, the agent last; its status.
  int finish() {
    while (true) {
      // Unreaped, the agent keeps its group's id from being reused: the group is ours to signal.
      ::kill(-agent_, SIGKILL);
      bool others = false;
      for (pid_t child : children()) {
        if (child == agent_) {
          if (!agent_ended()) ::kill(agent_, SIGKILL);
          continue;
        }
        others = true;
        ::kill(child, SIGKILL);
        (void)::waitpid(child, nullptr, WNOHANG);
      }
      if (!others && agent_ended()) break;
      (void)wait_signal(REAP_ROUND_MS);
    }
    int status = 0;
    while (::waitpid(agent_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

 private:
  // Reaps our ended children other than the agent; true once the agent has ended.
  bool reap_others() {
    for (pid_t child : children()) {
      if (child == agent_) continue;
      (void)::waitpid(child, nullptr, WNOHANG);
    }
    return agent_ended();
  }

  bool agent_ended() {
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(agent_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == agent_;
  }

  // The stop a service manager's signal asks for: the agent's group and everything below us told, and
  // given a moment before the kill.
  void stop() {
    ::kill(-agent_, SIGTERM);
    for (pid_t child : children()) ::kill(child, SIGTERM);
    const long deadline = now_ms() + STOP_GRACE_MS;
    while (!reap_others() && now_ms() < deadline) (void)wait_signal(REAP_ROUND_MS);
  }

  pid_t agent_;
};

// Ends this process as `status` says the agent ended.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal);
    std::_Exit(128 + signal);
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int launch_main(int argc, char** argv) {
  if (argc < 6) {
    std::fputs("usage: quillory-agent-confine --launch HOST_PID STATUS_FD EXECUTABLE ARGV0 [ARGUMENT...]\n",
               stderr);
    return 2;
  }
  const auto host = static_cast<pid_t>(number(argv[2]));
  const int status_fd = static_cast<int>(number(argv[3]));
  if (::fcntl(status_fd, F_SETFD, FD_CLOEXEC) != 0) give_up("bad status descriptor", errno);
  ::signal(SIGPIPE, SIG_IGN);  // a host gone while we tell it something must not end us
  const sigset_t watched = watched_signals();
  if (::sigprocmask(SIG_BLOCK, &watched, nullptr) != 0) give_up("cannot block signals", errno);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) give_up("cannot become a subreaper", errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) give_up("cannot follow the host", errno);
  // The host may have died before the parent-death signal was set: then nobody waits for the agent.
  if (::getppid() != host) give_up("the host has ended", ESRCH);

  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) give_up("cannot create a pipe", errno);
  const pid_t agent = ::fork();
  if (agent < 0) {
    say(status_fd, "error " + std::to_string(errno) + "\n");
    return 127;
  }
  if (agent == 0) {
    ::close(started[0]);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = ::setsid() < 0 ? errno : 0;
    if (error == 0) {
      ::execv(argv[4], argv + 5);
      error = errno;
    }
    (void)!::write(started[1], &error, sizeof error);
    std::_Exit(127);
  }
  ::close(started[1]);
  int error = 0;
  ssize_t n;
  while ((n = ::read(started[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    say(status_fd, "error " + std::to_string(error) + "\n");
    (void)::waitpid(agent, nullptr, 0);
    return 127;
  }
  say(status_fd, "pid " + std::to_string(agent) + "\n");
  ::close(status_fd);
  // The streams are the agent's: the host sees their end when the agent's processes are done with them.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int stream = 0; stream < 3; ++stream) ::dup2(null, stream);
    ::close(null);
  }

  Launch launch(agent);
  launch.watch();
  end_as(launch.finish());
}
