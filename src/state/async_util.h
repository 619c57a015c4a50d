// Runs one blocking job to completion on a fresh thread and hands its result back to the caller, which
// waits for it. Synchronous entry points (the local service's handlers, the window's commands, the tray)
// use it for cloud calls and downloads so that the job never runs on, or shares anything with, whatever
// thread the caller happens to be: each call gets a thread of its own, and a job that throws cannot take
// the caller down with it.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillory::async_util {

// What a caller gets when its job ended by an exception; the exception's own message is not kept.
inline constexpr std::string_view PANIC_TEXT = "worker thread panicked";

namespace detail {

template <class T>
struct is_text_result : std::false_type {};
template <class T>
struct is_text_result<std::expected<T, std::string>> : std::true_type {};

// Runs `body` on a new thread and joins it. PANIC_TEXT when an exception escaped `body`; "cannot start a
// thread: {}" when the system refused the thread.
[[nodiscard]] std::expected<void, std::string> run_joined(const std::function<void()>& body);

}  // namespace detail

// `job` is moved to the new thread and called there once; it returns std::expected<T, std::string>. The
// caller is blocked until it has finished; there is no time limit of the bridge's own, so a job that
// waits must bring its own deadline.
template <class Job>
[[nodiscard]] std::invoke_result_t<Job&&> block_on_new_thread(Job job) {
  using Result = std::invoke_result_t<Job&&>;
  static_assert(detail::is_text_result<Result>::value, "the job must return std::expected<T, std::string>");
  std::optional<Result> result;
  auto ran = detail::run_joined([&] { result.emplace(std::invoke(std::move(job))); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::move(*result);
}

}  // namespace quillory::async_util
