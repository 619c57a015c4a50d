// Generated inputs for the readers at the bottom of the stack: the strict JSON reader, RFC 3339 times and
// the UTF-8 repair and quoting every message uses.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "base/datetime.h"
#include "base/json.h"
#include "base/property_support.h"
#include "base/text.h"

namespace quillory {
namespace {

namespace ps = property_support;
using Json = nlohmann::json;

// ---- the strict JSON reader ----

// What a refusal of the syntax may say: a fixed wording and a position, never a piece of the text.
const std::set<std::string, std::less<>> SYNTAX_MESSAGES = {"EOF while parsing a value",
                                                            "expected value",
                                                            "invalid literal",
                                                            "recursion limit exceeded",
                                                            "expected `,` or `]`",
                                                            "expected `,` or `}`",
                                                            "trailing comma",
                                                            "key must be a string",
                                                            "expected `:`",
                                                            "invalid UTF-8 in string",
                                                            "control character in string",
                                                            "invalid escape",
                                                            "invalid unicode code point",
                                                            "invalid number",
                                                            "number out of range",
                                                            "trailing characters"};

void check_parse_outcome(const std::string& input) {
  auto tree = json::parse(input);
  if (tree) {
    const Json value = json::to_value(*tree);
    RC_ASSERT(ps::all_text_valid(value));
    return;
  }
  static const std::regex shape("^(.*) at line ([0-9]+) column ([0-9]+)$");
  std::smatch m;
  const std::string& error = tree.error().text;
  RC_ASSERT(std::regex_match(error, m, shape));
  RC_ASSERT(SYNTAX_MESSAGES.contains(m[1].str()));
  const auto lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
  RC_ASSERT(std::stoul(m[2].str()) >= 1);
  RC_ASSERT(std::stoul(m[2].str()) <= lines + 1);
  RC_ASSERT(std::stoul(m[3].str()) <= input.size());
}

RC_GTEST_PROP(JsonParseProperty, AnyBytesParseOrGiveOnePositionedLine, ()) {
  check_parse_outcome(*ps::any_bytes());
}

// A JSON text for the value in one of the many spellings a writer may choose: any white space between
// tokens, and every character of a string either as it is or as an escape (surrogate pairs above the BMP).
std::string any_spelling(const Json& v) {
  auto white = [] {
    return *rc::gen::container<std::string>(*rc::gen::inRange<std::size_t>(0, 3),
                                            rc::gen::element(' ', '\t', '\n', '\r'));
  };
  auto string = [](const std::string& s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
      // The generated strings are valid UTF-8: the lead byte gives the length.
      const auto lead = static_cast<unsigned char>(s[i]);
      const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const std::string one = s.substr(i, len);
      i += len;
      char32_t cp = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
      for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(one[k]) & 0x3F);
      const bool must_escape = cp < 0x20 || cp == '"' || cp == '\\';
      if (!must_escape && *rc::gen::inRange(0, 4) != 0) {
        out += one;
        continue;
      }
      static constexpr std::string_view SHORT_FROM = "\"\\/\b\f\n\r\t", SHORT_TO = "\"\\/bfnrt";
      if (auto k = SHORT_FROM.find(static_cast<char>(cp));
          cp < 0x80 && k != std::string_view::npos && *rc::gen::arbitrary<bool>()) {
        out += '\\';
        out += SHORT_TO[k];
      } else if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        out += fmt::format("\\u{:04X}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      } else {
        const auto u = static_cast<unsigned>(cp);
        out += *rc::gen::arbitrary<bool>() ? fmt::format("\\u{:04X}", u) : fmt::format("\\u{:04x}", u);
      }
    }
    return out + "\"";
  };
  if (v.is_string()) return white() + string(v.get_ref<const std::string&>()) + white();
  if (v.is_array()) {
    std::string out = white() + "[" + white();
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + any_spelling(v[i]);
    return out + white() + "]" + white();
  }
  if (v.is_object()) {
    std::string out = white() + "{" + white();
    bool first = true;
    for (const auto& [k, item] : v.items()) {
      out += (first ? "" : ",") + white() + string(k) + white() + ":" + any_spelling(item);
      first = false;
    }
    return out + white() + "}" + white();
  }
  return white() + v.dump() + white();
}

RC_GTEST_PROP(JsonParseProperty, ValuesRoundTripThroughEveryWriterAndSpelling, ()) {
  const Json value = *ps::json_value();
  for (const std::string& text : {json::to_wire(value), json::to_pretty(value),
                                  json::to_pretty(nlohmann::ordered_json(value)), any_spelling(value)}) {
    auto tree = json::parse(text);
    RC_ASSERT(tree.has_value());
    RC_ASSERT(json::to_value(*tree) == value);
  }
}

