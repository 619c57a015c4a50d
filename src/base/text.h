// UTF-8 text helpers: validation, lossy repair, counting and trimming by Unicode scalar values, and the
// quoted form in which user text appears inside messages ("name \"x\" is taken"), so that control
// characters and quotes in the text cannot break or forge a message line.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace quillory::text {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequences.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// The length of the longest prefix of bytes that is valid UTF-8.
[[nodiscard]] std::size_t valid_utf8_prefix(std::string_view bytes);

// Unicode scalar values; each maximal invalid subsequence counts as one (what to_valid_utf8 would yield).
[[nodiscard]] std::size_t char_count(std::string_view bytes);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// Drop Unicode white space at the ends. Invalid bytes are never white space and are kept.
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] std::string_view trim_start(std::string_view s);
[[nodiscard]] std::string_view trim_end(std::string_view s);

// Each maximal invalid subsequence becomes U+FFFD (the WHATWG decoder's rule).
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);
// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// The text in double quotes with backslash escapes: \" \\ \n \r \t \0; other control characters and
// invisible ones (format characters such as bidi overrides and zero-width spaces, separators other than
// the space, private use) as \u{1b} in lower-case hex; everything else as it is. Invalid UTF-8 is repaired
// first.
[[nodiscard]] std::string quoted(std::string_view s);
// The same escapes without the quotes, leaving " and \ as they are: for a path or name that a message
// shows bare ("cannot read /a/b: ..."), so that it stays on one line and shows what is really there.
[[nodiscard]] std::string escaped(std::string_view s);

// The first n scalar values of s (all of s when it is shorter).
[[nodiscard]] std::string first_chars(std::string_view s, std::size_t n);

}  // namespace quillory::text
