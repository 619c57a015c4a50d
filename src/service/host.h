// The host hooks: what the local service, the window and the tray may ask of the process that hosts the
// runtime. Starting the claim loop (only in the process that holds `daemon.lock`), signing in, registering
// this machine, probing the cloud, and the quit sequence that stops the worker, fails every claim it still
// holds and takes the runtime offline.
//
// Hooks block their caller (up to 30 s to start the worker, 3.5 s to quit, as long as the browser sign-in
// takes; a quit longer while a claim or a task's outcome is on its way: time_limits.h), so callers run them
// on threads of their own.
// Network work runs on a fresh thread per call.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/run_clock.h"
#include "base/time_limits.h"
#include "service/ipc.h"
#include "worker/stop_signal.h"
#include "worker/worker_loop.h"

namespace quillory::host {

// The process's one holder of the running claim loop's stop sender: empty while no loop started by these
// hooks runs. Once a shutdown has begun no loop starts any more.
struct WorkerSlot {
  std::mutex mutex;
  std::optional<worker::StopSender> stop;
  bool shutting_down = false;
  // Requested when the shutdown begins: waits a quit must not sit out (a sign-in waiting minutes for the
  // browser) end then, so that their requests let the service stop.
  std::stop_source quitting;
};
using WorkerSlotPtr = std::shared_ptr<WorkerSlot>;

// The claim loop's settings as the start-worker hook derives them from the state.
struct ClaimLoopSettings {
  std::string base_url;
  std::string access_token;
  std::string runtime_id;
  std::string mcp_url;
  std::chrono::nanoseconds poll = std::chrono::seconds(3);
  std::chrono::nanoseconds acp_idle = std::chrono::seconds(300);
  std::size_t max_tasks = 8;
};

// The two worker operations the hooks drive: the claim loop itself and failing the claims still open in
// this process (with those a claim request in flight returns), which returns once no completion is on its
// way any more or at the deadline. Hosts use
// the task worker's; tests put stand-ins in.
struct WorkerOps {
  std::function<std::expected<void, std::string>(const ClaimLoopSettings&, worker::StopReceiver)> run;
  std::function<void(const run_clock::Deadline& deadline)> fail_open_claims;
};
[[nodiscard]] WorkerOps task_worker_ops();

// The hooks both hosts use: every hook present, the quit hook calling `on_exit` (when set) after the
// shutdown sequence has run or 3.5 s have passed; while a claim request or a task's outcome is still on
// its way then, the hook waits for the sequence up to the whole bound of ShutdownTimes.
[[nodiscard]] ipc::Hooks build_hooks(WorkerSlotPtr slot, std::function<void()> on_exit = {},
                                     WorkerOps ops = task_worker_ops());

[[nodiscard]] std::function<ipc::HookResult()> make_start_worker(WorkerSlotPtr slot, WorkerOps ops);
[[nodiscard]] std::function<void()> make_on_quit(WorkerSlotPtr slot, std::function<void()> on_exit,
                                                 WorkerOps ops);
// The sign-in ends as cancelled once `cancel` is requested, or, for a request of the local service, once
// its client has gone.
[[nodiscard]] std::function<ipc::HookResult()> make_on_login(std::stop_token cancel = {});
[[nodiscard]] std::function<ipc::HookResult()> make_on_register();

// Refreshes the sign-in when needed and initializes an MCP session with the cloud.
[[nodiscard]] ipc::HookResult cloud_probe_sync();

// At most one cloud probe under way at a time, however many ask: a caller that comes while one runs waits
// for it, and one that comes when none runs starts one, each at most `wait`; past it the caller gets the
// last probe's result (or, before any has ended, that the probe is still under way). So the status polls
// of the window and the tray never pile up behind a silent cloud or another program's refresh, nor hold a
// request thread longer than `wait`.
class SharedProbe {
 public:
  explicit SharedProbe(std::function<ipc::HookResult()> probe) : probe_(std::move(probe)) {}
  [[nodiscard]] ipc::HookResult ask(std::chrono::milliseconds wait);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
    std::uint64_t finished = 0;
    std::optional<ipc::HookResult> last;
  };
  std::function<ipc::HookResult()> probe_;
  // Shared with the probe's thread, which may outlive this object: it is not joined.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};
// The stored state with an access token that is good for at least 30 s more.
[[nodiscard]] std::expected<config::State, std::string> ready_state_blocking();
// "user@host", or the host alone when USER is unset.
[[nodiscard]] std::string runtime_display_label();
// The base URL without trailing slashes (the built-in one when empty) + "/mcp".
[[nodiscard]] std::string mcp_url_for(std::string_view base_url);

// Cancels a pending sign-in, stops the claim loop (waiting up to 2 s), fails the open claims, waits for
// a claim request in flight and fails what it returned, waits for every completion on its way (the runs'
// outcomes too) and, in the process that owns `daemon.lock`, sends
// the going-offline heartbeat (2 s at most), all within the whole bound. Starts of the worker are refused
// from here on.
void shutdown_worker_and_go_offline(WorkerSlot& slot, const WorkerOps& ops);

// Limits of the sequence above (time_limits.h); tests shorten them.
struct ShutdownTimes {
  std::chrono::milliseconds worker_wait{quit_limits::IDLE_LOOP};
  std::chrono::milliseconds poll{40};
  std::chrono::milliseconds offline_limit{quit_limits::GOING_OFFLINE};
  std::chrono::milliseconds whole{quit_limits::SEQUENCE};
};

void shutdown_worker_and_go_offline(WorkerSlot& slot, const WorkerOps& ops, const ShutdownTimes& times);

}  // namespace quillory::host
