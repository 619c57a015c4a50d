#include "state/async_util.h"

#include <exception>
#include <system_error>
#include <thread>

namespace quillory::async_util::detail {

std::expected<void, std::string> run_joined(const std::function<void()>& body) {
  bool panicked = false;
  std::thread thread;
  try {
    thread = std::thread([&] {
      try {
        body();
      } catch (...) {
        panicked = true;
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start a thread: ") + e.what());
  }
  thread.join();
  if (panicked) return std::unexpected(std::string(PANIC_TEXT));
  return {};
}

}  // namespace quillory::async_util::detail