RC_GTEST_PROP(JsonParseProperty, DamagedDocumentsParseOrGiveOnePositionedLine, ()) {
  const Json value = *ps::json_value();
  check_parse_outcome(
      *ps::damaged(*rc::gen::arbitrary<bool>() ? json::to_pretty(value) : any_spelling(value)));
}

// Every spelling escapes freely, so its prefixes stop inside every kind of token and escape; the text is
// always an array, so no prefix of it is a whole document.
RC_GTEST_PROP(JsonParseProperty, EveryCutOfADocumentIsAnEndOfText, ()) {
  const std::string text(text::trim_end(any_spelling(Json::array({*ps::json_value(3)}))));
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    auto tree = json::parse(std::string_view(text).substr(0, cut));
    RC_ASSERT_FALSE(tree.has_value());
    // A cut inside a character leaves text that is not UTF-8, which the reader may say first.
    const bool inside_character = (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
    if (inside_character && tree.error().text.starts_with("invalid UTF-8 in string at ")) continue;
    RC_ASSERT(tree.error().text.starts_with("EOF while parsing a value at "));
  }
  RC_ASSERT(json::parse(text).has_value());
}

RC_GTEST_PROP(JsonParseProperty, NumbersAtTheEdgesKeepTheirKind, ()) {
  const std::int64_t i = *ps::edge_integer();
  auto signed_tree = json::parse(std::to_string(i));
  RC_ASSERT(signed_tree.has_value());
  RC_ASSERT(signed_tree->kind == json::Kind::Integer);
  RC_ASSERT(signed_tree->integer == i);
  const std::uint64_t u = *ps::edge_unsigned();
  auto unsigned_tree = json::parse(std::to_string(u));
  RC_ASSERT(unsigned_tree.has_value());
  json::Reader r;
  std::uint64_t back = 0;
  RC_ASSERT(json::read(r, *unsigned_tree, back).has_value());
  RC_ASSERT(back == u);
}

RC_GTEST_PROP(JsonParseProperty, AnythingButWhiteSpaceAfterAValueIsRefused, ()) {
  const Json value = *ps::json_value(2);
  // The first byte of the rest cannot continue the value (no digit after a number): anything else,
  // a NUL included, is text after the document.
  const char first = *rc::gen::suchThat(ps::any_byte(), [](char c) {
    return std::string_view(" \t\n\r0123456789.eE+-").find(c) == std::string_view::npos;
  });
  const std::string rest = first + *ps::any_bytes();
  const std::string text =
      json::to_wire(value) + *rc::gen::element<std::string>("", " ", "\n", "\r\n") + rest;
  auto tree = json::parse(text);
  RC_ASSERT_FALSE(tree.has_value());
  RC_ASSERT(tree.error().text.starts_with("trailing characters at "));
}

RC_GTEST_PROP(JsonParseProperty, NestingPassesUpToTheLimitAndNeverFurther, ()) {
  const auto depth = *rc::gen::inRange<std::size_t>(1, 3000);
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    const bool object = *rc::gen::arbitrary<bool>();
    open += object ? "{\"k\":" : "[";
    close.insert(close.begin(), object ? '}' : ']');
  }
  const bool closed = *rc::gen::arbitrary<bool>();
  auto tree = json::parse(open + "0" + (closed ? close : ""));
  if (depth <= json::MAX_DEPTH && closed) {
    RC_ASSERT(tree.has_value());
  } else {
    RC_ASSERT_FALSE(tree.has_value());
    if (depth > json::MAX_DEPTH) RC_ASSERT(tree.error().text.starts_with("recursion limit exceeded at "));
  }
}

// A record with a nested list of records, to show that the field rules hold at every level.
struct Leaf {
  std::int64_t n = 0;
  std::optional<std::string> note;
};
json::Status json_read(json::Reader& r, const json::Node& n, Leaf& out) {
  return json::Fields("struct Leaf").required("n", out.n).optional("note", out.note).read(r, n);
}
struct Root {
  std::string name;
  std::vector<Leaf> leaves;
  std::optional<Json> extra;
};
json::Status json_read(json::Reader& r, const json::Node& n, Root& out) {
  return json::Fields("struct Root")
      .required("name", out.name)
      .optional("leaves", out.leaves)
      .alias("items")
      .optional("extra", out.extra)
      .read(r, n);
}

