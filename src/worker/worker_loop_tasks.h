// Inside the claim loop: the running tasks it owns and the reservations of their documents. A claimed
// task is either refused at once (no document, or a conflicting turn on its document) and failed in the
// cloud, or reserved and handed to a thread of its own that runs it and gives the reservation back.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/runtimeapi.h"
#include "worker/stop_signal.h"
#include "worker/worker_loop.h"
#include "worker/worker_run.h"

namespace quillory::worker {

// One line of the claim loop's log, on standard error.
void log_line(const std::string& line);

struct SharedDocuments {
  std::mutex mutex;
  DocumentInFlight documents;
  // Per document, the outcomes whose turn is over and that are still on their way, in the order the
  // turns ended.
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> outcomes;
  std::uint64_t next_outcome = 0;
  std::condition_variable outcome_sent;
};

// What a claimed task is started with: the loop's credentials and settings at the moment of the claim.
struct TaskLaunch {
  runtimeapi::Task task;
  std::string base_url;
  std::string access_token;
  std::string runtime_id;
  std::vector<std::string> agent_command;
  std::string cwd;
  std::string mcp_url;
  std::chrono::nanoseconds idle_limit{0};
  StopReceiver stop;
  std::shared_ptr<SharedCredentials> credentials;
  bool claim_registered = false;  // the loop put the claim in the table as it returned
  // Give the task's slot back once the turn is over, and wait for the document's earlier outcomes.
  std::function<void()> turn_over{};
  std::function<void()> earlier_outcomes_out{};
};

class TaskSet {
 public:
  explicit TaskSet(std::shared_ptr<SharedDocuments> documents) : documents_(std::move(documents)) {}
  ~TaskSet() { join_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Reserves the task's document and starts it, or fails it in the cloud at once; the refusal's message.
  [[nodiscard]] std::optional<std::string> dispatch(TaskLaunch launch);
  // The failures of the tasks that have ended since the last call, in the order they are found.
  [[nodiscard]] std::vector<std::optional<std::string>> reap();
  // Waits for every task, one after the other, and drops their outcomes.
  void join_all();
  [[nodiscard]] bool empty() const { return running_.empty(); }
  // Whether a task has ended that reap() has not taken yet.
  [[nodiscard]] bool any_ended() const;
  [[nodiscard]] std::size_t documents_in_flight() const;

 private:
  struct Running {
    std::thread thread;
    std::atomic<bool> done{false};
    std::optional<std::string> failure;  // written by the thread before `done`
  };
  std::shared_ptr<SharedDocuments> documents_;
  std::list<Running> running_;
};

}  // namespace quillory::worker
