// The handler that turns SIGTERM, SIGINT and SIGHUP into the worker's stop signal, and a second signal
// into failing the open claims at once.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/run_clock.h"
#include "base/time_limits.h"
#include "state/config.h"
#include "state/secret.h"
#include "worker/worker_loop.h"
#include "worker/worker_resolve.h"
#include "worker/worker_run.h"

namespace quillory::worker {

using namespace std::chrono_literals;

namespace {

struct SignalTarget {
  std::mutex mutex;
  StopSender::Weak sender;
  int received = 0;  // since this sender was installed
};
// Never destroyed: the watcher thread outlives main and must not see it torn down at exit.
SignalTarget& SIGNAL_TARGET = *new SignalTarget;

// The going-offline heartbeat with the state's own credentials, given its share of the quit.
void go_offline_from_state() {
  auto state = config::load();
  if (!state || state->runtime_id.empty() || state->access_token.empty()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  try {
    std::thread([done, base = state->base_url, token = state->access_token, id = state->runtime_id] {
      (void)runtimeapi::Client::make(base, token).go_offline(id);
      done->set_value();
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "worker: going offline skipped: cannot start a thread: %s\n", e.what());
    return;
  }
  (void)run_clock::ready_by(finished, run_clock::Deadline(quit_limits::GOING_OFFLINE));
}

void on_signal(int signal_number) {
  // A quit begins: what it reads (the drain's going offline among it) never waits on the keyring's
  // dialog, which nobody may answer.
  secret::never_ask_again();
  StopSender::Weak sender;
  int received = 0;
  {
    std::lock_guard lock(SIGNAL_TARGET.mutex);
    sender = SIGNAL_TARGET.sender;
    received = ++SIGNAL_TARGET.received;
  }
  if (received == 1) {
    std::fputs("worker: stopping; open tasks are finished or cancelled first (signal again to cancel now)\n",
               stderr);
    (void)StopSender::send_weak(sender, true);
    // The quit's clock starts here: a claim loop held by its claim request cannot keep time itself, nor a
    // run held by an outcome waiting for the sign-in.
    const run_clock::Deadline deadline(quit_limits::OUTCOMES);
    give_up_claim_requests_at(deadline);
    give_up_completions_at(deadline);
  } else if (received == 2) {
    (void)StopSender::send_weak(sender, true);
    hurry_completions(true);
    // Cloud calls take seconds; the watcher stays free for a third signal meanwhile.
    auto drain = [] {
      fail_open_claims_and_wait();
      go_offline_from_state();
    };
    try {
      std::thread(drain).detach();
    } catch (const std::system_error&) {
      // No thread to spare (every process slot taken): the watcher does it, and takes the next signal
      // after.
      drain();
    }
  } else {
    // The user insists: end the process the way the signal would have without us.
    process::end_as_signal(signal_number);
  }
}

}  // namespace

void stop_on_signals(const StopSender& sender) {
  {
    std::lock_guard lock(SIGNAL_TARGET.mutex);
    SIGNAL_TARGET.sender = sender.weak();
    SIGNAL_TARGET.received = 0;
  }
  hurry_completions(false);
  process::take_stop_signals();
  process::on_stop_signal(on_signal);
}

}  // namespace quillory::worker
