// The host hooks and the quit sequence.
#include "service/host.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/acp.h"
#include "base/datetime.h"
#include "base/process.h"
#include "base/run_clock.h"
#include "base/text.h"
#include "cloud/auth.h"
#include "cloud/mcp.h"
#include "cloud/runtimeapi.h"
#include "discovery/adapter_install.h"
#include "state/async_util.h"
#include "state/daemon.h"
#include "state/secret.h"
#include "worker/worker_loop.h"
#include "worker/worker_run.h"

namespace quillory::host {
namespace {

constexpr std::string_view NOT_OWNER =
    "daemon lock not held by this process; another instance owns the runtime";
constexpr std::string_view SHUTTING_DOWN = "runtime is shutting down";
constexpr auto START_REPORT_LIMIT = std::chrono::seconds(30);
constexpr auto RETRY_PROBE_WAIT = std::chrono::seconds(20);

void log_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

ipc::HookResult stamp_local_heartbeat() {
  auto stamped = config::update([](config::State& state) { state.worker_heartbeat_at = datetime::now(); });
  if (!stamped) return std::unexpected(stamped.error().text());
  return {};
}

// Whether this process owns `daemon.lock`: only that process runs the claim loop or speaks for the
// runtime's presence.
std::expected<bool, std::string> owns_daemon_lock() {
  auto dir = config::dir();
  if (!dir) return std::unexpected(dir.error().text());
  return daemon::held_by_this_process(*dir);
}

// Runs `job` on a thread of its own; the future is ready once it has ended. A job still running when
// its waiter gives up is left to finish unwaited. Nothing when no thread could be started.
std::optional<std::future<void>> run_detached(std::function<void()> job) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  try {
    std::thread([job = std::move(job), done] {
      try {
        job();
      } catch (...) {
      }
      done->set_value();
    }).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("service: cannot start a thread: ") + e.what());
    return std::nullopt;
  }
  return finished;
}

bool run_bounded(std::function<void()> job, std::chrono::milliseconds limit) {
  auto finished = run_detached(std::move(job));
  return finished && run_clock::ready_by(*finished, run_clock::Deadline(limit));
}

ipc::HookResult start_task(const WorkerSlotPtr& slot, const WorkerOps& ops, const config::State& state) {
  std::optional<worker::StopReceiver> receiver;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->shutting_down) return std::unexpected(std::string(SHUTTING_DOWN));
    // A loop is running already: it only needs the heartbeat that says so.
    if (slot->stop) return stamp_local_heartbeat();
    slot->stop.emplace(false);
    receiver = slot->stop->subscribe();
  }
  ClaimLoopSettings settings;
  settings.base_url = state.base_url;
  settings.access_token = state.access_token;
  settings.runtime_id = state.runtime_id;
  settings.mcp_url = mcp_url_for(state.base_url);
  try {
    std::thread([slot, run = ops.run, settings, stop = std::move(*receiver)]() mutable {
      std::expected<void, std::string> ended = std::unexpected(std::string("no claim loop in this host"));
      try {
        if (run) ended = run(settings, std::move(stop));
      } catch (const std::exception& e) {
        ended = std::unexpected(std::string(e.what()));
      } catch (...) {
        ended = std::unexpected(std::string("claim loop failed"));
      }
      if (ended)
        log_line("worker: claim loop stopped");
      else
        log_line("worker: claim loop exited: " + ended.error());
      std::lock_guard lock(slot->mutex);
      slot->stop.reset();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(slot->mutex);
    slot->stop.reset();
    return std::unexpected(std::string("cannot start the claim loop: cannot start a thread: ") + e.what());
  }
  return stamp_local_heartbeat();
}

}  // namespace

std::string mcp_url_for(std::string_view base_url) {
  std::string base(base_url);
  if (base.empty()) base = config::default_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/mcp";
}

std::string runtime_display_label() {
  const char* user = std::getenv("USER");
  std::string name = user != nullptr && text::is_valid_utf8(user) ? std::string(user) : std::string();
  const std::string host = platform::hostname();
  return name.empty() ? host : name + "@" + host;
}

