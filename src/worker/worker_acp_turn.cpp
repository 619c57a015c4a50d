// One agent turn: the blocking ACP conversation, and the supervision that races it against the idle
// watchdog and the stop signal.
#include <fmt/format.h>
#include <sys/types.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "worker/worker_acp.h"
#include "worker/worker_run.h"

namespace quillory::worker_acp {

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr acp::Timeout kInitTimeout = 30s;
constexpr acp::Timeout kSessionTimeout = 30s;
constexpr acp::Timeout kOptionTimeout = 30s;
// Upper bound for one whole prompt. The idle limit of the supervision can end a silent agent much
// earlier.
constexpr acp::Timeout kPromptTimeout = 3600s;
// Silence is checked at this pace, so an idle agent may run up to about two seconds past its
// limit.
constexpr auto kWatchdogPeriod = 2s;
// How long a reap looks for a process id that has not been published yet. kReapWait is then the
// time the turn's thread gets to finish before it is left behind.
constexpr auto kReapGrace = 500ms;
constexpr auto kReapWait = 2s;
// How long the end of an agent's standard error is waited for once its output has ended (a process it
// left behind may hold it open), and how much of it a failure carries.
constexpr std::chrono::milliseconds kStderrWait = 2s;
constexpr std::size_t kLastWordsChars = 600;

// A request without a flag cannot be cancelled this way and reads as "go on".
bool cancelled(const TurnRequest& r) {
  return r.cancel && r.cancel->load(std::memory_order_seq_cst);
}

TurnOutcome fail(std::string text, std::vector<std::string> tools = {}, std::string session = {}) {
  TurnOutcome out;
  out.tool_names = std::move(tools);
  out.session_id = std::move(session);
  out.error = std::move(text);
  return out;
}

// Two full passes, so a matching category beats a matching id even when the id comes earlier in
// the list. The pointer leads into the caller's vector and lasts only as long as that is
// unchanged.
const acp::ConfigOption* find_option(const std::vector<acp::ConfigOption>& options, std::string_view category,
                                     std::string_view id) {
  for (const auto& o : options)
    if (o.category == category) return &o;
  for (const auto& o : options)
    if (o.id == id) return &o;
  return nullptr;
}

// Applies one model or effort option; nullopt when it holds.
std::optional<std::string> apply_option(acp::Client& client, const std::string& session,
                                        std::vector<acp::ConfigOption>& options, std::string_view category,
                                        std::string_view id, std::string_view value, std::string_view label) {
  // A blank value means the task asks for nothing here, so the agent's own setting stands and that
  // is no error.
  if (text::trim(value).empty()) return std::nullopt;
  const auto* option = find_option(options, category, id);
  // Begins as "not offered", so a missing option falls through to require_model_apply() and is
  // refused there like any other.
  acp::ApplyOutcome outcome = acp::ApplyOutcome::not_offered();
  if (option) {
    auto applied = client.apply_session_option(session, options, category, id, value, kOptionTimeout);
    if (!applied) return fmt::format("{} apply: {}", label, applied.error().text());
    outcome = *applied;
  }
  if (auto ok = require_model_apply(outcome, label); !ok) return ok.error();
  return std::nullopt;
}

// The failure with what the agent last wrote on its standard error, redacted as log lines are (it may name
// the user's paths and tokens), on the same line.
std::string with_last_words(std::string failure, const acp::Client& client) {
  const auto lines = client.stderr_tail(kStderrWait);
  if (lines.empty()) return failure;
  std::string said;
  for (const auto& line : lines) said += (said.empty() ? "" : " | ") + line;
  // Redacted before it is shortened: a path or token cut in half might no longer be recognised.
  said = worker::redact_log_text(said);
  if (text::char_count(said) > kLastWordsChars) said = text::first_chars(said, kLastWordsChars) + "…";
  return fmt::format("{} (stderr: {})", failure, said);
}

// The supervision's view of the blocking thread.
struct Running {
  // Guards the fields below. The struct is held by shared_ptr on both sides, so a thread that was
  // left behind still has somewhere valid to write its outcome.
  std::mutex mutex;
  // The _any variant is needed because its waits accept a stop token.
  std::condition_variable_any done_cv;
  bool done = false;
  TurnOutcome outcome;
  std::optional<std::string> answered;  // a session answered, for the caller's hook; taken once
};

}  // namespace

