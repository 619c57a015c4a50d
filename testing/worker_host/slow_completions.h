// Stand-in cloud behaviour for tests of how a stop completes the claims still open: every task's start
// held until released, so that its claim stays open meanwhile; and completions answered only after a
// delay (as "failed", and recorded here rather than in the task); and what the cloud's log says was
// completed.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_cloud.h"

namespace quillory::fake_cloud {

namespace detail {
struct Seen {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::size_t starts = 0;
  bool released = false;
  std::vector<std::string> entered, answered;
  template <class F>
  void note(F change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
  template <class F>
  bool wait(F ready, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, ready);
  }
};
}  // namespace detail

// Every task's start waits (at most 60 s) until released, and is then refused. Each held start keeps one
// of the cloud's request threads, so a test holds fewer starts than the cloud has threads.
class HeldStarts {
 public:
  explicit HeldStarts(FakeCloud& cloud) : HeldStarts(cloud, true) {}
  ~HeldStarts() { release_starts(); }
  HeldStarts(const HeldStarts&) = delete;
  HeldStarts& operator=(const HeldStarts&) = delete;

  // Lets every held start go on; it is then refused.
  void release_starts() {
    seen_->note([&] { seen_->released = true; });
  }
  bool wait_for_starts(std::size_t count, std::chrono::milliseconds limit) {
    return seen_->wait([&] { return seen_->starts >= count; }, limit);
  }

 protected:
  HeldStarts(FakeCloud& cloud, bool hold) : seen_(std::make_shared<detail::Seen>()) {
    if (!hold) return;
    // The route outlives this object in the cloud: it holds what it records on its own.
    cloud.route("POST", "/agent-runtime/v1/tasks/[^/]+/start", [seen = seen_](const auto&, auto& res) {
      std::unique_lock lock(seen->mutex);
      ++seen->starts;
      seen->changed.notify_all();
      seen->changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen->released; });
      res.status = 409;
      res.set_content(R"({"error":"held back"})", "application/json");
    });
  }
  std::shared_ptr<detail::Seen> seen_;
};

class SlowCompletions : public HeldStarts {
 public:
  // Without `hold_starts` the starts are left to the cloud and none is held.
  SlowCompletions(FakeCloud& cloud, std::chrono::milliseconds delay, bool hold_starts)
      : HeldStarts(cloud, hold_starts) {
    cloud.route(
        "POST", "/agent-runtime/v1/tasks/([^/]+)/complete",
        [seen = seen_, delay](const auto& req, auto& res) {
          const std::string id = req.matches[1];
          seen->note([&] { seen->entered.push_back(id); });
          std::this_thread::sleep_for(delay);
          seen->note([&] { seen->answered.push_back(id); });
          res.set_content(nlohmann::json{{"task_id", id}, {"status", "failed"}}.dump(), "application/json");
        });
  }

  // The task of the first completion to arrive, once one has.
  std::optional<std::string> wait_for_a_completion(std::chrono::milliseconds limit) {
    if (!seen_->wait([&] { return !seen_->entered.empty(); }, limit)) return std::nullopt;
    std::lock_guard lock(seen_->mutex);
    return seen_->entered.front();
  }
  // Tasks whose completion arrived, and those answered, in order.
  std::vector<std::string> entered() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->entered;
  }
  std::vector<std::string> answered() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->answered;
  }
};

// How many completions of each task the cloud took (answered 200), by task id, from its log.
inline std::map<std::string, std::size_t> accepted_completions(const FakeCloud& cloud) {
  static const std::regex COMPLETE("/agent-runtime/v1/tasks/([^/]+)/complete");
  std::map<std::string, std::size_t> out;
  std::smatch m;
  for (const auto& r : cloud.requests())
    if (r.method == "POST" && r.status == 200 && std::regex_match(r.path, m, COMPLETE)) ++out[m[1]];
  return out;
}

}  // namespace quillory::fake_cloud
