// Starting an agent through the launcher (quillory-agent-confine --launch), for every run that bubblewrap
// does not hold: the launcher ends with this process, or with the thread that started it, and takes every
// process the agent started with it; the agent is its child, leading a session of its own.
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>

#include "agent/acp.h"
#include "base/text.h"
#include "build_config.h"

namespace quillory::acp {
namespace {

// The launcher says at once whether the agent runs; only a machine out of every resource takes longer.
constexpr auto STATUS_LIMIT = std::chrono::seconds(30);

std::string launch_errno_text(int error) {
  return std::generic_category().message(error);
}

// The first line the launcher writes: "pid N" or "error E". Empty when it ended or the limit passed first.
std::string status_line(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + STATUS_LIMIT;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 256) return {};
  }
  return text.substr(0, text.find('\n'));
}

// The agent's pidfd, when the process behind `pid` is the launcher's child: the launcher reaps it only as
// its very last step, so while it is our launcher's child the id is its own.
fd::Fd agent_pidfd(pid_t pid, pid_t launcher) {
  fd::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return pidfd;
  ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  pid_t parent = 0;
  while (std::getline(status, line))
    if (line.starts_with("PPid:")) parent = static_cast<pid_t>(std::atol(line.c_str() + 5));
  // Still alive after its parent was read: what was read was this very process.
  if (parent != launcher || ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) pidfd.reset();
  return pidfd;
}

}  // namespace

std::expected<Launched, std::string> launch_agent(const process::Command& agent,
                                                  const std::filesystem::path& executable) {
  const std::string launcher = build::AGENT_CONFINE;
  struct stat st {};
  if (::stat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(launcher.c_str(), X_OK) != 0)
    return std::unexpected(text::escaped(launcher) +
                           " is not an executable file; build or install the program again");

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(launch_errno_text(errno));
  fd::Fd status(ends[0]);
  fd::Fd status_write(ends[1]);
  int number = 2;
  for (const auto& p : agent.pass) number = std::max(number, p.at);
  ++number;

  process::Command command = agent;
  command.program = launcher;
  command.args = {"--launch", std::to_string(::getpid()), std::to_string(number), executable.native(),
                  agent.program};
  command.args.insert(command.args.end(), agent.args.begin(), agent.args.end());
  command.pass.push_back({status_write.get(), number});
  // A session of its own: the terminal's signals reach the host, which stops its turns in order.
  command.new_session = true;

  auto child = process::Child::spawn(command);
  status_write.reset();
  if (!child) {
    std::string why = child.error().text;
    const std::string prefix = "failed to start " + text::escaped(launcher) + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return std::unexpected(why);
  }
  const std::string line = status_line(status.get());
  if (line.starts_with("error ")) return std::unexpected(launch_errno_text(std::atoi(line.c_str() + 6)));
  const long pid = line.starts_with("pid ") ? std::atol(line.c_str() + 4) : 0;
  if (pid <= 0) return std::unexpected(std::string("the launcher ended before the agent started"));
  Launched out{std::move(*child), static_cast<pid_t>(pid), {}};
  out.agent_pidfd = agent_pidfd(out.agent, out.launcher.pid());
  return out;
}

}  // namespace quillory::acp