std::expected<config::State, std::string> ready_state_blocking() {
  auto state = config::load();
  if (!state) return std::unexpected(state.error().text());
  return async_util::block_on_new_thread(
      [state = std::move(*state)]() -> std::expected<config::State, std::string> {
        // A refresh stores its own tokens; the rest was read, and is never written back over a sign-out
        // or another process's refresh.
        auto fresh = auth::ensure_access(state);
        if (!fresh) return std::unexpected(fresh.error().text());
        return std::move(*fresh);
      });
}

namespace {

// The cloud probe on the calling thread.
ipc::HookResult probe_cloud() {
  auto state = config::load();
  if (!state) return std::unexpected(state.error().text());
  if (state->access_token.empty() && state->refresh_token.empty())
    return std::unexpected(std::string("not signed in"));
  auto fresh = auth::ensure_access(*state);  // a refresh stores its own tokens
  if (!fresh) return std::unexpected(fresh.error().text());
  auto client = mcp::Client::make(mcp_url_for(fresh->base_url), fresh->access_token);
  if (auto init = client.initialize(); !init) return std::unexpected(init.error().text());
  return {};
}

}  // namespace

ipc::HookResult cloud_probe_sync() {
  return async_util::block_on_new_thread([] { return probe_cloud(); });
}

ipc::HookResult SharedProbe::ask(std::chrono::milliseconds wait) {
  std::unique_lock lock(shared_->mutex);
  const std::uint64_t seen = shared_->finished;
  if (!shared_->running) {
    shared_->running = true;
    try {
      std::thread([shared = shared_, probe = probe_] {
        ipc::HookResult result;
        try {
          result = probe();
        } catch (const std::exception& e) {
          result = std::unexpected(std::string(e.what()));
        } catch (...) {
          result = std::unexpected(std::string("cloud probe failed"));
        }
        {
          std::lock_guard done(shared->mutex);
          shared->last = std::move(result);
          ++shared->finished;
          shared->running = false;
        }
        shared->ended.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      shared_->running = false;
      return std::unexpected(std::string("cannot probe the cloud: cannot start a thread: ") + e.what());
    }
  }
  if (shared_->ended.wait_for(lock, wait, [&] { return shared_->finished != seen; }) || shared_->last)
    return *shared_->last;
  return std::unexpected(std::string("the cloud probe is still under way"));
}

std::function<ipc::HookResult()> make_start_worker(WorkerSlotPtr slot, WorkerOps ops) {
  return [slot = std::move(slot), ops = std::move(ops)]() -> ipc::HookResult {
    auto owner = owns_daemon_lock();
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) return std::unexpected(std::string(NOT_OWNER));
    {
      std::lock_guard lock(slot->mutex);
      if (slot->shutting_down) return std::unexpected(std::string(SHUTTING_DOWN));
    }
    auto state = ready_state_blocking();
    if (!state) return std::unexpected(state.error());
    if (state->runtime_id.empty())
      return std::unexpected(std::string("no runtime_id; register this machine first"));

    auto report = std::make_shared<std::promise<ipc::HookResult>>();
    auto reported = report->get_future();
    try {
      std::thread([slot, ops, state = std::move(*state), report] {
        ipc::HookResult result;
        try {
          result = start_task(slot, ops, state);
        } catch (const std::exception& e) {
          result = std::unexpected(std::string(e.what()));
        }
        report->set_value(std::move(result));
      }).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("cannot start the worker: cannot start a thread: ") + e.what());
    }
    if (reported.wait_for(START_REPORT_LIMIT) != std::future_status::ready)
      return std::unexpected(std::string("start_worker timed out"));
    return reported.get();
  };
}

