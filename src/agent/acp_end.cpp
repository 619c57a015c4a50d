// Ending the agent: closing the client, signalling the agent (through the launcher's pidfd when it is
// not our child) and killing a process the agent named, without ever reaching a newcomer that took its id.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "agent/acp.h"
#include "agent/acp_client_shared.h"
#include "base/liveness.h"
#include "base/time_limits.h"

namespace quillory::acp {

void Client::close() {
  if (!shared_ || shared_->closed.exchange(true)) return;
  signal_agent(SIGTERM);
  // Wake a write that waits for room in the pipe before taking its lock, so closing never waits on an
  // agent that has stopped reading.
  shared_->wake();
  { std::lock_guard lock(shared_->stdin_mutex); }
  if (child_ && launched_) {
    // The agent's group killed, the launcher kills and reaps whatever else the agent started and ends. It
    // is killed itself only when it does not: its end is what says that nothing of the agent is left.
    signal_agent(SIGKILL);
    if (!agent_pidfd_.valid()) (void)::kill(child_->pid(), SIGTERM);
    if (!child_->wait_for(turn_limits::LAUNCHER_END)) child_->kill_group(SIGKILL);
    (void)child_->wait();
  } else if (child_) {
    // The whole group: nothing the agent started outlives the client.
    child_->kill_group(SIGKILL);
    (void)child_->wait();
  }
  shared_->end("cancelled");
}

void Client::signal_agent(int signal) {
  if (pid_ == 0) return;
  const auto agent = static_cast<pid_t>(pid_);
  if (!launched_) {
    ::kill(-agent, signal);
    ::kill(agent, signal);
    return;
  }
  // Not our child: its id is its own only while the launcher has not reaped it, which the pidfd tells.
  if (!liveness::running(agent_pidfd_.get())) return;
  ::kill(-agent, signal);
  (void)liveness::signal(agent_pidfd_.get(), signal);
}

void Client::kill_pid(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;
  const auto target = static_cast<pid_t>(pid);
  // Taken before anything is sent: what goes through it reaches this process or nothing, so an id that
  // the process leaves to a newcomer within the grace period is never signalled.
  const int pidfd = liveness::watch(target).release();
  ::kill(-target, SIGTERM);
  if (pidfd < 0) return;  // the process is gone already
  (void)liveness::signal(pidfd, SIGTERM);
  auto finish = [target, pidfd] {
    // While the process lives its id stays its own, and so does the group it leads.
    if (liveness::running(pidfd)) {
      ::kill(-target, SIGKILL);
      (void)liveness::signal(pidfd, SIGKILL);
    }
    ::close(pidfd);
  };
  auto grace = start_thread([finish] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finish();
  });
  if (grace) {
    grace->detach();
    return;
  }
  // No thread to wait the grace period on: the group gets no grace.
  std::fprintf(stderr, "acp: %s; the agent is killed at once\n", grace.error().c_str());
  finish();
}

}  // namespace quillory::acp
