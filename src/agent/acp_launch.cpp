// Starting an agent through the launcher (quillory-agent-confine --launch), for every run that bubblewrap
// does not hold: the launcher ends with this process, or with the thread that started it, and takes every
// process the agent started with it; the agent is its child, leading a session of its own.
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>

#include "agent/acp.h"
#include "agent/execution_policy.h"
#include "base/liveness.h"
#include "base/text.h"
#include "base/time_limits.h"
#include "build_config.h"

namespace quillory::acp {
namespace {

std::mutex LAUNCHER_MUTEX;
std::optional<Launcher> LAUNCHER_FOR_TESTS;

Launcher launcher() {
  std::lock_guard lock(LAUNCHER_MUTEX);
  if (LAUNCHER_FOR_TESTS) return *LAUNCHER_FOR_TESTS;
  return {build::AGENT_CONFINE, turn_limits::LAUNCHER_ANSWER};
}

std::string launch_errno_text(int error) {
  return std::generic_category().message(error);
}

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// The launcher's first line, "pid N" or "error E", and why there is none.
struct Answer {
  enum class Kind { Line, Ended, Silent } kind = Kind::Ended;
  std::string line{};
};

Answer first_answer(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {Answer::Kind::Silent};
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return {Answer::Kind::Silent};
    if (ready < 0) return {Answer::Kind::Ended};
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {Answer::Kind::Ended, text};
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 256) break;
  }
  return {Answer::Kind::Line, text.substr(0, std::min(text.find('\n'), std::size_t{80}))};
}

// The agent's pidfd, when the process behind `pid` is the launcher's child: the launcher reaps it only as
// its very last step, so while it is our launcher's child the id is its own.
fd::Fd agent_pidfd(pid_t pid, pid_t launcher) {
  fd::Fd pidfd = liveness::watch(pid);
  if (!pidfd.valid()) return pidfd;
  const auto parent = liveness::status_field(pid, "PPid");
  // Still alive after its parent was read: what was read was this very process.
  if (parent != std::to_string(launcher) || !liveness::running(pidfd.get())) pidfd.reset();
  return pidfd;
}

}  // namespace

void set_launcher_for_tests(std::optional<Launcher> launcher) {
  std::lock_guard lock(LAUNCHER_MUTEX);
  LAUNCHER_FOR_TESTS = std::move(launcher);
}

std::expected<Launched, std::string> launch_agent(const process::Command& agent,
                                                  const std::filesystem::path& executable) {
  const auto [program, answer_limit] = launcher();
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
    return std::unexpected(text::escaped(program.native()) +
                           " is not an executable file; build or install the program again");
  // The same file is the restricted turns' confinement step, refused there with other names; an agent
  // that may write through one of them would choose what this run starts through.
  if (auto refused = execution_policy::other_names_refusal(program, st.st_nlink))
    return std::unexpected(std::move(*refused));

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(launch_errno_text(errno));
  fd::Fd status(ends[0]);
  fd::Fd status_write(ends[1]);
  int number = 2;
  for (const auto& p : agent.pass) number = std::max(number, p.at);
  ++number;

  process::Command command = agent;
  command.program = program;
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
    const std::string prefix = "failed to start " + text::escaped(program.native()) + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return std::unexpected(why);
  }
  // Every failure below drops the launcher, which kills its group and reaps it.
  const Answer answer = first_answer(status.get(), answer_limit);
  switch (answer.kind) {
    case Answer::Kind::Silent:
      return std::unexpected(fmt::format("the launcher did not start the agent within {}; it was stopped",
                                         duration_text(answer_limit)));
    case Answer::Kind::Ended: {
      const auto ended = child->wait_for(turn_limits::LAUNCHER_END);
      if (!ended)
        return std::unexpected(std::string("the launcher closed its status line without an answer"));
      return std::unexpected(
          fmt::format("the launcher ended with status {} before the agent started", *ended));
    }
    case Answer::Kind::Line:
      break;
  }
  if (answer.line.starts_with("error "))
    return std::unexpected(launch_errno_text(std::atoi(answer.line.c_str() + 6)));
  const long pid = answer.line.starts_with("pid ") ? std::atol(answer.line.c_str() + 4) : 0;
  if (pid <= 0)
    return std::unexpected(fmt::format("the launcher answered {} instead of the agent's id",
                                       text::quoted(text::to_valid_utf8(answer.line))));
  Launched out{std::move(*child), static_cast<pid_t>(pid), {}};
  out.agent_pidfd = agent_pidfd(out.agent, out.launcher.pid());
  return out;
}

}  // namespace quillory::acp
