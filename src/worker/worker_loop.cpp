// The claim loop: start-up, one turn after the other (reap, heartbeat, claim or wait), back-off and the
// orderly end. What happens to a claimed task lives in worker_dispatch.cpp.
#include "worker/worker_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/execution_policy.h"
#include "base/run_clock.h"
#include "base/time_limits.h"
#include "worker/worker_loop_tasks.h"
#include "worker/worker_resolve.h"
#include "worker/worker_run.h"

namespace quillory::worker {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view CLAIM_PATH = "/agent-runtime/v1/tasks/claim";

std::mutex WAIT_HOOK_MUTEX;
WaitHook WAIT_HOOK;

std::string working_dir(const std::string& given) {
  if (!given.empty()) return given;
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return ec ? std::string(".") : here.string();
}

}  // namespace

void set_wait_hook_for_tests(WaitHook hook) {
  std::lock_guard lock(WAIT_HOOK_MUTEX);
  WAIT_HOOK = std::move(hook);
}

namespace {

std::optional<bool> hooked_wait(std::chrono::nanoseconds duration) {
  WaitHook hook;
  {
    std::lock_guard lock(WAIT_HOOK_MUTEX);
    hook = WAIT_HOOK;
  }
  if (hook) return hook(duration);
  return std::nullopt;
}

bool plain_wait_or_cancel(std::chrono::nanoseconds duration, StopReceiver& stop) {
  // A century stands for "for ever" and keeps the deadline arithmetic from overflowing.
  constexpr std::chrono::nanoseconds longest = std::chrono::hours(24 * 365 * 100);
  const auto deadline = std::chrono::steady_clock::now() + std::min(duration, longest);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    switch (stop.wait_change(left)) {
      case StopReceiver::Wait::changed:
        return stop.value();
      case StopReceiver::Wait::sender_gone:
        // Nobody can ask for a stop any more: the wait is a plain timer from here on.
        std::this_thread::sleep_until(deadline);
        return stop.value();
      case StopReceiver::Wait::timed_out:
      case StopReceiver::Wait::stopped:
        break;
    }
  }
}

// The loop is full: its wait ends early when a run ends, so that the freed slot takes the next task at
// once instead of sitting idle for the rest of the poll. Runs end without a signal of their own, so the
// wait looks at them a few times a second; only a busy worker waits this way.
bool wait_for_slot_or_cancel(std::chrono::nanoseconds duration, StopReceiver& stop, const TaskSet& tasks) {
  if (stop.value()) return true;
  if (auto result = hooked_wait(duration)) return *result;
  constexpr std::chrono::nanoseconds slice = std::chrono::milliseconds(25);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (tasks.any_ended()) return stop.value();
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return stop.value();
    if (plain_wait_or_cancel(std::min(left, slice), stop)) return true;
  }
}

// An idle loop's claims are a poll apart however long a turn took (a slow heartbeat, a stamp waiting for
// the disk), so a task enqueued just after a claim waits one poll, not a poll and a turn.
bool wait_rest_of_poll(std::chrono::nanoseconds poll, std::chrono::steady_clock::time_point turn_started,
                       StopReceiver& stop) {
  if (stop.value()) return true;
  if (auto result = hooked_wait(poll)) return *result;
  const auto rest = turn_started + poll - std::chrono::steady_clock::now();
  return plain_wait_or_cancel(std::max<std::chrono::nanoseconds>(rest, std::chrono::nanoseconds::zero()),
                              stop);
}

}  // namespace

bool wait_or_cancel(std::chrono::nanoseconds duration, StopReceiver& stop) {
  if (stop.value()) return true;
  if (auto result = hooked_wait(duration)) return *result;
  return plain_wait_or_cancel(duration, stop);
}

std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds duration) {
  constexpr std::chrono::nanoseconds floor = 1s, cap = 30s;
  const std::chrono::nanoseconds doubled =
      duration > std::chrono::nanoseconds::max() / 2 ? cap : duration * 2;
  return std::max(std::min(doubled, cap), floor);
}

