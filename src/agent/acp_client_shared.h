// What the client's threads share: the agent's standard input, the pending calls, the text and the
// callbacks, and the few helpers both the transport and the ending of the agent use. Internal to the
// client's files.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "agent/acp.h"

namespace quillory::acp {

using Clock = std::chrono::steady_clock;

inline std::string errno_text(int error) {
  return std::generic_category().message(error);
}

// A thread that cannot be started (every process slot of the user taken, often by an agent) fails what
// needed it: the program, and every other turn, goes on.
template <class F>
inline std::expected<std::thread, std::string> start_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start a thread: ") + e.what());
  }
}

struct Client::Shared {
  // Our end of the agent's standard input (non-blocking) under the stdin lock. Timed, so that a call can
  // give up waiting for it while the reader's answer to the agent waits for room in the pipe.
  std::timed_mutex stdin_mutex;
  int stdin_fd = -1;
  // Becomes readable, for good, when the client is closed: it wakes blocked writes and both threads.
  int wake_fd = -1;
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> next_id{0};

  // One reply slot: the response, or the news that nobody will ever send one. Declared in here rather than
  // in the file's unnamed namespace: a member of a class other files can name needs a type they can name.
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<RpcMsg> message;
    bool dropped = false;

    void deliver(RpcMsg msg) {
      {
        std::lock_guard lock(mutex);
        if (message || dropped) return;
        message = std::move(msg);
      }
      cv.notify_all();
    }
    void drop() {
      {
        std::lock_guard lock(mutex);
        dropped = true;
      }
      cv.notify_all();
    }
  };

  std::mutex pending_mutex;
  std::unordered_map<std::int64_t, std::shared_ptr<Slot>> pending;
  // Set once no response can arrive any more: the text later calls fail with at once.
  std::optional<std::string> ended;

  std::mutex text_mutex;
  AgentTextBuf text;

  std::mutex callback_mutex;
  std::shared_ptr<const UpdateCallback> callback;

  std::mutex policy_mutex;
  PolicyPtr policy;

  // The end of what the agent wrote on its standard error, kept for saying why it did not start; `err_ended`
  // once nothing more will come (its end, the client closed, or no pipe at all).
  std::mutex err_mutex;
  std::condition_variable err_cv;
  std::string err_tail;
  bool err_ended = false;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Writes every byte, waiting for room in the pipe; gives up when the client is closed meanwhile, and
  // with "timeout" at the deadline when there is one (the line may then be cut short: the caller closes).
  Result<void> write_all(std::string_view bytes, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(stdin_mutex, std::defer_lock);
    if (!deadline) {
      lock.lock();
    } else if (!lock.try_lock_until(*deadline)) {
      return std::unexpected(AcpError::timeout());
    }
    while (!bytes.empty()) {
      ssize_t n = ::write(stdin_fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        // Closing kills the agent, so a write it interrupts ends in a broken pipe; say what happened.
        if (closed.load()) return std::unexpected(AcpError::message("acp client closed"));
        return std::unexpected(AcpError::io(errno_text(errno)));
      }
      int wait_ms = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected(AcpError::timeout());
        wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT32_MAX));
      }
      pollfd fds[2] = {{stdin_fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR)
        return std::unexpected(AcpError::io(errno_text(errno)));
      if (fds[1].revents & POLLIN) return std::unexpected(AcpError::message("acp client closed"));
    }
    return {};
  }

  // Fails every waiting call with `why` and every later one too: nothing will answer them.
  void end(std::string_view why) {
    {
      std::lock_guard lock(pending_mutex);
      if (!ended) ended = std::string(why);
    }
    fail_pending(*this, why);
  }

  void wake() {
    std::uint64_t one = 1;
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
};

}  // namespace quillory::acp
