// A quit while the cloud holds the worker's claim request for longer than a quit may take, each host started
// from a shell script as a service manager starts it: the host gives the request up at the quit's bound,
// a second signal gives it up at once, and the task the cloud grants after the host has gone is never
// started.
#include <signal.h>

#include "base/time_limits.h"
#include "testing/service_stop/serve_fixture.h"

namespace quillory::service_stop {
namespace {

TEST_F(ServiceStop, AClaimHeldPastTheBoundNeverStretchesAQuit) {
  const std::string claim = "/agent-runtime/v1/tasks/claim";
  using namespace quit_limits;
  // The second signal comes this long after the first.
  constexpr auto second_after = 2s;
  struct Case {
    std::string words;
    std::string signal;
    int signals;
    std::chrono::milliseconds hold;
    std::chrono::milliseconds bound;  // from the first signal to the host's end
  };
  const std::vector<Case> cases{
      {"worker --poll 1s", "INT", 1, 20s, SEQUENCE + PROCESS_END},
      {"worker --poll 1s", "INT", 2, 40s, second_after + GOING_OFFLINE + PROCESS_END},
      {"serve --addr 127.0.0.1:0", "TERM", 1, 20s, SERVE_QUIT + PROCESS_END},
      {"serve --addr 127.0.0.1:0", "TERM", 2, 40s, second_after + GOING_OFFLINE + PROCESS_END},
  };
  for (const auto& c : cases) {
    const std::string what = c.words + ", " + std::to_string(c.signals) + " SIG" + c.signal +
                             ", claim held " + std::to_string(c.hold.count()) + " ms";
    cloud_.clear_log();
    cloud_.set_reply_delay("POST", claim, c.hold);
    const auto task_id =
        cloud_.enqueue_task("doc-1", "hello", {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}});
    env_.set("SERVE_WORDS", c.words);
    const bool serve = c.words.starts_with("serve");
    auto service = serve ? start(STANDALONE) : spawn(STANDALONE);
    ASSERT_TRUE(service) << what;
    if (serve) {
      ASSERT_TRUE(start_worker(*service)) << what;
    }
    ASSERT_TRUE(cloud_.wait_for_arrivals("POST", claim, 1, 60s)) << what << slurp(root_ / "err");
    std::this_thread::sleep_for(300ms);

    const auto first = std::chrono::steady_clock::now();
    signal_through_script(*service, c.signal);
    if (c.signals == 2) {
      // Signals of one kind do not queue: the second goes once the first has been taken.
      ASSERT_TRUE(eventually([&] {
        return slurp(root_ / "err").find("worker: stopping") != std::string::npos;
      })) << what;
      std::this_thread::sleep_until(first + second_after);
      ASSERT_EQ(::kill(service->pid, c.signal == "INT" ? SIGINT : SIGTERM), 0) << what;
    }
    const auto [status, took] = end_report(*service);
    EXPECT_EQ(status, 0) << what << slurp(root_ / "err");
    EXPECT_LT(took, c.bound) << what << slurp(root_ / "err");
    EXPECT_TRUE(went_offline()) << what;

    // The cloud grants the task to a host that has ended: nobody starts it, nobody answers for it twice.
    ASSERT_TRUE(cloud_.wait_for_requests("POST", claim, 1, c.hold + 30s)) << what;
    EXPECT_TRUE(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/start").empty()) << what;
    EXPECT_LE(completions(task_id), 1u) << what;
    EXPECT_NE(cloud_.task(task_id)->status, "running") << what;
    EXPECT_NE(cloud_.task(task_id)->status, "completed") << what;
    cloud_.set_reply_delay("POST", claim, 0ms);
  }
}

}  // namespace
}  // namespace quillory::service_stop
