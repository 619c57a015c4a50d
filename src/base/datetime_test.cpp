#include "base/datetime.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quillory::datetime {
namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

// Parsed and written back with the defaults (Auto, Z): the UTC form of the same instant.
TEST(Rfc3339, ParsesToUtc) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : {
           Case{"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
           Case{"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
           Case{"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
           Case{"2024-05-01 10:00:00Z", "2024-05-01T10:00:00Z"},
           Case{"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
           Case{"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
           // Offsets that move the instant across a day, a month and a year.
           Case{"2023-12-31T23:30:00-01:00", "2024-01-01T00:30:00Z"},
           Case{"2024-01-01T00:15:00+00:30", "2023-12-31T23:45:00Z"},
           Case{"2024-03-31T20:00:00-09:45", "2024-04-01T05:45:00Z"},
           Case{"2024-05-01T05:00:00+23:59", "2024-04-30T05:01:00Z"},
           // Leap years, including the century rules, with an offset landing on the 29th.
           Case{"2024-02-28T23:00:00-02:00", "2024-02-29T01:00:00Z"},
           Case{"2023-02-28T23:00:00-02:00", "2023-03-01T01:00:00Z"},
           Case{"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
           // Before the epoch, where the day and second must be floored, not truncated.
           Case{"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
           Case{"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
           Case{"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
           Case{"1900-01-01T00:00:00Z", "1900-01-01T00:00:00Z"},
           // The ends of what Time holds.
           Case{"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
           Case{"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
       }) {
    SCOPED_TRACE(in);
    auto t = parse_rfc3339(in);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(format_rfc3339(*t), want);
  }
}

TEST(Rfc3339, KeepsFractionsUpToNanosecondsAndTruncatesBeyond) {
  const auto base = sys_days{2024y / May / 1} + 10h;
  struct Case {
    std::string_view frac;
    long long nanos;
  };
  for (auto [frac, nanos] : {
           Case{"1", 100'000'000},
           Case{"12", 120'000'000},
           Case{"123", 123'000'000},
           Case{"1234", 123'400'000},
           Case{"12345", 123'450'000},
           Case{"123456", 123'456'000},
           Case{"1234567", 123'456'700},
           Case{"12345678", 123'456'780},
           Case{"123456789", 123'456'789},
           Case{"1234567891", 123'456'789},
           Case{"12345678912", 123'456'789},
           Case{"999999999999", 999'999'999},  // truncated, not rounded into the next second
           Case{"000000000001", 0},
           Case{"0", 0},
       }) {
    std::string text = "2024-05-01T10:00:00." + std::string(frac) + "Z";
    SCOPED_TRACE(text);
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, base + nanoseconds{nanos});
  }
}

TEST(Rfc3339, RefusesEverythingElse) {
  for (auto in : {
           ""sv,
           "2024-05-01"sv,
           "2024-05-01T12:00:00"sv,  // no offset
           "12:00:00Z"sv,
           "2024-05-01T12:00Z"sv,
           "2024-05-01T12:00:00Z "sv,
           " 2024-05-01T12:00:00Z"sv,
           "2024-05-01T12:00:00Zjunk"sv,
           "2024-05-01T12:00:00Z\0"sv,
           "2024-05-01T12:00:00UTC"sv,
           "2024-05-01T12:00:00.Z"sv,
           "2024-05-01T12:00:00,5Z"sv,
           "2024-05-01T12:00:00.5.5Z"sv,
           "2024-05-01X12:00:00Z"sv,
           "2024-05-01TT12:00:00Z"sv,
           "2024-5-01T12:00:00Z"sv,
           "24-05-01T12:00:00Z"sv,
           "+2024-05-01T12:00:00Z"sv,
           "-2024-05-01T12:00:00Z"sv,
           "2024/05/01T12:00:00Z"sv,
           "2024-05-01T12-00-00Z"sv,
           "2024-05-01T1a:00:00Z"sv,
           "2024-05-01T12:00:00+0200"sv,
           "2024-05-01T12:00:00+02"sv,
           "2024-05-01T12:00:00+2:00"sv,
           "2024-05-01T12:00:00 +02:00"sv,
           "2024-05-01T12:00:00+24:00"sv,
           "2024-05-01T12:00:00+02:60"sv,
           "2024-00-01T12:00:00Z"sv,
           "2024-13-01T12:00:00Z"sv,
           "2024-05-00T12:00:00Z"sv,
           "2024-05-32T12:00:00Z"sv,
           "2024-04-31T12:00:00Z"sv,
           "2023-02-29T12:00:00Z"sv,
           "1900-02-29T12:00:00Z"sv,
           "2100-02-29T12:00:00Z"sv,
           "2024-05-01T24:00:00Z"sv,
           "2024-05-01T12:60:00Z"sv,
           "2024-05-01T12:00:60Z"sv,  // leap second: Time cannot hold it
           "2024-05-01T12:00:99Z"sv,
           // Outside what Time holds.
           "2262-04-11T23:47:16.854775808Z"sv,
           "1677-09-21T00:12:43.145224191Z"sv,
           "0001-01-01T00:00:00Z"sv,
           "9999-12-31T23:59:59Z"sv,
       }) {
    EXPECT_FALSE(parse_rfc3339(in).has_value()) << in;
  }
}

TEST(Rfc3339, WritesTheRequestedFractionAndOffset) {
  const auto second = sys_days{2024y / May / 1} + 10h;
  struct Case {
    nanoseconds sub;
    Fraction fraction;
    Offset offset;
    std::string_view want;
  };
  for (auto [sub, fraction, offset, want] : {
           Case{0ns, Fraction::Auto, Offset::Z, "2024-05-01T10:00:00Z"},
           Case{1ms, Fraction::Auto, Offset::Z, "2024-05-01T10:00:00.001Z"},
           Case{500ms, Fraction::Auto, Offset::Z, "2024-05-01T10:00:00.500Z"},
           Case{1us, Fraction::Auto, Offset::Z, "2024-05-01T10:00:00.000001Z"},
           Case{123'456us, Fraction::Auto, Offset::Z, "2024-05-01T10:00:00.123456Z"},
           Case{1ns, Fraction::Auto, Offset::Z, "2024-05-01T10:00:00.000000001Z"},
           Case{123'456'780ns, Fraction::Auto, Offset::Z, "2024-05-01T10:00:00.123456780Z"},
           Case{0ns, Fraction::Auto, Offset::PlusZero, "2024-05-01T10:00:00+00:00"},
           Case{999'999'999ns, Fraction::None, Offset::Z, "2024-05-01T10:00:00Z"},
           Case{0ns, Fraction::Millis, Offset::Z, "2024-05-01T10:00:00.000Z"},
           Case{999'999'999ns, Fraction::Millis, Offset::PlusZero, "2024-05-01T10:00:00.999+00:00"},
           Case{0ns, Fraction::Micros, Offset::Z, "2024-05-01T10:00:00.000000Z"},
           Case{123'456'789ns, Fraction::Micros, Offset::Z, "2024-05-01T10:00:00.123456Z"},
           Case{0ns, Fraction::Nanos, Offset::Z, "2024-05-01T10:00:00.000000000Z"},
           Case{5ms, Fraction::Nanos, Offset::Z, "2024-05-01T10:00:00.005000000Z"},
       }) {
    SCOPED_TRACE(want);
    EXPECT_EQ(format_rfc3339(second + sub, fraction, offset), want);
  }
}

TEST(Rfc3339, NowRoundTripsExactly) {
  const Time t = now();
  EXPECT_GT(t, sys_days{2024y / January / 1});
  EXPECT_EQ(parse_rfc3339(format_rfc3339(t, Fraction::Nanos)), t);
  EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
}

}  // namespace
}  // namespace quillory::datetime