void shutdown_worker_and_go_offline(WorkerSlot& slot, const WorkerOps& ops, const ShutdownTimes& times) {
  // Counted in the time the process could act, as every wait of a quit: a quit stopped meanwhile (a frozen
  // unit, a debugger) has the rest of its time once resumed, and gives up nothing for the time it could
  // not act. The going-offline heartbeat keeps its time within the whole bound.
  const run_clock::Deadline loop_ended(times.worker_wait);
  const run_clock::Deadline before_offline(times.whole - times.offline_limit);
  // Nothing the quit reads may wait on the keyring's dialog, which nobody may answer: with the keyring
  // locked, what needs the sign-in (going offline) is skipped.
  secret::never_ask_again();
  {
    std::lock_guard lock(slot.mutex);
    slot.shutting_down = true;
    if (slot.stop) slot.stop->send(true);
  }
  slot.quitting.request_stop();
  const auto wait_for_loop = [&](const run_clock::Deadline& deadline) {
    while (true) {
      {
        std::lock_guard lock(slot.mutex);
        if (!slot.stop) break;
      }
      if (deadline.passed() || worker::quit_hurried()) break;
      std::this_thread::sleep_for(times.poll);
    }
  };
  wait_for_loop(loop_ended);
  // The runs' own outcomes on their way are waited for with the failures: the process may end after this.
  if (ops.fail_open_claims) ops.fail_open_claims(before_offline);
  // A loop that was busy with its runs ends with them: it is waited for within the same bound, so that it
  // is not still talking to the cloud as the process ends.
  wait_for_loop(before_offline);

  // Another instance's quit must not take the owner's runtime offline.
  auto owner = owns_daemon_lock();
  if (!owner || !*owner) return;
  // No worker runs here any more: the state says so at once, not once the last stamp has aged.
  worker::clear_local_heartbeat();
  auto state = config::load();
  if (!state || state->runtime_id.empty() || state->access_token.empty()) return;
  run_bounded([base = state->base_url, token = state->access_token,
               id = state->runtime_id] { (void)runtimeapi::Client::make(base, token).go_offline(id); },
              times.offline_limit);
}

void shutdown_worker_and_go_offline(WorkerSlot& slot, const WorkerOps& ops) {
  shutdown_worker_and_go_offline(slot, ops, ShutdownTimes{});
}

std::function<void()> make_on_quit(WorkerSlotPtr slot, std::function<void()> on_exit, WorkerOps ops) {
  return [slot = std::move(slot), on_exit = std::move(on_exit), ops = std::move(ops)] {
    const ShutdownTimes times;
    const run_clock::Deadline usual(quit_limits::USUAL_WINDOW_QUIT);
    const run_clock::Deadline whole(times.whole);
    const run_clock::Deadline carried(times.whole + sign_in_limits::REFRESH_HOLD);
    auto finished = run_detached([slot, ops, times] { shutdown_worker_and_go_offline(*slot, ops, times); });
    // Without a thread of its own the sequence runs here: the open claims are worth the wait.
    if (!finished) shutdown_worker_and_go_offline(*slot, ops, times);
    // A claim the cloud may still grant, or a task's outcome still on its way to the cloud, is worth more
    // than the quit's usual bound: without it the task stays claimed until its lease runs out, and a
    // finished task's result is lost.
    if (finished && !run_clock::ready_by(*finished, usual) && worker::claims_unanswered())
      (void)run_clock::ready_by(*finished, whole);
    // The process ends only once the refresh it carries is stored; the outcomes that waited for that
    // refresh go with what it stores, and the sequence waits for them within the refresh's bound.
    if (finished && process::carrying_work()) (void)run_clock::ready_by(*finished, carried);
    if (on_exit) on_exit();
  };
}

