// The order in which connections are shed, and the count of their descriptors.
#include "service/ipc_shedding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillory::ipc::shedding {
namespace {

using namespace std::chrono_literals;

struct Listed final : Entry {
  explicit Listed(std::string n) : name(std::move(n)) {}
  void shed() override { ++sheds; }
  void stop() override { ++stops; }
  std::string name;
  int sheds = 0;
  int stops = 0;
};

// Lists connections over two I/O threads, oldest first, each in its state.
class Shedding : public ::testing::Test {
 protected:
  Listed& add(const std::string& name, State state) {
    entries_.push_back(std::make_unique<Listed>(name));
    registry_.add(*entries_.back(), entries_.size());
    registry_.set_state(*entries_.back(), state);
    return *entries_.back();
  }
  // The names in the order the registry asks them to go, until it finds none.
  std::vector<std::string> order() {
    std::vector<std::string> names;
    while (registry_.shed_one().asked) {
      for (auto& e : entries_)
        if (e->sheds == 1 && std::find(seen_.begin(), seen_.end(), e->name) == seen_.end()) {
          names.push_back(e->name);
          seen_.push_back(e->name);
        }
    }
    return names;
  }
  void TearDown() override {
    for (auto& e : entries_) registry_.closed(*e);
  }

  std::vector<std::string> seen_;
  int rooms_ = 0;
  Registry registry_{2, 50ms, 50ms, [this] { ++rooms_; }};
  std::vector<std::unique_ptr<Listed>> entries_;
};

TEST_F(Shedding, StalledRepliesThenAnsweredThenIdleThenSilentThenTrustedAndNeverARequest) {
  add("silent old", State::Waiting);
  add("idle long", State::Idle);
  add("reading", State::Reading);
  registry_.trust(add("trusted idle", State::Idle));
  add("silent newer", State::Waiting);
  add("working", State::Working);
  add("stalled", State::Writing);
  registry_.trust(add("trusted stalled", State::Writing));
  std::this_thread::sleep_for(60ms);  // all of the above are past the grace
  add("idle short", State::Idle);
  add("answered", State::Closing);
  add("writing", State::Writing);
  add("silent young", State::Waiting);
  const std::vector<std::string> first{"stalled",    "answered",   "idle long",
                                       "idle short", "silent old", "silent newer"};
  EXPECT_EQ(order(), first);
  // The young ones wait out their grace rather than go at once: a reply may yet go out, a head come. A
  // trusted one goes only after them.
  const auto choice = registry_.shed_one();
  EXPECT_FALSE(choice.asked);
  ASSERT_TRUE(choice.retry_at);
  std::this_thread::sleep_until(*choice.retry_at + 60ms);
  EXPECT_EQ(order(), (std::vector<std::string>{"writing", "silent young", "trusted idle"}));
  EXPECT_EQ(registry_.count(), 12u);
  EXPECT_EQ(registry_.asked(), 9u);
}

// One asked to go whose request arrives stays, and may be asked again later; one is counted until its
// descriptor is closed, and each close makes room.
TEST_F(Shedding, ARequestThatArrivesSparesItAndOnlyACloseUncounts) {
  Listed& first = add("first", State::Waiting);
  Listed& second = add("second", State::Waiting);
  std::this_thread::sleep_for(60ms);
  ASSERT_TRUE(registry_.shed_one().asked);
  EXPECT_EQ(first.sheds, 1);
  EXPECT_EQ(registry_.count(), 2u);            // asked, not yet closed
  registry_.set_state(first, State::Waiting);  // a head begun is no request
  EXPECT_EQ(registry_.asked(), 1u);
  registry_.set_state(first, State::Reading);
  EXPECT_EQ(registry_.asked(), 0u);
  EXPECT_EQ(rooms_, 1);
  registry_.set_state(first, State::Idle);
  ASSERT_TRUE(registry_.shed_one().asked);
  EXPECT_EQ(first.sheds, 2);  // idle goes before silent
  registry_.closed(second);
  registry_.closed(second);
  EXPECT_EQ(registry_.count(), 1u);
  EXPECT_EQ(rooms_, 2);
  registry_.stop_all();
  EXPECT_EQ(first.stops, 1);
  EXPECT_EQ(second.stops, 0);
}

}  // namespace
}  // namespace quillory::ipc::shedding
