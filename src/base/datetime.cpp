#include "base/datetime.h"

#include <fmt/format.h>

#include <cstdint>

namespace quillory::datetime {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `width` ASCII digits at `pos`, advancing past them.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t width) {
  if (s.size() - pos < width) return std::nullopt;
  int value = 0;
  for (std::size_t end = pos + width; pos < end; ++pos) {
    if (s[pos] < '0' || s[pos] > '9') return std::nullopt;
    value = value * 10 + (s[pos] - '0');
  }
  return value;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Time now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::optional<Time> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  auto year = digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  auto month = digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  auto day = digits(s, pos, 2);
  if (!day || pos >= s.size()) return std::nullopt;
  if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
  ++pos;
  auto hour = digits(s, pos, 2);
  if (!hour || !expect(s, pos, ':')) return std::nullopt;
  auto minute = digits(s, pos, 2);
  if (!minute || !expect(s, pos, ':')) return std::nullopt;
  auto second = digits(s, pos, 2);
  if (!second) return std::nullopt;

  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return std::nullopt;
  }

  int offset_minutes = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto off_hour = digits(s, pos, 2);
    if (!off_hour || !expect(s, pos, ':')) return std::nullopt;
    auto off_minute = digits(s, pos, 2);
    if (!off_minute || *off_hour > 23 || *off_minute > 59) return std::nullopt;
    offset_minutes = sign * (*off_hour * 60 + *off_minute);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  // Whole seconds first, so that years far outside Time's range are refused rather than overflowing it.
  std::int64_t secs = std::chrono::sys_days{date}.time_since_epoch() / seconds{1} + *hour * 3600 +
                      *minute * 60 + *second - offset_minutes * 60;
  if (secs < 0 && nanos > 0) {
    // Borrow a second so that the earliest instants do not pass below the range on the way.
    ++secs;
    nanos -= 1'000'000'000;
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total))
    return std::nullopt;
  return Time{nanoseconds{total}};
}

std::string format_rfc3339(Time t, Fraction fraction, Offset offset) {
  // Plain integer floor division: chrono's floor<days> near the ends of Time's range produces a day
  // boundary that nanoseconds cannot hold.
  const std::int64_t count = t.time_since_epoch().count();
  std::int64_t secs = count / 1'000'000'000;
  std::int64_t nanos = count % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::int64_t days = secs / 86'400;
  std::int64_t second_of_day = secs % 86'400;
  if (second_of_day < 0) {
    second_of_day += 86'400;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (fraction == Fraction::Auto) {
    if (nanos == 0)
      fraction = Fraction::None;
    else if (nanos % 1'000'000 == 0)
      fraction = Fraction::Millis;
    else if (nanos % 1'000 == 0)
      fraction = Fraction::Micros;
    else
      fraction = Fraction::Nanos;
  }
  switch (fraction) {
    case Fraction::Millis:
      out += fmt::format(".{:03}", nanos / 1'000'000);
      break;
    case Fraction::Micros:
      out += fmt::format(".{:06}", nanos / 1'000);
      break;
    case Fraction::Nanos:
      out += fmt::format(".{:09}", nanos);
      break;
    case Fraction::Auto:
    case Fraction::None:
      break;
  }
  out += offset == Offset::Z ? "Z" : "+00:00";
  return out;
}

}  // namespace quillory::datetime
