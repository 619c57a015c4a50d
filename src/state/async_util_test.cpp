#include "state/async_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillory::async_util {
namespace {

TEST(BlockOnNewThread, HandsBackTheJobsValueOrErrorText) {
  auto value = block_on_new_thread([]() -> std::expected<int, std::string> { return 42; });
  EXPECT_EQ(value, 42);

  auto failed = block_on_new_thread(
      []() -> std::expected<int, std::string> { return std::unexpected("register this machine first"); });
  EXPECT_EQ(failed, std::unexpected(std::string("register this machine first")));

  auto nothing = block_on_new_thread([]() -> std::expected<void, std::string> { return {}; });
  EXPECT_TRUE(nothing);

  // The job is moved, with what it owns, to the thread and its value moved back.
  auto owned = std::make_unique<int>(7);
  auto moved =
      block_on_new_thread([owned = std::move(owned)]() -> std::expected<std::unique_ptr<int>, std::string> {
        return std::make_unique<int>(*owned + 1);
      });
  ASSERT_TRUE(moved);
  EXPECT_EQ(**moved, 8);
}

TEST(BlockOnNewThread, AJobThatThrowsBecomesTheOneErrorText) {
  auto thrown = block_on_new_thread(
      []() -> std::expected<int, std::string> { throw std::runtime_error("index out of bounds"); });
  EXPECT_EQ(thrown, std::unexpected(std::string("worker thread panicked")));

  auto odd = block_on_new_thread([]() -> std::expected<void, std::string> { throw 5; });
  EXPECT_EQ(odd, std::unexpected(std::string("worker thread panicked")));

  // The caller carries on normally afterwards.
  EXPECT_EQ(block_on_new_thread([]() -> std::expected<int, std::string> { return 1; }), 1);
}

TEST(BlockOnNewThread, EachCallRunsOnItsOwnThreadFromAnyThread) {
  const auto caller = std::this_thread::get_id();
  auto id = block_on_new_thread(
      []() -> std::expected<std::thread::id, std::string> { return std::this_thread::get_id(); });
  ASSERT_TRUE(id);
  EXPECT_NE(*id, caller);

  // Callers that are themselves such threads, several at once.
  std::vector<std::expected<std::string, std::string>> results(6);
  {
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < results.size(); ++i) {
      callers.emplace_back([&results, i] {
        results[i] = block_on_new_thread([i]() -> std::expected<std::string, std::string> {
          auto inner = block_on_new_thread([i]() -> std::expected<std::string, std::string> {
            if (i % 2) return std::unexpected("odd " + std::to_string(i));
            return "even " + std::to_string(i);
          });
          return inner;
        });
      });
    }
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i % 2)
      EXPECT_EQ(results[i], std::unexpected("odd " + std::to_string(i)));
    else
      EXPECT_EQ(results[i], "even " + std::to_string(i));
  }
}

}  // namespace
}  // namespace quillory::async_util
