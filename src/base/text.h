// UTF-8 text helpers: validation, lossy repair, counting and trimming by Unicode scalar values, and the
// one rendering of outside text for a terminal line (escaped, quoted), so that control characters,
// invalid bytes and quotes in the text cannot break, forge or drive a message line.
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

// How text from outside (a server's reply, an agent's words, a file name, a typed argument) is shown on
// a terminal line. The escapes are backslash forms: \n \r \t \0, every other control character (C0, DEL,
// C1) and every invisible one (format characters such as bidi overrides and zero-width spaces, separators
// other than the space, private use) as \u{1b} in lower-case hex, and each byte that is not part of valid
// UTF-8 as \xff; everything else as it is. The result is one line of printable UTF-8 that no terminal
// reads as a command, and rendering it again changes nothing.
//
// quoted() is that form in double quotes, with \" and \\ besides: for a name inside a message
// ("name \"x\" is taken").
[[nodiscard]] std::string quoted(std::string_view s);
// escaped() is the form without the quotes, leaving " and \ as they are: for outside text a line shows
// bare ("cannot read /a/b: ..."), and the last step of every "error: {}" line.
[[nodiscard]] std::string escaped(std::string_view s);

// The first n scalar values of s (all of s when it is shorter).
[[nodiscard]] std::string first_chars(std::string_view s, std::size_t n);

}  // namespace quillory::text