// Repeats one known member of one of the records in the text (a copy placed anywhere among its siblings).
RC_GTEST_PROP(JsonRecordProperty, AKnownKeyGivenTwiceAtAnyLevelIsRefused, ()) {
  const auto leaves = *rc::gen::inRange(1, 5);
  nlohmann::ordered_json doc = {{"name", *ps::utf8_text()}, {"extra", *ps::json_value(2)}};
  auto list = nlohmann::ordered_json::array();
  for (int i = 0; i < leaves; ++i) {
    nlohmann::ordered_json leaf = {{"n", *ps::edge_integer()}};
    if (*rc::gen::arbitrary<bool>()) leaf["note"] = *ps::utf8_text();
    list.push_back(leaf);
  }
  doc["leaves"] = list;
  RC_ASSERT(json::decode<Root>(json::to_wire(Json(doc))).has_value());

  // Which object gets the repeat: the root (index -1) or one of the leaves.
  const int target = *rc::gen::inRange(-1, leaves);
  nlohmann::ordered_json& object = target < 0 ? doc : doc["leaves"][static_cast<std::size_t>(target)];
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  const std::string key = *rc::gen::elementOf(keys);
  std::string repeated_as = key == "leaves" && *rc::gen::arbitrary<bool>() ? "items" : key;
  // ordered_json keeps one value per key, so the text is built member by member.
  auto write_object = [&](const nlohmann::ordered_json& o, bool with_repeat) {
    std::vector<std::string> members;
    for (const auto& [k, v] : o.items()) members.push_back(Json(k).dump() + ":" + v.dump());
    if (with_repeat) {
      const auto at = *rc::gen::inRange<std::size_t>(0, members.size() + 1);
      members.insert(members.begin() + static_cast<std::ptrdiff_t>(at),
                     Json(repeated_as).dump() + ":" + o.at(key).dump());
    }
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + "}";
  };
  std::string text;
  if (target < 0) {
    text = write_object(doc, true);
  } else {
    std::string list_text = "[";
    for (int i = 0; i < leaves; ++i)
      list_text += (i ? "," : "") + write_object(doc["leaves"][static_cast<std::size_t>(i)], i == target);
    list_text += "]";
    nlohmann::ordered_json without = doc;
    without.erase("leaves");
    text = write_object(without, false);
    text.insert(text.size() - 1, std::string(without.empty() ? "" : ",") + "\"leaves\":" + list_text);
  }
  const bool with_path = *rc::gen::arbitrary<bool>();
  auto decoded = json::decode<Root>(text, with_path);
  RC_ASSERT_FALSE(decoded.has_value());
  RC_ASSERT(decoded.error().text.find("duplicate field `" + key + "` at line ") != std::string::npos);
}

