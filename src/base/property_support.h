// Generators shared by the property tests (the *_property_test.cpp programs): text in every UTF-8 shape,
// arbitrary bytes, JSON values with the awkward numbers and strings, and damaged copies of good input, so
// that each reader is fed both what its writer makes and what nobody wrote down. Header-only and test-only.
#pragma once
#include <rapidcheck.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace quillory::property_support {

// Any Unicode scalar value, weighted towards the boundaries of the UTF-8 forms and the characters that
// quoting and escaping treat specially.
inline rc::Gen<char32_t> code_point() {
  return rc::gen::weightedOneOf<char32_t>({
      {6, rc::gen::inRange<char32_t>(0x20, 0x7F)},
      {2, rc::gen::inRange<char32_t>(0, 0x20)},
      {2, rc::gen::element<char32_t>(0, '"', '\\', '/', 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFEFF,
                                     0xFFFD, 0xFFFF, 0x10000, 0x10FFFF, 0x202E, 0x200B, 0x2028, 0x85)},
      {2, rc::gen::inRange<char32_t>(0x80, 0xD800)},
      {1, rc::gen::inRange<char32_t>(0xE000, 0x10000)},
      {1, rc::gen::inRange<char32_t>(0x10000, 0x110000)},
  });
}

// Valid UTF-8 of any scalar values.
inline rc::Gen<std::string> utf8_text() {
  return rc::gen::map(rc::gen::container<std::vector<char32_t>>(code_point()),
                      [](const std::vector<char32_t>& cps) {
                        std::string out;
                        for (char32_t c : cps) text::append_utf8(out, c);
                        return out;
                      });
}

// One byte of any value, weighted towards ASCII punctuation and the bytes that start or break UTF-8.
inline rc::Gen<char> any_byte() {
  return rc::gen::weightedOneOf<char>({
      {3, rc::gen::inRange<char>(0x20, 0x7F)},
      {1, rc::gen::map(rc::gen::inRange<int>(0, 256), [](int b) { return static_cast<char>(b); })},
      {1, rc::gen::element<char>('\0', '\n', '\r', '\t', '\\', '"', '\x80', '\xBF', '\xC0', '\xC2', '\xE0',
                                 '\xED', '\xEF', '\xF0', '\xF4', '\xF5', '\xFF')},
  });
}

inline rc::Gen<std::string> any_bytes() {
  return rc::gen::container<std::string>(any_byte());
}

// The text with a few bytes inserted, removed, replaced or repeated, or cut short: input that is nearly
// right, which reaches far deeper into a reader than random bytes do.
inline rc::Gen<std::string> damaged(std::string good) {
  return rc::gen::exec([good] {
    std::string text = good;
    const int edits = *rc::gen::inRange(1, 5);
    for (int i = 0; i < edits; ++i) {
      const std::size_t at = *rc::gen::inRange<std::size_t>(0, text.size() + 1);
      switch (*rc::gen::inRange(0, 5)) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), *any_byte());
          break;
        case 1:
          if (at < text.size()) text.erase(at, *rc::gen::inRange<std::size_t>(1, 4));
          break;
        case 2:
          if (at < text.size()) text[at] = *any_byte();
          break;
        case 3:
          if (at < text.size()) text.insert(at, text.substr(at, *rc::gen::inRange<std::size_t>(1, 16)));
          break;
        default:
          text.resize(at);
          break;
      }
    }
    return text;
  });
}

// The word with each ASCII letter in either case.
inline std::string any_case(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'a' && c <= 'z' && *rc::gen::arbitrary<bool>()) c = static_cast<char>(c - 'a' + 'A');
  return out;
}

inline rc::Gen<std::int64_t> edge_integer() {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  return rc::gen::oneOf(rc::gen::arbitrary<std::int64_t>(),
                        rc::gen::elementOf(std::vector<std::int64_t>{lo, lo + 1, -1, 0, 1, hi - 1, hi}));
}

inline rc::Gen<std::uint64_t> edge_unsigned() {
  constexpr auto hi = std::numeric_limits<std::uint64_t>::max();
  constexpr auto mid = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return rc::gen::oneOf(rc::gen::arbitrary<std::uint64_t>(),
                        rc::gen::elementOf(std::vector<std::uint64_t>{mid, mid + 1, hi - 1, hi}));
}

inline rc::Gen<double> finite_double() {
  return rc::gen::oneOf(
      rc::gen::suchThat(rc::gen::arbitrary<double>(), [](double d) { return std::isfinite(d); }),
      rc::gen::element(0.0, -0.0, 0.5, 1e300, -1e-300, DBL_MAX, -DBL_MAX, DBL_MIN, 5e-324, 9007199254740993.0,
                       1.0, 1e21));
}

// Any JSON value: scalars of every kind, arrays and objects nested up to `depth` levels.
inline rc::Gen<nlohmann::json> json_value(int depth = 4) {
  using nlohmann::json;
  auto scalar = rc::gen::weightedOneOf<json>({
      {1, rc::gen::just(json(nullptr))},
      {1, rc::gen::map(rc::gen::arbitrary<bool>(), [](bool b) { return json(b); })},
      {2, rc::gen::map(edge_integer(), [](std::int64_t i) { return json(i); })},
      {1, rc::gen::map(edge_unsigned(), [](std::uint64_t u) { return json(u); })},
      {2, rc::gen::map(finite_double(), [](double d) { return json(d); })},
      {4, rc::gen::map(utf8_text(), [](std::string s) { return json(std::move(s)); })},
  });
  if (depth <= 0) return scalar;
  auto array = rc::gen::mapcat(rc::gen::inRange(0, 5), [depth](int n) {
    return rc::gen::map(
        rc::gen::container<std::vector<json>>(static_cast<std::size_t>(n), json_value(depth - 1)),
        [](std::vector<json> items) { return json(std::move(items)); });
  });
  auto object = rc::gen::mapcat(rc::gen::inRange(0, 5), [depth](int n) {
    return rc::gen::map(rc::gen::container<std::vector<std::pair<std::string, json>>>(
                            static_cast<std::size_t>(n), rc::gen::pair(utf8_text(), json_value(depth - 1))),
                        [](const std::vector<std::pair<std::string, json>>& members) {
                          json out = json::object();
                          for (const auto& [k, v] : members) out[k] = v;
                          return out;
                        });
  });
  return rc::gen::weightedOneOf<json>({{3, scalar}, {1, array}, {1, object}});
}

// Whether every string (keys included) in the value is valid UTF-8.
inline bool all_text_valid(const nlohmann::json& v) {
  if (v.is_string()) return text::is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (const auto& [k, item] : v.items())
      if (!text::is_valid_utf8(k) || !all_text_valid(item)) return false;
  }
  if (v.is_array()) {
    for (const auto& item : v)
      if (!all_text_valid(item)) return false;
  }
  return true;
}

}  // namespace quillory::property_support
