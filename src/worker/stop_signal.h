// A watched boolean shared between one sender and any number of receivers: the worker's stop signal and
// a run's turn-done signal. A receiver reads the current value, waits for the next change (or for the
// sender to go away), and offers a std::stop_token that is requested once true has been sent, so any
// wait that takes a stop token ends when the signal turns true.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quillory::worker {

namespace detail {
struct WatchState {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool value = false;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::stop_source on_true;
};
}  // namespace detail

class StopReceiver;

class StopSender {
 public:
  explicit StopSender(bool initial = false);
  ~StopSender();  // receivers see the sender gone; the value stays as last sent
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;

  // Stores the value and wakes every waiting receiver, also when it did not change.
  void send(bool value);
  [[nodiscard]] StopReceiver subscribe() const;

  // A hold on the signal that does not keep the sender alive, for a sender's owner that may go first
  // (a process-wide signal watcher); send_weak sends while the sender lives and reports whether it did.
  using Weak = std::weak_ptr<detail::WatchState>;
  [[nodiscard]] Weak weak() const { return state_; }
  static bool send_weak(const Weak& weak, bool value);

 private:
  std::shared_ptr<detail::WatchState> state_;
};

class StopReceiver {
 public:
  enum class Wait : std::uint8_t { changed, sender_gone, timed_out, stopped };

  // A receiver whose value is false for good (no sender ever existed).
  StopReceiver();

  [[nodiscard]] bool value() const;
  // Requested once true has been sent.
  [[nodiscard]] std::stop_token token() const;
  // Waits for a send after the last one this receiver has seen, at most `timeout` (none: no limit);
  // `also` ends the wait early (stopped). Marks what it returns as seen.
  Wait wait_change(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   std::stop_token also = {});

 private:
  friend class StopSender;
  explicit StopReceiver(std::shared_ptr<detail::WatchState> state);
  std::shared_ptr<detail::WatchState> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace quillory::worker
