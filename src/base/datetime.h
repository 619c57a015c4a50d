// Points in time as the system stores and exchanges them: UTC with nanosecond precision, read from and
// written as RFC 3339 date-times ("2024-05-01T10:00:00Z").
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::datetime {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

[[nodiscard]] Time now();

// A full RFC 3339 date-time, "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)", with 't' or a space also accepted in
// place of 'T' and 'z' for 'Z'. Digits of the fraction beyond nanoseconds are dropped. Refused: anything
// else (a date alone, a missing offset, trailing text), dates and times out of range, the leap second
// :60 (Time cannot hold it), and instants outside what Time holds (about the years 1678 to 2261).
[[nodiscard]] std::optional<Time> parse_rfc3339(std::string_view text);

// How many digits of the second's fraction to write. Auto writes none for a whole second, else the
// fewest of 3, 6 or 9 that are exact; the others always write that many, truncating.
enum class Fraction { Auto, None, Millis, Micros, Nanos };

// How UTC is written: "Z" or "+00:00".
enum class Offset { Z, PlusZero };

[[nodiscard]] std::string format_rfc3339(Time t, Fraction fraction = Fraction::Auto,
                                         Offset offset = Offset::Z);

}  // namespace quillory::datetime