std::expected<void, std::string> run(Options options, StopReceiver stop) {
  // ---- start-up ----
  if (options.runtime_id.empty() || options.api.disabled())
    return std::unexpected(std::string("api client and runtime_id required"));
  // No quit is under way while a loop starts: what an earlier one left does not bound this loop's outcomes.
  clear_completions_deadline();
  // What a host killed mid-turn left behind: its turns' folders, with the harness sign-in copied into
  // them, unless another host runs.
  if (const std::size_t removed = execution_policy::remove_left_turn_folders(); removed > 0)
    log_line(fmt::format("worker: removed {} turn folders an ended run left", removed));
  const std::chrono::nanoseconds poll = options.poll > 0s ? options.poll : 3s;
  const std::chrono::nanoseconds idle = options.acp_idle > 0s ? options.acp_idle : 300s;
  const std::string cwd = working_dir(options.cwd);
  const std::string& runtime_id = options.runtime_id;

  std::vector<std::string> agent_command = options.acp_cmd;
  if (agent_command.empty()) {
    auto resolved = resolve_acp_cmd_from_config();
    if (resolved) {
      agent_command = std::move(*resolved);
    } else {
      if (options.once) return std::unexpected(resolved.error());
      log_line(fmt::format("worker: agent resolve deferred: {}", resolved.error()));
    }
  }
  // Client::base() has every trailing "/" removed already.
  const std::string mcp_url = options.mcp_url.empty() ? options.api.base() + "/mcp" : options.mcp_url;
  const auto credentials = make_shared_credentials(options.api.base(), options.access_token, mcp_url);
  runtimeapi::Client client = runtimeapi::Client::make(options.api.base(), options.access_token);
  const std::size_t max_tasks = options.max_tasks == 0 ? SIZE_MAX : options.max_tasks;

  if (const auto hb = presence_heartbeat(stop, client, runtime_id, cwd); hb.kind == PresenceHb::Kind::failed)
    log_line(
        fmt::format("worker: initial heartbeat failed (will retry): {}", redact_log_text(hb.error->text())));

  TaskSet tasks(std::make_shared<SharedDocuments>());
  std::chrono::nanoseconds backoff = 1s;
  bool claimed_any = false;
  std::optional<std::string> first_failure;
  auto keep_failure = [&](std::optional<std::string> failure) {
    if (failure && !first_failure) first_failure = std::move(failure);
  };
  // Tasks share the loop's credentials: a reload here reaches every run, and a run's reload reaches us.
  auto reload = [&] {
    if (auto fresh = reload_shared(*credentials, client.access_token())) client = std::move(*fresh);
  };

  // ---- stop ----
  auto stop_with = [&](std::optional<std::string> error) -> std::expected<void, std::string> {
    // The runs' outcomes still waiting to be resent keep the quit no longer than its bound.
    give_up_completions_at(run_clock::Deadline(quit_limits::OUTCOMES));
    tasks.join_all();
    // A second stop signal fails the open claims beside the tasks; its caller may end the process as soon
    // as this returns.
    (void)wait_for_completions(run_clock::Deadline(quit_limits::OUTCOMES));
    clear_local_heartbeat();
    clear_cloud_presence(client, runtime_id);
    if (error) return std::unexpected(std::move(*error));
    return {};
  };

  // ---- turns ----
  for (;;) {
    for (auto& failure : tasks.reap()) keep_failure(std::move(failure));
    const std::size_t count = tasks.documents_in_flight();
    if (stop.value()) return stop_with(std::nullopt);
    const auto turn_started = std::chrono::steady_clock::now();
    // The turn's liveness stamp comes after its claim, just before its wait: a stamp that rewrites the
    // state file waits for the disk, and the claim, which a queued task waits for, should not.
    const auto stamp = [&] { touch_local_heartbeat(count > 0); };

    if (agent_command.empty()) {
      auto resolved = resolve_acp_cmd_from_config();
      if (!resolved) {
        log_line(fmt::format("worker: agent resolve failed (will retry): {}", resolved.error()));
        stamp();
        if (wait_or_cancel(backoff, stop)) return stop_with(std::nullopt);
        backoff = next_backoff(backoff);
        continue;
      }
      agent_command = std::move(*resolved);
      log_line("worker: agent resolve ok");
    }

    if (const auto hb = presence_heartbeat(stop, client, runtime_id, cwd);
        hb.kind == PresenceHb::Kind::failed) {
      const std::string text = hb.error->text();
      log_line(fmt::format("worker: heartbeat failed (will retry): {}", redact_log_text(text)));
      if (looks_like_auth_error(text)) reload();
    }
    if (stop.value()) return stop_with(std::nullopt);

    if (options.once && claimed_any) {
      if (tasks.empty()) return stop_with(first_failure);
      stamp();
      if (wait_or_cancel(poll, stop)) return stop_with(std::nullopt);
      continue;
    }
    if (count >= max_tasks) {
      stamp();
      if (wait_for_slot_or_cancel(poll, stop, tasks)) return stop_with(std::nullopt);
      continue;
    }

    // ---- claim ----
    // A quit meanwhile waits for this request up to its bound: the cloud may grant a task after the quit
    // began. Counted before the last look at the stop signal, so that no quit begins unaware of it.
    ClaimRequestInFlight in_flight;
    if (stop.value()) {
      in_flight.end();
      return stop_with(std::nullopt);
    }
    auto reply = client.do_json<runtimeapi::Task>(
        "POST", CLAIM_PATH, nlohmann::json{{"runtime_id", runtime_id}}, in_flight.token());
    // Without a task the request is over; with one, once the task is in the table.
    if (!reply || reply->status == 204 || !reply->value) in_flight.end();
    if (!reply) {
      // A quit that could wait no longer gave the request up, and has said so.
      if (stop.value()) return stop_with(std::nullopt);
      const std::string text = reply.error().text();
      log_line(fmt::format("worker: claim failed (will retry): {}", redact_log_text(text)));
      if (options.once) return stop_with(fmt::format("claim: {}", text));
      if (looks_like_auth_error(text)) reload();
      stamp();
      if (wait_or_cancel(backoff, stop)) return stop_with(std::nullopt);
      backoff = next_backoff(backoff);
      continue;
    }
    backoff = 1s;
    if (reply->status == 204 || !reply->value) {
      if (options.once) {
        std::fputs("queue empty\n", stdout);
        std::fflush(stdout);
        return stop_with(std::nullopt);
      }
      stamp();
      if (wait_rest_of_poll(poll, turn_started, stop)) return stop_with(std::nullopt);
      continue;
    }
    claimed_any = true;
    const runtimeapi::Task& task = *reply->value;
    const bool registered = task.claim_token && !task.claim_token->empty();
    if (registered)
      register_active_claim(client, runtime_id, task.task_id, *task.claim_token, task.document_id);
    in_flight.end();
    if (stop.value()) {
      // Granted after the stop came: a task the host is leaving is not started, and the cloud hears so now
      // rather than when the claim's lease runs out.
      log_line(fmt::format("task {} claimed while stopping; failed", redact_id(task.task_id)));
      if (registered)
        fail_claimed_task(client, task.task_id, runtime_id, *task.claim_token, task.document_id, QUIT_FAILURE,
                          [&](std::string_view refused) { return reload_shared(*credentials, refused); });
      return stop_with(std::nullopt);
    }
    std::string current_mcp;
    {
      std::lock_guard lock(credentials->mutex);
      current_mcp = credentials->mcp_url;
    }
    TaskLaunch launch{std::move(*reply->value),
                      client.base(),
                      client.access_token(),
                      runtime_id,
                      agent_command,
                      cwd,
                      current_mcp,
                      idle,
                      stop,
                      credentials,
                      registered};
    keep_failure(tasks.dispatch(std::move(launch)));
  }
}

}  // namespace quillory::worker
