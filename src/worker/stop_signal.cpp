/*
 * Sender and receivers meet in one shared WatchState: a send raises its version under the mutex
 * and wakes the waiters, and a receiver compares that version with the last one it saw. Several
 * sends between two waits therefore count as one change. The stop source cannot be reset, so a
 * token stays requested even after false is sent later.
 */
#include "worker/stop_signal.h"

namespace quillory::worker {

StopSender::StopSender(bool initial) : state_(std::make_shared<detail::WatchState>()) {
  state_->value = initial;
  if (initial) state_->on_true.request_stop();
}

StopSender::~StopSender() {
  if (!state_) return;  // moved from
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
}

void StopSender::send(bool value) {
  (void)send_weak(state_, value);
}

bool StopSender::send_weak(const Weak& weak, bool value) {
  const auto state = weak.lock();
  if (!state) return false;
  {
    std::lock_guard lock(state->mutex);
    if (state->sender_gone) return false;
    state->value = value;
    ++state->version;
  }
  if (value) state->on_true.request_stop();
  state->changed.notify_all();
  return true;
}

StopReceiver StopSender::subscribe() const {
  return StopReceiver(state_);
}

StopReceiver::StopReceiver() : state_(std::make_shared<detail::WatchState>()) {
  // Marked as gone from the start, so a wait without a limit returns at once instead of blocking
  // forever.
  state_->sender_gone = true;
}

StopReceiver::StopReceiver(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  seen_ = state_->version;
}

bool StopReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

std::stop_token StopReceiver::token() const {
  return state_->on_true.get_token();
}

StopReceiver::Wait StopReceiver::wait_change(std::optional<std::chrono::milliseconds> timeout,
                                             std::stop_token also) {
  std::unique_lock lock(state_->mutex);
  auto ready = [&] { return state_->version != seen_ || state_->sender_gone; };
  bool done = timeout ? state_->changed.wait_for(lock, also, *timeout, ready)
                      : state_->changed.wait(lock, also, ready);
  // Checked before sender_gone: a value sent just before the sender went is still reported as
  // changed, and the next wait reports the sender gone.
  if (state_->version != seen_) {
    seen_ = state_->version;
    return Wait::changed;
  }
  if (state_->sender_gone) return Wait::sender_gone;
  (void)done;
  return also.stop_requested() ? Wait::stopped : Wait::timed_out;
}

}  // namespace quillory::worker
