// Document reservations, and what the claim loop does with each claimed task: refuse it at once or run
// it on a thread of its own.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/text.h"
#include "worker/task_protocol.h"
#include "worker/worker_loop_tasks.h"
#include "worker/worker_resolve.h"

namespace quillory::worker {

bool DocumentInFlight::try_acquire(std::string_view document_id, bool exclusive) {
  if (exclusive_.contains(document_id)) return false;
  if (exclusive) {
    if (const auto it = shared_.find(document_id); it != shared_.end() && it->second > 0) return false;
    exclusive_.emplace(document_id);
    return true;
  }
  auto it = shared_.find(document_id);
  if (it == shared_.end()) it = shared_.emplace(std::string(document_id), 0).first;
  ++it->second;
  return true;
}

void DocumentInFlight::turn_over() {
  ++turns_over_;
}

void DocumentInFlight::release(std::string_view document_id, bool exclusive, bool turn_was_over) {
  if (turn_was_over && turns_over_ > 0) --turns_over_;
  if (exclusive) {
    if (const auto it = exclusive_.find(document_id); it != exclusive_.end()) exclusive_.erase(it);
    return;
  }
  const auto it = shared_.find(document_id);
  if (it == shared_.end()) return;
  if (it->second <= 1)
    shared_.erase(it);
  else
    --it->second;
}

std::size_t DocumentInFlight::len() const {
  std::size_t n = exclusive_.size();
  for (const auto& [document, count] : shared_) n += count;
  return n - std::min(n, turns_over_);
}

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

namespace {

// Holds a task's reservation of its document until the task's thread leaves, however it leaves: its
// outcome has then reached the cloud or been given up. Once the turn is over the task's slot is given back,
// and its outcome takes its place behind the outcomes of earlier turns on the same document still on their
// way (readers' turns may overlap), so that the cloud records them in the order the turns ran.
class Reservation {
 public:
  Reservation(std::shared_ptr<SharedDocuments> documents, std::string document_id, bool exclusive)
      : documents_(std::move(documents)), document_id_(std::move(document_id)), exclusive_(exclusive) {}
  ~Reservation() { release(); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  void turn_over() {
    std::lock_guard lock(documents_->mutex);
    if (released_ || outcome_) return;
    documents_->documents.turn_over();
    outcome_ = documents_->next_outcome++;
    documents_->outcomes[document_id_].push_back(*outcome_);
  }
  // Until the outcomes of the earlier turns on the document have reached the cloud or been given up. Each
  // of those is on its way on a thread of this process, within its own bounds.
  void wait_for_earlier_outcomes() {
    std::unique_lock lock(documents_->mutex);
    if (!outcome_) return;
    documents_->outcome_sent.wait(lock,
                                  [&] { return documents_->outcomes[document_id_].front() == *outcome_; });
  }
  void release() {
    {
      std::lock_guard lock(documents_->mutex);
      if (released_) return;
      released_ = true;
      documents_->documents.release(document_id_, exclusive_, outcome_.has_value());
      if (outcome_) {
        auto& queue = documents_->outcomes[document_id_];
        std::erase(queue, *outcome_);
        if (queue.empty()) documents_->outcomes.erase(document_id_);
      }
    }
    documents_->outcome_sent.notify_all();
  }

 private:
  std::shared_ptr<SharedDocuments> documents_;
  std::string document_id_;
  bool exclusive_;
  bool released_ = false;
  std::optional<std::uint64_t> outcome_;
};

// A claim this runtime will not run: answered as failed, so the cloud does not wait for it. Without a
// claim token there is nothing the cloud would accept.
void fail_at_once(const TaskLaunch& launch, const std::string& message) {
  const runtimeapi::Task& task = launch.task;
  if (!task.claim_token || task.claim_token->empty()) return;
  const auto client = runtimeapi::Client::make(launch.base_url, launch.access_token);
  if (!launch.claim_registered)
    register_active_claim(client, launch.runtime_id, task.task_id, *task.claim_token, task.document_id);
  auto reload = [&](std::string_view refused) -> std::optional<runtimeapi::Client> {
    if (!launch.credentials) return std::nullopt;
    return reload_shared(*launch.credentials, refused);
  };
  fail_claimed_task(client, task.task_id, launch.runtime_id, *task.claim_token, task.document_id, message,
                    reload);
}

std::optional<std::string> run_task(TaskLaunch launch) {
  const std::string task_id = launch.task.task_id;
  auto client = runtimeapi::Client::make(launch.base_url, launch.access_token);
  auto error = run_one(RunInputs{std::move(launch.task), std::move(client), std::move(launch.runtime_id),
                                 std::move(launch.agent_command), std::move(launch.cwd),
                                 std::move(launch.mcp_url), launch.idle_limit, std::move(launch.stop),
                                 std::move(launch.credentials), launch.claim_registered,
                                 std::move(launch.turn_over), std::move(launch.earlier_outcomes_out)});
  if (error) log_line(fmt::format("task {} failed: {}", redact_id(task_id), redact_log_text(*error)));
  return error;
}

}  // namespace

std::optional<std::string> TaskSet::dispatch(TaskLaunch launch) {
  const runtimeapi::Task& task = launch.task;
  const std::string document{text::trim(task.document_id)};
  if (document.empty()) {
    log_line(fmt::format("task {} has no document_id; skipping", redact_id(task.task_id)));
    const std::string message = "task has no document_id";
    fail_at_once(launch, message);
    return message;
  }
  const auto kind = task_protocol::classify_task(task);
  const bool exclusive =
      kind == task_protocol::TaskKind::UpdateDocument || kind == task_protocol::TaskKind::CreateDocument;
  bool reserved = false;
  {
    std::lock_guard lock(documents_->mutex);
    reserved = documents_->documents.try_acquire(document, exclusive);
  }
  if (!reserved) {
    const std::string message =
        fmt::format("document {} already has a conflicting agent turn in flight on this runtime", document);
    log_line(
        fmt::format("task {}: document {} already has a conflicting agent turn in flight on this runtime",
                    redact_id(task.task_id), redact_id(document)));
    fail_at_once(launch, message);
    return message;
  }

  auto& slot = running_.emplace_back();
  // Kept out of the thread's hands in case the thread cannot be started.
  TaskLaunch unstarted;
  unstarted.task = task;
  unstarted.base_url = launch.base_url;
  unstarted.access_token = launch.access_token;
  unstarted.runtime_id = launch.runtime_id;
  unstarted.credentials = launch.credentials;
  unstarted.claim_registered = launch.claim_registered;
  try {
    slot.thread = std::thread(
        [documents = documents_, launch = std::move(launch), document, exclusive, &slot]() mutable {
          std::optional<std::string> failure;
          {
            Reservation reservation(documents, document, exclusive);
            launch.turn_over = [&reservation] { reservation.turn_over(); };
            launch.earlier_outcomes_out = [&reservation] { reservation.wait_for_earlier_outcomes(); };
            try {
              failure = run_task(std::move(launch));
            } catch (const std::exception& e) {
              failure = fmt::format("task panicked: {}", e.what());
            } catch (...) {
              failure = "task panicked";
            }
          }
          slot.failure = std::move(failure);
          slot.done.store(true, std::memory_order_release);
        });
  } catch (const std::system_error& e) {
    running_.pop_back();
    {
      std::lock_guard lock(documents_->mutex);
      documents_->documents.release(document, exclusive);
    }
    const std::string message = fmt::format("cannot start task: {}", e.what());
    log_line(fmt::format("task {} failed: {}", redact_id(unstarted.task.task_id), message));
    fail_at_once(unstarted, message);
    return message;
  }
  // After the start: a changed flag is a durable rewrite of the state file (two fsyncs), which the run
  // need not wait for.
  touch_local_heartbeat(true);
  return std::nullopt;
}

std::vector<std::optional<std::string>> TaskSet::reap() {
  std::vector<std::optional<std::string>> failures;
  for (auto it = running_.begin(); it != running_.end();) {
    if (!it->done.load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    it->thread.join();
    failures.push_back(std::move(it->failure));
    it = running_.erase(it);
  }
  return failures;
}

bool TaskSet::any_ended() const {
  return std::any_of(running_.begin(), running_.end(),
                     [](const Running& r) { return r.done.load(std::memory_order_acquire); });
}

void TaskSet::join_all() {
  for (auto& running : running_)
    if (running.thread.joinable()) running.thread.join();
  running_.clear();
}

std::size_t TaskSet::documents_in_flight() const {
  std::lock_guard lock(documents_->mutex);
  return documents_->documents.len();
}

}  // namespace quillory::worker