// Whole seconds stay short: 300 s gives "300s", while 1,500 ms gives "1.500s". Anything below a
// millisecond is cut off.
std::string short_duration(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

CancelFlag acp_cancel_flag_from_watch(const worker::StopReceiver& stop) {
  // Takes the signal's value at this moment only. Later changes reach the flag through the
  // supervision, when it reaps.
  return std::make_shared<std::atomic<bool>>(stop.value());
}

void kill_acp_pid(std::uint32_t pid) {
  acp::Client::kill_pid(pid);
}

// Sets the flag first, then looks for the process to kill. The turn publishes its pid before it
// checks the flag, so either the pid is found here or the turn sees the flag and closes the agent
// itself.
void cancel_and_reap_acp(std::chrono::milliseconds grace, const CancelFlag& cancel, const PidSlotPtr& slot) {
  if (cancel) cancel->store(true, std::memory_order_seq_cst);
  const auto deadline = steady_clock::now() + grace;
  for (;;) {
    if (slot) {
      std::lock_guard lock(slot->mutex);
      if (slot->pid) {
        kill_acp_pid(*slot->pid);
        return;
      }
    }
    // Checked after the slot, so even a grace of zero looks once. Without a pid by the deadline
    // nothing is killed.
    if (steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(5ms);
  }
}

std::expected<void, std::string> require_model_apply(const acp::ApplyOutcome& outcome,
                                                     std::string_view label) {
  // Only "not offered" is a failure; running on with a model or effort nobody chose would hide the
  // problem from the user.
  if (outcome.kind == acp::ApplyOutcome::Kind::NotOffered)
    return std::unexpected(
        fmt::format("{}: harness does not offer this setting (refusing silent default)", label));
  return {};
}

// Runs the conversation step by step on the calling thread: start, initialize, session, options,
// prompt. A kill from outside makes the pending call fail, and the cancel checks in between catch
// a stop that comes while no call is waiting.
TurnOutcome run_turn_blocking(TurnRequest& r) {
  if (cancelled(r)) return fail("cancelled");
  // The wrapped command, when there is one, takes the place of the plain one.
  const acp::Argv& argv = r.wrapped.argv.empty() ? r.argv : r.wrapped.argv;
  auto started = acp::Client::start_with_env_and_policy(argv, r.env, r.policy, r.wrapped.passed());
  if (!started) return fail(started.error().text());
  acp::Client& client = *started;
  // Published before the next cancel check; in the other order a cancel could fall between the two
  // and find neither a pid nor a turn that stops.
  if (r.agent_pid) {
    std::lock_guard lock(r.agent_pid->mutex);
    r.agent_pid->pid = client.pid();
  }
  // Failures after the start go through here, so the agent is closed before the error is returned.
  auto end = [&](std::string text, std::string session = {}) {
    client.close();
    return fail(std::move(text), {}, std::move(session));
  };
  if (cancelled(r)) return end("cancelled");
  // Set before initialize, so that notifications sent during the handshake already count as
  // activity.
  if (r.tracker) {
    auto tracker = r.tracker;
    client.set_on_update([tracker](const std::string& method, const nlohmann::json& params) {
      tracker->on_acp_update(method, params);
    });
  }
  auto init = client.initialize(kInitTimeout);
  if (!init) {
    // A restricted agent that never started: the confinement step's line says why, where the agent's
    // closed output says only "eof"; short of it, bubblewrap's line or the harness's last words.
    if (auto said = r.wrapped.start_failure()) return end(std::move(*said));
    return end(with_last_words(fmt::format("initialize: {}", init.error().text()), client));
  }
  if (cancelled(r)) return end("cancelled");
  // Asked before the session is opened, since that request is what carries the task's MCP
  // credential to the agent.
  if (!acp::Client::trusted_task_mcp_capability(*init, r.trusted_wrapper))
    return end("adapter lacks trusted task MCP scope capability");
  if (r.tracker) {
    r.tracker->touch();
    r.tracker->note("running", "Agent is working", std::nullopt);
  }
  const std::string model{text::trim(r.model)};
  // With spawn_args the model was already chosen on the command line, so nothing is set here. What
  // the agent reports about its model is checked instead, and a refusal ends the turn before any
  // prompt.
  if (!model.empty() && r.mechanism == discover::ModelMechanism::spawn_args) {
    acp::ModelProbe probe{r.argv, r.env, model, acp::reported_model(*init), acp::advertised_models(*init)};
    if (auto refused = acp::verify_model(probe)) return end(*refused);
  }
  // A model was asked for but there is no way to pass it on, so the turn fails instead of running
  // on an unknown one.
  if (!model.empty() && r.mechanism == discover::ModelMechanism::none)
    return end(fmt::format("harness has no model mechanism; cannot apply {}", text::quoted(model)));

  // Made once and used twice: it goes into the server entry sent to the agent and is then compared
  // with what the session reports back.
  const auto binding = acp::McpScopeBinding::for_claim(r.task_id, r.mcp_credential);
  std::vector<acp::McpServer> servers;
  // A request without a policy is refused as well, not treated as unrestricted.
  if (r.policy && execution_policy::mcp_name_allowed(*r.policy, "quillory"))
    servers.push_back(acp::task_mcp_server(r.mcp_url, r.mcp_credential, binding));
  else
    return end("execution policy: quillory MCP is not on mcp.allow");

  auto session = client.new_task_session(r.cwd, servers, kSessionTimeout);
  if (!session) return end(fmt::format("session/new: {}", session.error().text()));
  const std::string sid = session->session_id;
  // Three results: an error ends the turn, true means the reported servers match, and false means
  // the agent reported none. The last goes on but leaves an audit entry.
  auto scope = acp::Client::validate_session_mcp_scope(session->result, servers, binding);
  if (!scope) return end(fmt::format("session/new MCP isolation: {}", scope.error()));
  if (!*scope && r.policy) {
    const std::string containment{execution_policy::containment_text(r.policy->containment)};
    execution_policy::audit({"mcp_scope_unattested", r.policy->task_id, r.policy->document_id,
                             r.policy->agent_id, "turn", "allowed", containment,
                             "agent reported no effective MCP set; relying on binary provenance and session "
                             "config isolation"});
  }
  if (r.tracker) {
    r.tracker->touch();
    r.tracker->note("running", "Session ready", std::nullopt);
  }
  if (r.mechanism == discover::ModelMechanism::config_option &&
      (!model.empty() || !text::trim(r.effort).empty())) {
    auto options = acp::config_options(session->result);
    // The session's own options come first; those from initialize serve when the session lists
    // none.
    if (options.empty()) options = acp::config_options(*init);
    // The model is applied before the effort. Both work on the same list by reference, so the
    // second step sees any change the first made to it.
    if (auto refused = apply_option(client, sid, options, "model", "model", model, "model"))
      return end(*refused, sid);
    if (auto refused = apply_option(client, sid, options, "thought_level", "effort", r.effort, "effort"))
      return end(*refused, sid);
    if (r.tracker) r.tracker->touch();
  }
  if (cancelled(r)) return end("cancelled", sid);
  auto result = client.prompt(sid, r.prompt, kPromptTimeout);
  // Called before the agent is closed, so the caller learns of the answer without waiting for the
  // shutdown. A failed prompt does not call it.
  if (result && r.on_answered) r.on_answered(sid);
  TurnOutcome out;
  if (r.tracker) out.tool_names = r.tracker->tool_names();
  client.close();
  out.session_id = sid;
  // Killing the agent makes the prompt fail with an error about the connection. When the flag is
  // set, that error is reported as "cancelled", which is the real cause.
  if (result)
    out.prompt = std::move(*result);
  else
    out.error = cancelled(r) ? std::string("cancelled") : result.error().text();
  return out;
}

TurnOutcome run_acp_with_progress(TurnRequest request, const worker::StopReceiver& stop,
                                  std::chrono::nanoseconds idle_limit) {
  if (!request.cancel) request.cancel = acp_cancel_flag_from_watch(stop);
  // A flag supplied by the caller may still be false although the stop has been sent.
  if (stop.value()) request.cancel->store(true);
  if (!request.agent_pid) request.agent_pid = std::make_shared<PidSlot>();
  // Copied out now, because the request itself is moved into the thread below.
  const CancelFlag cancel = request.cancel;
  const PidSlotPtr slot = request.agent_pid;
  const auto tracker = request.tracker;
  auto tools = [&] { return tracker ? tracker->tool_names() : std::vector<std::string>{}; };

  auto running = std::make_shared<Running>();
  auto on_answered = std::move(request.on_answered);
  if (on_answered)
    request.on_answered = [running](const std::string& session_id) {
      {
        std::lock_guard lock(running->mutex);
        running->answered = session_id;
      }
      running->done_cv.notify_all();
    };
  // The thread owns the request (harness home, sandbox lease) so they outlive a turn abandoned by a reap.
  std::thread turn;
  try {
    turn = std::thread([running, req = std::move(request)]() mutable {
      TurnOutcome out;
      // An exception that left the thread's function would end the whole process, so each kind is
      // turned into a failed outcome.
      try {
        out = run_turn_blocking(req);
      } catch (const std::exception& e) {
        out = fail(fmt::format("agent turn failed: {}", e.what()));
      } catch (...) {
        out = fail("agent turn failed: unknown exception");
      }
      {
        std::lock_guard lock(running->mutex);
        running->outcome = std::move(out);
        running->done = true;
      }
      running->done_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    // Every process slot may be taken (by an agent of another turn): this turn fails, nothing else.
    return fail(fmt::format("agent turn failed: cannot start a thread: {}", e.what()));
  }

  // Ends the turn from outside and reports the given reason, whatever outcome the thread itself
  // arrives at. It takes up to about 2.5 s: 500 ms to find the pid and 2 s for the thread to
  // finish, after which the thread is detached.
  auto reap = [&](std::string text) {
    cancel_and_reap_acp(std::chrono::duration_cast<std::chrono::milliseconds>(kReapGrace), cancel, slot);
    bool ended;
    {
      std::unique_lock lock(running->mutex);
      ended = running->done_cv.wait_for(lock, kReapWait, [&] { return running->done; });
    }
    if (ended)
      turn.join();
    else
      turn.detach();
    // The tool names come from the tracker, so what the agent used before the kill is still
    // reported.
    return fail(std::move(text), tools());
  };

  if (stop.value()) return reap("cancelled");

  // The token fires once true has been sent; a signal sent back to false leaves the turn to the watchdog,
  // which also looks at the signal's value at every check.
  std::stop_token stop_token = stop.token();
  // A fixed point in time, not a span per wait, so that waking up for an answered session does not
  // push the watchdog back.
  auto next_check = steady_clock::now() + kWatchdogPeriod;
  for (;;) {
    {
      std::unique_lock lock(running->mutex);
      running->done_cv.wait_until(lock, stop_token, next_check,
                                  [&] { return running->done || running->answered.has_value(); });
      // Looked at before done: if both are set by the time this thread wakes, the hook still runs
      // before the outcome is returned.
      if (running->answered) {
        const std::string session_id = std::move(*running->answered);
        running->answered.reset();
        // The hook is unknown code and may take long. Under the lock it would keep the turn's
        // thread from storing its outcome.
        lock.unlock();
        on_answered(session_id);
        continue;
      }
      if (running->done) {
        TurnOutcome out = std::move(running->outcome);
        lock.unlock();
        // The thread stored its outcome just before setting done, so this join is short.
        turn.join();
        return out;
      }
    }
    if (stop_token.stop_requested()) {
      if (stop.value()) return reap("cancelled");
      // A token that has fired stays fired and would end every later wait at once, turning the
      // loop into a busy one. An empty token never fires.
      stop_token = {};
    }
    if (steady_clock::now() >= next_check) {
      next_check += kWatchdogPeriod;
      if (stop.value()) return reap("cancelled");
      // Zero means no tracker or no sign of life so far; the idle limit does not apply then, and
      // the timeouts of the single calls do.
      const std::int64_t stamp = tracker ? tracker->last_activity_ns() : 0;
      const std::int64_t now_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch())
              .count();
      // With a limit of 300 s and the last activity at 1,000 s, the turn is reaped at the first
      // check from 1,300 s on. This holds only if the tracker's clock is the steady clock read
      // here.
      if (stamp != 0 && now_ns - stamp >= idle_limit.count())
        return reap(fmt::format("agent idle timeout: no ACP progress for {}", short_duration(idle_limit)));
    }
  }
}

}  // namespace quillory::worker_acp
