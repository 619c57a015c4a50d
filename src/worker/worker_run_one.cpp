// One claimed task from its hand-over to its single completion.
#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/execution_policy.h"
#include "agent/harness_isolation.h"
#include "base/text.h"
#include "cloud/http_util.h"
#include "discovery/adapter_install.h"
#include "discovery/discover.h"
#include "worker/worker_resolve.h"
#include "worker/worker_run.h"

namespace quillory::worker {

namespace {

using namespace std::chrono_literals;

std::mutex RUN_STAGE_HOOK_MUTEX;
RunStageHook RUN_STAGE_HOOK;

void enter_stage(RunStage stage) {
  RunStageHook hook;
  {
    std::lock_guard lock(RUN_STAGE_HOOK_MUTEX);
    hook = RUN_STAGE_HOOK;
  }
  if (hook) hook(stage);
}

class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (f_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> f_;
};

void out_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

std::string_view starting_headline(task_protocol::TaskKind kind) {
  using K = task_protocol::TaskKind;
  switch (kind.value) {
    case K::AnswerComment:
      return "Starting comment reply";
    case K::UpdateDocument:
      return "Starting document update";
    case K::CreateDocument:
      return "Starting document create";
    case K::Chat:
      return "Starting chat reply";
  }
  return "Starting document update";
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The heartbeat task of a run: the first presence heartbeat at once, beside the agent's start, then one
// every 10 s while the turn runs. Each one takes the client of the token held now, so a reload during a
// long turn reaches its heartbeats too. The tracker's posts wait for the first one, which the cloud sees
// before any progress, and `first_sent` turns true once its reply has been applied.
void heartbeat_loop(std::function<runtimeapi::Client()> client, std::string runtime_id, std::string cwd,
                    StopReceiver stop, StopReceiver done,
                    std::shared_ptr<worker_acp::ProgressTracker> tracker, StopSender first_sent) {
  {
    ScopeExit released([&] {
      tracker->release_posts();
      first_sent.send(true);
    });
    // No local stamp here: the loop stamped the flag as it handed this task over, and a second stamp would
    // wait, with the task held, on that rewrite's two syncs.
    (void)presence_heartbeat(stop, client(), runtime_id, cwd);
  }
  for (;;) {
    if (stop.value() || done.value()) return;
    // A stop sent and taken back leaves its token requested: then only the 10 s tick looks at the stop.
    const std::stop_token token = stop.token();
    const auto waited = done.wait_change(10s, token.stop_requested() ? std::stop_token{} : token);
    if (waited == StopReceiver::Wait::sender_gone) return;
    if (waited != StopReceiver::Wait::timed_out) continue;
    if (stop.value() || done.value()) return;
    touch_local_heartbeat(true);
    const auto hb = presence_heartbeat(stop, client(), runtime_id, cwd);
    if (hb.kind == PresenceHb::Kind::skipped || hb.kind == PresenceHb::Kind::stopped) return;
    touch_local_heartbeat(true);
  }
}

// One write on a thread of its own, which the caller settles (waits for) before anything that relies on
// it being done. Without a thread to be had, the write is done at once.
class BackgroundWrite {
 public:
  BackgroundWrite() = default;
  BackgroundWrite(const BackgroundWrite&) = delete;
  BackgroundWrite& operator=(const BackgroundWrite&) = delete;
  ~BackgroundWrite() { settle(); }

  // Settles the write before it first: two writes of one record keep their order.
  void start(std::function<void()> write) {
    settle();
    try {
      thread_ = std::thread([write] {
        try {
          write();
        } catch (...) {
        }
      });
    } catch (const std::system_error&) {
      write();
    }
  }
  void settle() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// The first heartbeat is bounded by its two requests' limits and ends at a stop; past that the record is
// written anyway.
constexpr std::chrono::milliseconds FIRST_HEARTBEAT_WAIT{150'000};

}  // namespace

void set_run_stage_hook_for_tests(RunStageHook hook) {
  std::lock_guard lock(RUN_STAGE_HOOK_MUTEX);
  RUN_STAGE_HOOK = std::move(hook);
}

std::optional<std::string> run_one(RunInputs in) {
  const runtimeapi::Task& task = in.task;
  if (!task.claim_token || task.claim_token->empty()) return "task missing claim_token";
  const std::string claim_token = *task.claim_token;
  const std::string& task_id = task.task_id;
  const std::string& document_id = task.document_id;
  out_line(fmt::format("claimed task={} document={} status={}\n", redact_id(task_id), redact_id(document_id),
                       http_util::one_line(task.status)));

  // Every call reads the shared token, so a reload by the loop or another run reaches this one too. It
  // holds copies only: the progress tracker may call it after this run has returned.
  const std::function<runtimeapi::Client()> current_client = [credentials = in.credentials,
                                                              fallback = in.client]() -> runtimeapi::Client {
    if (!credentials) return fallback;
    std::lock_guard lock(credentials->mutex);
    return runtimeapi::Client::make(credentials->base_url, credentials->access_token);
  };
  auto on_auth = [&](std::string_view refused) -> std::optional<runtimeapi::Client> {
    if (!in.credentials) return std::nullopt;
    return reload_shared(*in.credentials, refused);
  };

  if (!in.claim_registered)
    register_active_claim(current_client(), in.runtime_id, task_id, claim_token, document_id);
  // Declared before everything that may end the run, so that each of its ends finds the record durable.
  BackgroundWrite record;
  auto fail_claim = [&](std::string message) -> std::optional<std::string> {
    record.settle();
    fail_claimed_task(current_client(), task_id, in.runtime_id, claim_token, document_id, message, on_auth);
    return message;
  };

  try {
    const std::string credential{text::trim(task.mcp_credential.value_or(""))};
    if (credential.empty()) {
      fail_claim("task credential unavailable");
      return "task missing mcp_credential";
    }
    if (in.stop.value()) return fail_claim("cancelled");

    // Profile.
    std::optional<std::string> agent_id;
    if (task.agent_id && !text::trim(*task.agent_id).empty())
      agent_id = std::string(text::trim(*task.agent_id));
    std::optional<agent_profiles::AgentProfile> profile;
    std::vector<std::string> agent_command = in.default_agent_command;
    if (agent_id) {
      std::expected<std::pair<agent_profiles::AgentProfile, std::vector<std::string>>, std::string> resolved;
      try {
        enter_stage(RunStage::resolving_profile);
        resolved = resolve_task_profile(*agent_id);
      } catch (const std::exception& e) {
        return fail_claim(fmt::format("profile resolve join: {}", e.what()));
      }
      if (!resolved) return fail_claim(resolved.error());
      profile = std::move(resolved->first);
      agent_command = std::move(resolved->second);
    }

    // Plan, locks, policy.
    auto planned = prepare_turn_for_task(document_id, in.worker_dir, profile ? &*profile : nullptr);
    if (!planned) return fail_claim(planned.error());
    const doc_sessions::TurnPlan plan = std::move(*planned);
    const std::string& cwd = plan.cwd;
    const task_protocol::TaskKind kind = task_protocol::classify_task(task);
    std::vector<std::unique_lock<std::mutex>> root_guards;
    if (profile && (kind == task_protocol::TaskKind::UpdateDocument ||
                    kind == task_protocol::TaskKind::CreateDocument)) {
      auto locks = workspace_locks_for(*profile, cwd);
      if (!locks) return fail_claim(locks.error());
      for (auto& m : *locks) root_guards.emplace_back(*m);
    }
    std::optional<execution_policy::ProfileScope> scope;
    if (profile) {
      scope.emplace();
      scope->id = profile->id;
      scope->name = profile->name;
      for (const auto& ws : profile->workspaces) scope->workspace_roots.push_back(ws.root);
    }
    const std::string family = profile ? profile->harness_id : harness_family_from_acp_cmd(agent_command);
    // A restricted agent sees only the places its policy names, its own harness's programs among them.
    execution_policy::Sources sources;
    sources.readable_tool_paths = [family] {
      return adapter_install::sandbox_readable_tool_paths_of(family);
    };
    sources.approved_anywhere = [] {
      std::vector<std::filesystem::path> roots;
      // Unreadable profiles name no folder; the turn's own roots still count.
      if (auto all = agent_profiles::list())
        for (const auto& p : *all)
          for (const auto& ws : p.workspaces) roots.emplace_back(ws.root);
      return roots;
    };
    auto built = execution_policy::build(task_id, document_id, scope, cwd, sources);
    if (!built) return fail_claim(fmt::format("execution policy: {}", built.error().text));
    const auto policy = std::make_shared<const execution_policy::ExecutionPolicy>(std::move(*built));
    out_line(fmt::format("execution_policy containment={} roots={} mcp_allow={}\n",
                         execution_policy::containment_text(policy->containment), policy->roots.size(),
                         policy->mcp_allow.size()));
    out_line(fmt::format("document agent depth={} cwd={} prior_handle={} agent={}\n", plan.depth,
                         redact_path(cwd), plan.session_handle.empty() ? "(none)" : "yes",
                         agent_id ? http_util::one_line(*agent_id) : std::string("(default harness)")));

    // Start.
    auto started = current_client().start(task_id, in.runtime_id, claim_token);
    if (!started && (started.error().status == 401 || started.error().status == 403))
      if (auto fresh = on_auth(current_client().access_token()))
        started = fresh->start(task_id, in.runtime_id, claim_token);
    if (!started) return fail_claim(fmt::format("start: {}", started.error().text()));
    out_line(fmt::format("started generation={}\n", started->generation));
    if (in.stop.value()) return fail_claim("cancelled");

    // Live report and presence.
    std::vector<std::string> mcp_names = plan.context_refs.mcp;
    if (std::find(mcp_names.begin(), mcp_names.end(), "quillory") == mcp_names.end())
      mcp_names.push_back("quillory");
    doc_sessions::set_live_for_task(task_id,
                                    doc_sessions::report_from_parts_for_agent(
                                        document_id, agent_id.value_or(""), plan.depth,
                                        plan.session_handle.empty() ? task_id : plan.session_handle,
                                        doc_sessions::ContextRefs{cwd, mcp_names, plan.context_refs.paths}));
    ScopeExit live_guard([&] { end_task_live_presence(task_id, document_id); });
    enter_stage(RunStage::holding_roots);

    // Presence, tracker, prompt, agent command. The first heartbeat needs nothing the turn prepares, so it
    // goes out on the heartbeat task while the turn is prepared and its agent started.
    const auto tracker = worker_acp::ProgressTracker::make(current_client(), task_id, in.runtime_id,
                                                           claim_token, kind, {}, current_client);
    tracker->hold_posts();
    ScopeExit tracker_guard([&] { tracker->close(); });
    StopSender turn_done(false);
    StopSender first_sent(false);
    StopReceiver first_heartbeat = first_sent.subscribe();
    std::thread heartbeats(heartbeat_loop, current_client, in.runtime_id, cwd, in.stop, turn_done.subscribe(),
                           tracker, std::move(first_sent));
    ScopeExit heartbeat_guard([&] {
      turn_done.send(true);
      if (heartbeats.joinable()) heartbeats.join();
    });
    tracker->note("starting", starting_headline(kind), std::nullopt);

    std::string prompt = task_protocol::build_agent_prompt(kind, task);
    std::string model, effort;
    if (profile) {
      prompt = agent_profiles::compose_prompt(*profile, prompt);
      model = profile->model.id;
      effort = profile->model.effort;
    }
    out_line(fmt::format("task_kind={} prompt_chars={}\n", kind.wire_name(), prompt.size()));
    tracker->touch();

    worker_acp::TurnOutcome outcome;
    // The session record is durable before the completion, as it always was. Written from the agent's
    // answer on, on a thread of its own, its syncs overlap the agent's end and the provenance heartbeat
    // rather than follow them. It waits for the first heartbeat, whose reply may write the same record.
    std::optional<std::string> remembered;
    auto remember = [&](const std::string& handle) {
      // A stop sent and taken back leaves its token requested: then only the bound ends the wait.
      const std::stop_token token = in.stop.token();
      const std::stop_token also = token.stop_requested() ? std::stop_token{} : token;
      while (!first_heartbeat.value() &&
             first_heartbeat.wait_change(FIRST_HEARTBEAT_WAIT, also) == StopReceiver::Wait::changed) {
      }
      record.start([document_id, handle, depth = plan.depth, cwd] {
        (void)doc_sessions::remember_after_session(document_id, handle, depth, cwd, {"quillory"});
      });
      remembered = handle;
    };
    const auto mechanism = discover::model_mechanism(family);
    auto plan_spawn =
        discover::acp_spawn_plan(family, agent_command, agent_profiles::ModelChoice{model, effort});
    // A program that is not there says so first: whatever else the harness lacks matters only once it is.
    const auto missing = harness_not_installed(family, plan_spawn.argv, plan_spawn.env);
    auto home = [&]() -> decltype(harness_isolation::prepare(family, task_id)) {
      if (missing) return std::unexpected(harness_isolation::Error{*missing});
      return harness_isolation::prepare(family, task_id);
    }();
    if (!home) {
      outcome.error = missing ? *missing : fmt::format("harness isolation: {}", home.error().text);
    } else {
      if (*home) plan_spawn.env.insert(plan_spawn.env.end(), (*home)->env().begin(), (*home)->env().end());
      auto trust = discover::task_mcp_trust_for_command(family, plan_spawn.argv);
      if (!trust) {
        outcome.error = trust.error().text;
      } else {
        auto env = execution_policy::sanitize_task_env(plan_spawn.env, policy->containment);
        auto wrapped = execution_policy::wrap_command_for_containment(
            *policy, plan_spawn.argv, *home ? &(*home)->folder() : nullptr, env);
        if (!wrapped) {
          outcome.error = fmt::format("containment wrap: {}", wrapped.error().text);
        } else {
          worker_acp::TurnRequest request;
          request.argv = plan_spawn.argv;
          request.env = std::move(env);
          request.model = model;
          request.mcp_credential = credential;
          request.mcp_url = in.mcp_url;
          request.cwd = cwd;
          request.effort = effort;
          request.prompt = prompt;
          request.harness_home = std::move(*home);
          request.wrapped = std::move(*wrapped);
          request.policy = policy;
          request.tracker = tracker;
          request.trusted_wrapper = *trust;
          request.mechanism = mechanism;
          request.task_id = task_id;
          request.on_answered = remember;
          outcome = worker_acp::run_acp_with_progress(std::move(request), in.stop, in.idle_limit);
        }
      }
    }

    // After the turn.
    turn_done.send(true);
    if (heartbeats.joinable()) heartbeats.join();
    // A finished turn is completed with its real outcome even during a stop: the document may be changed.
    if (outcome.error && (in.stop.value() || *outcome.error == "cancelled")) return fail_claim("cancelled");
    const std::string handle = outcome.session_id.empty() ? plan.session_handle : outcome.session_id;
    if (remembered != handle) remember(handle);
    runtimeapi::ProvenanceReport provenance{
        document_id,           handle,     harness_family_from_acp_cmd(agent_command),
        agent_id.value_or(""), plan.depth, nlohmann::json{{"mcp", nlohmann::json::array({"quillory"})}}};
    end_task_live_presence(task_id, document_id);
    // Sent while the record is synced; what its reply writes to the same store waits for the record.
    (void)presence_heartbeat_prov(in.stop, current_client(), in.runtime_id, cwd,
                                  std::vector<runtimeapi::ProvenanceReport>{provenance},
                                  [&] { record.settle(); });
    record.settle();
    if (in.stop.value() && outcome.error) return fail_claim("cancelled");

    // Finishing and completion.
    const std::string reply = task_protocol::finalize_user_message(kind, outcome.prompt.text);
    const auto summary = tracker->last_update_summary();
    const auto version = tracker->last_update_version_id();
    tracker->close();
    std::optional<std::string> error = outcome.error;
    bool updated = false;
    if (document_was_updated(outcome.tool_names, summary)) {
      updated = version.has_value();
      if ((kind == task_protocol::TaskKind::UpdateDocument ||
           kind == task_protocol::TaskKind::CreateDocument) &&
          !version)
        error = "update_document completed without a result version_id";
    }
    const auto record = task_result_record({kind, &task, reply, summary, version, updated, plan.depth, handle,
                                            outcome.prompt.stop_reason, outcome.tool_names});
    if (in.turn_over) in.turn_over();
    if (error) {
      const std::string failure = error->find("idle") != std::string::npos
                                      ? fmt::format("agent idle timeout: no progress for {}",
                                                    worker_acp::short_duration(in.idle_limit))
                                      : *error;
      const auto right = take_complete_right(task_id, claim_token);
      if (!right) return fmt::format("cancelled: claim already completed ({})", failure);
      if (in.earlier_outcomes_out) in.earlier_outcomes_out();
      // Given up (a quit that could wait no longer, a cloud that kept refusing it): the line that says the
      // turn failed says this too, or nothing would.
      if (auto done =
              complete_claim(right, current_client(), in.runtime_id, "failed", record, failure, on_auth);
          !done)
        return fmt::format("{}; its outcome was not delivered: {}", *error, done.error().text());
      return error;
    }
    const auto right = take_complete_right(task_id, claim_token);
    if (!right) return "cancelled: claim already completed by shutdown";
    if (in.earlier_outcomes_out) in.earlier_outcomes_out();
    auto done = complete_claim(right, current_client(), in.runtime_id, "completed", record, "", on_auth);
    if (!done) return fmt::format("complete: {}", done.error().text());
    out_line(fmt::format("completed task={} status={} outcome={} agent_text_chars={}\n",
                         redact_id(done->task_id), http_util::one_line(done->status),
                         http_util::one_line(done->outcome), scalar_count(outcome.prompt.text)));
    return std::nullopt;
  } catch (const std::exception& e) {
    return fail_claim(fmt::format("task run failed: {}", e.what()));
  } catch (...) {
    return fail_claim("task run failed: unknown exception");
  }
}

}  // namespace quillory::worker
