// A stand-in cloud that is slow to take failures, for tests of how a stop fails the claims still open:
// every completion is answered only after a delay (as "failed", and recorded here rather than in the
// task), and, when asked, every task's start is held until released, so its claim stays open meanwhile.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_cloud.h"

namespace quillory::fake_cloud {

class SlowCompletions {
 public:
  SlowCompletions(FakeCloud& cloud, std::chrono::milliseconds delay, bool hold_starts)
      : seen_(std::make_shared<Seen>()) {
    // The routes outlive this object in the cloud: they hold what they record on their own.
    cloud.route(
        "POST", "/agent-runtime/v1/tasks/([^/]+)/complete",
        [seen = seen_, delay](const auto& req, auto& res) {
          const std::string id = req.matches[1];
          seen->note([&] { seen->entered.push_back(id); });
          std::this_thread::sleep_for(delay);
          seen->note([&] { seen->answered.push_back(id); });
          res.set_content(nlohmann::json{{"task_id", id}, {"status", "failed"}}.dump(), "application/json");
        });
    if (!hold_starts) return;
    cloud.route("POST", "/agent-runtime/v1/tasks/[^/]+/start", [seen = seen_](const auto&, auto& res) {
      std::unique_lock lock(seen->mutex);
      ++seen->starts;
      seen->changed.notify_all();
      seen->changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen->released; });
      res.status = 409;
      res.set_content(R"({"error":"held back"})", "application/json");
    });
  }
  ~SlowCompletions() { release_starts(); }
  SlowCompletions(const SlowCompletions&) = delete;
  SlowCompletions& operator=(const SlowCompletions&) = delete;

  // Lets every held start go on; it is then refused.
  void release_starts() {
    seen_->note([&] { seen_->released = true; });
  }
  bool wait_for_starts(std::size_t count, std::chrono::milliseconds limit) {
    return wait([&] { return seen_->starts >= count; }, limit);
  }
  // The task of the first completion to arrive, once one has.
  std::optional<std::string> wait_for_a_completion(std::chrono::milliseconds limit) {
    if (!wait([&] { return !seen_->entered.empty(); }, limit)) return std::nullopt;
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

 private:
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
  };
  template <class F>
  bool wait(F ready, std::chrono::milliseconds limit) {
    std::unique_lock lock(seen_->mutex);
    return seen_->changed.wait_for(lock, limit, ready);
  }
  std::shared_ptr<Seen> seen_;
};

}  // namespace quillory::fake_cloud