std::function<ipc::HookResult()> make_on_login(std::stop_token cancel) {
  return [cancel]() -> ipc::HookResult {
    // Asked by a local client that has gone since, or by a request of a service that stops: nobody waits
    // for this sign-in any more, so it sends no one to the browser.
    const std::stop_token client_gone = ipc::request_cancelled();
    auto state = config::load();
    if (!state) return std::unexpected(state.error().text());
    const std::string base = state->base_url.empty() ? config::default_base_url() : state->base_url;
    return async_util::block_on_new_thread(
        [state = std::move(*state), base, cancel, client_gone]() -> ipc::HookResult {
          std::stop_source either;
          const auto pass_on = [&either] { either.request_stop(); };
          std::stop_callback on_quit(cancel, pass_on);
          std::stop_callback on_gone(client_gone, pass_on);
          auto signed_in = auth::login(state, base, false, {.cancel = either.get_token()});
          if (!signed_in) return std::unexpected(signed_in.error().text());
          if (auto merged = config::merge_auth_session(*signed_in); !merged)
            return std::unexpected(merged.error().text());
          return {};
        });
  };
}

std::function<ipc::HookResult()> make_on_register() {
  return []() -> ipc::HookResult {
    auto state = ready_state_blocking();
    if (!state) return std::unexpected(state.error());
    const std::string label = runtime_display_label();
    return async_util::block_on_new_thread([state = std::move(*state), label]() -> ipc::HookResult {
      auto client = runtimeapi::Client::make(state.base_url, state.access_token);
      const nlohmann::json body{{"display_name", "Quillory Desktop"}, {"hostname", label}};
      auto reply = client.do_json<runtimeapi::Runtime>("POST", "/agent-runtime/v1/runtimes", body);
      if (!reply) return std::unexpected(reply.error().text());
      if (!reply->value) return std::unexpected(std::string("empty runtime response"));
      if (auto stored = config::merge_runtime_id(reply->value->runtime_id); !stored)
        return std::unexpected(stored.error().text());
      return {};
    });
  };
}

WorkerOps task_worker_ops() {
  WorkerOps ops;
  ops.run = [](const ClaimLoopSettings& settings, worker::StopReceiver stop) {
    worker::Options options{.api = runtimeapi::Client::make(settings.base_url, settings.access_token),
                            .runtime_id = settings.runtime_id,
                            .acp_cmd = {},
                            .cwd = {},
                            .access_token = settings.access_token,
                            .mcp_url = settings.mcp_url,
                            .poll = settings.poll,
                            .acp_idle = settings.acp_idle,
                            .max_tasks = settings.max_tasks,
                            .once = false};
    return worker::run(std::move(options), std::move(stop));
  };
  ops.fail_open_claims = [](auto deadline) { worker::fail_open_claims_and_wait(deadline); };
  return ops;
}

ipc::Hooks build_hooks(WorkerSlotPtr slot, std::function<void()> on_exit, WorkerOps ops) {
  ipc::Hooks hooks;
  // One probe for the status polls, the tray's and the retry: the cloud is asked by one thread at a time.
  auto probe = std::make_shared<SharedProbe>(probe_cloud);
  hooks.cloud_probe = [probe](const config::State&) { return probe->ask(sign_in_limits::STATUS_PROBE); };
  hooks.start_worker = make_start_worker(slot, ops);
  hooks.on_login = make_on_login(slot->quitting.get_token());
  hooks.on_register = make_on_register();
  // A retry is asked for by the user, who waits for its answer longer than a poll does.
  hooks.retry_probe = [probe] { return probe->ask(RETRY_PROBE_WAIT); };
  hooks.on_quit = make_on_quit(slot, std::move(on_exit), ops);
  hooks.open_at_login = platform::default_open_at_login();
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) hooks.exe = exe.string();
  hooks.discover_options = [] {
    discover::Options options;
    options.probe_acp = true;
    options.entry_probe = [](const discover::Options::Argv& argv) -> std::expected<void, std::string> {
      auto reached = acp::probe_reachable(
          argv, std::chrono::milliseconds(2500),
          [](const acp::Argv& command) { return adapter_install::adapter_spawn_env_for_command(command); });
      if (!reached) return std::unexpected(reached.error().text());
      return {};
    };
    return options;
  };
  hooks.heartbeat_stale = std::chrono::seconds(45);
  return hooks;
}

}  // namespace quillory::host
