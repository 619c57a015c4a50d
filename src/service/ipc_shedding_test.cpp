// The order in which connections are shed.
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

// Lists connections, oldest first, each in its stage; `aged` ones are past the grace.
class Shedding : public ::testing::Test {
 protected:
  Listed& add(const std::string& name, Stage stage) {
    entries_.push_back(std::make_unique<Listed>(name));
    entries_.back()->set_stage(stage);
    registry_.add(*entries_.back());
    return *entries_.back();
  }
  // The names in the order the registry sheds them, until it finds none.
  std::vector<std::string> order() {
    std::vector<std::string> names;
    while (registry_.shed_one()) {
      for (auto& e : entries_)
        if (e->sheds == 1 && std::find(names.begin(), names.end(), e->name) == names.end())
          names.push_back(e->name);
    }
    return names;
  }
  void TearDown() override {
    for (auto& e : entries_) registry_.remove(*e);
  }

  Registry registry_{50ms};
  std::vector<std::unique_ptr<Listed>> entries_;
};

TEST_F(Shedding, RefusedThenLongestIdleThenNewestSilentPastTheGraceAndNeverARequest) {
  add("silent old", Stage::Fresh);
  add("idle long", Stage::Idle);
  add("busy", Stage::Busy);
  add("silent newer", Stage::Fresh);
  std::this_thread::sleep_for(60ms);  // all of the above are past the grace
  add("idle short", Stage::Idle);
  add("refused", Stage::Closing);
  add("silent young", Stage::Fresh);
  add("silent youngest", Stage::Fresh);
  EXPECT_EQ(order(), (std::vector<std::string>{"refused", "idle long", "idle short", "silent newer",
                                               "silent old", "silent young", "silent youngest"}));
  EXPECT_EQ(registry_.count(), 8u);
  EXPECT_EQ(registry_.kept(), 1u);  // the busy one
}

TEST_F(Shedding, OneSparedMayBeChosenAgainAndOneRemovedIsNoLongerCounted) {
  Listed& first = add("first", Stage::Fresh);
  Listed& second = add("second", Stage::Fresh);
  ASSERT_TRUE(registry_.shed_one());
  EXPECT_EQ(first.sheds, 1);  // all young: the oldest
  registry_.spare(first);
  EXPECT_EQ(registry_.kept(), 2u);
  registry_.remove(second);
  registry_.remove(second);
  EXPECT_EQ(registry_.count(), 1u);
  ASSERT_TRUE(registry_.shed_one());
  EXPECT_EQ(first.sheds, 2);
  registry_.stop_all();
  EXPECT_EQ(first.stops, 1);
  EXPECT_EQ(second.stops, 0);
}

}  // namespace
}  // namespace quillory::ipc::shedding