TEST(JsonParseExamples, TextEndingRightAfterTheBackslashOfAPairIsAnEndOfText) {
  // A high surrogate escape followed by a lone backslash at the very end once gave an empty message.
  EXPECT_EQ(json::parse(R"("\ud800\)").error().text, "EOF while parsing a value at line 1 column 8");
}

// ---- RFC 3339 ----

using Nanos = std::chrono::nanoseconds;

// Instants well inside what Time holds, whatever offset is added for the text.
rc::Gen<datetime::Time> instant() {
  using namespace std::chrono;
  const auto lo = sys_days{year{1678} / 1 / 2}.time_since_epoch();
  const auto hi = sys_days{year{2262} / 1 / 1}.time_since_epoch();
  const auto lo_ns = duration_cast<Nanos>(lo).count(), hi_ns = duration_cast<Nanos>(hi).count();
  return rc::gen::map(rc::gen::oneOf(rc::gen::inRange<std::int64_t>(lo_ns, hi_ns),
                                     rc::gen::map(rc::gen::inRange<std::int64_t>(lo_ns / 1'000'000'000,
                                                                                 hi_ns / 1'000'000'000),
                                                  [](std::int64_t s) { return s * 1'000'000'000; })),
                      [](std::int64_t ns) { return datetime::Time{Nanos{ns}}; });
}

RC_GTEST_PROP(DatetimeProperty, WrittenInstantsReadBackToTheSameInstant, ()) {
  const datetime::Time t = *instant();
  const auto offset = *rc::gen::element(datetime::Offset::Z, datetime::Offset::PlusZero);
  RC_ASSERT(datetime::parse_rfc3339(datetime::format_rfc3339(t, datetime::Fraction::Auto, offset)) == t);
  RC_ASSERT(datetime::parse_rfc3339(datetime::format_rfc3339(t, datetime::Fraction::Nanos, offset)) == t);
  const auto millis =
      datetime::parse_rfc3339(datetime::format_rfc3339(t, datetime::Fraction::Millis, offset));
  RC_ASSERT(millis == std::chrono::floor<std::chrono::milliseconds>(t));
}

// The same instant written as local time at any offset, with a fraction of any length.
RC_GTEST_PROP(DatetimeProperty, AnyOffsetAndFractionNameTheSameInstant, ()) {
  using namespace std::chrono;
  const datetime::Time t = *instant();
  const int offset_minutes = *rc::gen::inRange(-(23 * 60 + 59), 23 * 60 + 60);
  const auto local = t + minutes{offset_minutes};
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<Nanos> clock{local - day};
  const auto nanos = clock.subseconds().count();
  std::string digits = fmt::format("{:09}", nanos);
  // Fewer digits when the ones dropped are zeros; more are ignored whatever they are.
  while (!digits.empty() && digits.back() == '0' && *rc::gen::arbitrary<bool>()) digits.pop_back();
  if (digits.size() == 9)
    digits +=
        *rc::gen::container<std::string>(*rc::gen::inRange<std::size_t>(0, 6), rc::gen::inRange('0', ':'));
  const int a = std::abs(offset_minutes);
  const std::string zone = offset_minutes == 0 && *rc::gen::arbitrary<bool>()
                               ? *rc::gen::element<std::string>("Z", "z")
                               : fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
  const std::string text =
      fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}{}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  *rc::gen::element('T', 't', ' '), clock.hours().count(), clock.minutes().count(),
                  clock.seconds().count(), digits.empty() ? "" : "." + digits, zone);
  RC_ASSERT(datetime::parse_rfc3339(text) == t);
}

// Whether the text has the one shape the reader accepts, with every field in range.
bool is_rfc3339(const std::string& text) {
  static const std::regex shape(
      "^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt "
      "]([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.[0-9]+)?([Zz]|[+-]([0-9]{2}):([0-9]{2}))$");
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return false;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  const std::chrono::year_month_day date{std::chrono::year{n(1)},
                                         std::chrono::month{static_cast<unsigned>(n(2))},
                                         std::chrono::day{static_cast<unsigned>(n(3))}};
  const bool offset_ok = !m[9].matched || (n(9) <= 23 && n(10) <= 59);
  return date.ok() && n(4) <= 23 && n(5) <= 59 && n(6) <= 59 && offset_ok;
}

RC_GTEST_PROP(DatetimeProperty, OnlyWellFormedTextIsReadAndWhatIsReadIsWrittenBack, ()) {
  const std::string good = datetime::format_rfc3339(*instant(), datetime::Fraction::Nanos);
  for (const std::string& text : {*ps::damaged(good), *ps::any_bytes()}) {
    auto t = datetime::parse_rfc3339(text);
    if (!t) continue;
    RC_LOG() << text::quoted(text) << "\n";
    RC_ASSERT(is_rfc3339(text));
    RC_ASSERT(datetime::parse_rfc3339(datetime::format_rfc3339(*t)) == t);
  }
}

// ---- UTF-8 repair and quoting ----

RC_GTEST_PROP(TextProperty, RepairYieldsValidTextAndKeepsValidText, ()) {
  const std::string bytes = *ps::any_bytes();
  const std::string repaired = text::to_valid_utf8(bytes);
  RC_ASSERT(text::is_valid_utf8(repaired));
  RC_ASSERT(text::char_count(bytes) == text::char_count(repaired));
  RC_ASSERT(text::is_valid_utf8(bytes.substr(0, text::valid_utf8_prefix(bytes))));
  const std::string valid = *ps::utf8_text();
  RC_ASSERT(text::to_valid_utf8(valid) == valid);
  RC_ASSERT(text::valid_utf8_prefix(valid) == valid.size());
}

RC_GTEST_PROP(TextProperty, QuotedTextStaysOnOneLineWithoutControls, ()) {
  const std::string bytes = *rc::gen::oneOf(ps::any_bytes(), ps::utf8_text());
  for (const std::string& shown : {text::quoted(bytes), text::escaped(bytes)}) {
    RC_ASSERT(text::is_valid_utf8(shown));
    for (char c : shown) RC_ASSERT(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    // Neither a bidi override nor a line or paragraph separator gets through to reorder or break a line.
    for (std::string_view hidden : {"\u202E", "\u2028", "\u2029", "\u200B", "\xC2\x85"})
      RC_ASSERT(shown.find(hidden) == std::string::npos);
  }
  RC_ASSERT(text::escaped(text::escaped(bytes)) == text::escaped(bytes));
  const std::string quoted = text::quoted(bytes);
  RC_ASSERT(quoted.size() >= 2);
  RC_ASSERT(quoted.front() == '"');
  RC_ASSERT(quoted.back() == '"');
  // No unescaped quote inside: every inner quote has an odd run of backslashes before it.
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '"') continue;
    std::size_t run = 0;
    while (run < i && quoted[i - 1 - run] == '\\') ++run;
    RC_ASSERT(run % 2 == 1);
  }
}

}  // namespace
}  // namespace quillory
