/*
 * Decodes small JSON records, writes them back and compares exact text, then checks the exact
 * message and position for records that must be refused.
 */
#include "state/updater_pending.h"

#include <gtest/gtest.h>

namespace quillory::updater {
namespace {

TEST(PendingUpdate, WrittenBackWithAllTextKeysInOrderAndUtcTime) {
  // The unknown key `x` must vanish, and the absent texts come back as empty strings.
  auto bare = json::decode<PendingUpdate>(R"({"version":"1.2.3","x":1})");
  ASSERT_TRUE(bare) << bare.error().text;
  EXPECT_EQ(
      json::to_pretty(to_json(*bare)),
      "{\n  \"version\": \"1.2.3\",\n  \"notes_url\": \"\",\n  \"url\": \"\",\n  \"sha256\": \"\"\n}\n");

  auto timed = json::decode<PendingUpdate>(
      R"({"checked_at":"2024-05-01T12:00:00+02:00","sha256":"ab","url":"u","version":"2.0.0","notes_url":"n"})");
  ASSERT_TRUE(timed) << timed.error().text;
  // Parsing into a plain `json` sorts the keys, so this checks values only: 12:00 at +02:00
  // becomes 10:00Z. The next check covers the order.
  EXPECT_EQ(
      json::to_wire(nlohmann::json::parse(to_json(*timed).dump())),
      R"({"checked_at":"2024-05-01T10:00:00Z","notes_url":"n","sha256":"ab","url":"u","version":"2.0.0"})");
  EXPECT_EQ(to_json(*timed).begin().key(), "version");

  auto null_time = json::decode<PendingUpdate>(R"({"version":"1","checked_at":null})");
  ASSERT_TRUE(null_time);
  EXPECT_FALSE(null_time->checked_at);
}

TEST(PendingUpdate, UnreadableRecords) {
  struct Case {
    std::string_view text, want;
  };
  // Columns count from 1 and mark where reading stopped: 11 is the closing brace of the first
  // record, 24 the end of the repeated key.
  for (auto [text, want] : {
           Case{R"({"url":"u"})", "missing field `version` at line 1 column 11"},
           Case{R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
           Case{R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
           Case{R"({"version":"1","checked_at":"soon"})",
                "invalid value: string \"soon\", expected an RFC 3339 formatted date and time string at line "
                "1 "
                "column 34"},
       }) {
    auto got = json::decode<PendingUpdate>(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text, want);
  }
}

}  // namespace
}  // namespace quillory::updater
