// Strict JSON reading and the JSON writers every module shares.
//
// Reading is two steps. `parse` turns text into a `Node` tree that keeps what a generic JSON value loses:
// repeated keys, and where each value sits in the text. Records are then read from the tree with a
// `Fields` table, which refuses repeated known keys, wrong types and missing required keys, skips unknown
// keys, and words every refusal the same way ("missing field `x` at line 1 column 9", optionally prefixed by
// the dotted path of the bad value). Records a caller already holds as a parsed value are read by the same
// rules through `from_value`, without positions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"

namespace quillory::json {

struct Error {
  std::string text;  // one line
};

using Status = std::expected<void, Error>;

enum class Kind : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

inline constexpr std::size_t NO_POSITION = static_cast<std::size_t>(-1);
inline constexpr std::size_t MAX_DEPTH = 127;

struct Member;

// One parsed value. `at` is the byte offset just past the character an error about this value points at:
// the last character of a scalar, the opening bracket of an array or object. `end` is just past the closing
// bracket of an array or object. Both are NO_POSITION for values that did not come from text.
struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0;
  std::string string;
  std::vector<Node> items;
  std::vector<Member> members;  // in text order, repeats kept
  std::size_t at = NO_POSITION;
  std::size_t end = NO_POSITION;
};

struct Member {
  std::string key;
  std::size_t key_at = NO_POSITION;
  Node value;
};

// Syntax only: any JSON value, with nothing but white space after it and at most MAX_DEPTH levels of
// nesting. Errors end with " at line {} column {}".
std::expected<Node, Error> parse(std::string_view text);

// Conversions to and from the generic value type. A key given twice keeps its last value.
Node from_value(const nlohmann::json& value);
nlohmann::json to_value(const Node& node);

// What a refusal names as the value it found ("string \"x\"", "integer `5`", "map", ...).
std::string describe(const Node& node);

// Where refusals point: positions come from the text the tree was parsed from (none for trees made by
// `from_value`); with `with_path` each refusal starts with the dotted path of the bad value.
class Reader {
 public:
  Reader() = default;
  Reader(std::string_view text, bool with_path) : text_(text), with_path_(with_path) {}

  Error fail(std::size_t at, std::string_view message) const;
  Error fail(const Node& at, std::string_view message) const { return fail(at.at, message); }
  Error invalid_type(const Node& found, std::string_view expected) const;
  Error invalid_value(const Node& found, std::string_view expected) const;

  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop();

 private:
  std::string path() const;

  std::string_view text_;
  bool with_path_ = false;
  struct Segment {
    std::string key;
    std::size_t index = 0;
    bool is_index = false;
  };
  std::vector<Segment> path_;
};

// Value readers. Each refuses a value of another JSON type with "invalid type: {found}, expected {what}".
Status read(Reader& r, const Node& n, std::string& out);                         // a string
Status read(Reader& r, const Node& n, bool& out);                                // a boolean
Status read(Reader& r, const Node& n, std::int64_t& out);                        // an integer in i64
Status read(Reader& r, const Node& n, std::uint64_t& out);                       // an integer in u64
Status read(Reader& r, const Node& n, double& out);                              // any number
Status read(Reader& r, const Node& n, datetime::Time& out);                      // RFC 3339 text, kept in UTC
Status read(Reader& r, const Node& n, nlohmann::json& out);                      // any JSON, null kept
Status read(Reader& r, const Node& n, std::map<std::string, std::string>& out);  // object of strings

// Null reads as absent; anything else by the inner type.
template <class T>
Status read(Reader& r, const Node& n, std::optional<T>& out) {
  if (n.kind == Kind::Null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto s = read(r, n, value); !s) return s;
  out = std::move(value);
  return {};
}

// Records provide `Status json_read(Reader&, const Node&, T&)`, found by argument-dependent lookup.
template <class T>
requires requires(Reader& r, const Node& n, T& t) {
  json_read(r, n, t);
}
Status read(Reader& r, const Node& n, T& out) {
  return json_read(r, n, out);
}

template <class T>
Status read(Reader& r, const Node& n, std::vector<T>& out) {
  if (n.kind != Kind::Array) return std::unexpected(r.invalid_type(n, "a sequence"));
  out.clear();
  out.reserve(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    r.push_index(i);
    T value{};
    auto s = read(r, n.items[i], value);
    r.pop();
    if (!s) return s;
    out.push_back(std::move(value));
  }
  return {};
}

// The field table of one record, in declared order. `read` takes the object's keys in text order: a known
// key given twice is refused ("duplicate field `x`"), an unknown key is skipped with its value, and after
// the last key the first missing required field is refused ("missing field `x`"). A record that says so
// may also come as an array of its field values in declared order; missing trailing values keep their
// defaults, but the array must reach every required field. Any other record refuses an array.
class Fields {
 public:
  explicit Fields(std::string_view record) : record_(record) {}

  template <class T>
  Fields& required(std::string_view key, T& out) {
    return add(key, true, &out, &read_into<T>);
  }
  template <class T>
  Fields& optional(std::string_view key, T& out) {
    return add(key, false, &out, &read_into<T>);
  }
  // Accepts the array form described above.
  Fields& or_array() {
    or_array_ = true;
    return *this;
  }
  // Another spelling of the field added last; any two spellings in one object count as a repeat.
  Fields& alias(std::string_view key);
  // Marks the field added last as given when it is present (null included), for callers that must tell a
  // missing key from a default value.
  Fields& seen(bool& flag);

  Status read(Reader& r, const Node& n) const;

 private:
  using ReadFn = Status (*)(Reader&, const Node&, void*);
  template <class T>
  static Status read_into(Reader& r, const Node& n, void* out) {
    return json::read(r, n, *static_cast<T*>(out));
  }
  Fields& add(std::string_view key, bool required, void* out, ReadFn fn);
  Status read_field(Reader& r, std::size_t index, const Node& value) const;

  struct Field {
    std::string_view key;
    std::vector<std::string_view> aliases;
    bool required = false;
    void* out = nullptr;
    ReadFn fn = nullptr;
    bool* seen = nullptr;
  };
  std::string_view record_;
  std::vector<Field> fields_;
  bool or_array_ = false;
};

// Reads a whole text as T: parse, then the record's rules. `with_path` prefixes refusals with the path.
template <class T>
std::expected<T, Error> decode(std::string_view text, bool with_path = false) {
  auto tree = parse(text);
  if (!tree) return std::unexpected(tree.error());
  Reader r(text, with_path);
  T out{};
  if (auto s = read(r, *tree, out); !s) return std::unexpected(s.error());
  return out;
}

// Reads an already parsed value as T by the same rules; refusals carry neither path nor position.
template <class T>
std::expected<T, Error> decode_value(const nlohmann::json& value) {
  Node tree = from_value(value);
  Reader r;
  T out{};
  if (auto s = read(r, tree, out); !s) return std::unexpected(s.error());
  return out;
}

// Compact wire form; objects of nlohmann::json keep their keys in ascending byte order at every level.
// Invalid UTF-8 inside strings is replaced, never thrown.
std::string to_wire(const nlohmann::json& value);
// Files: two-space indentation in the value's own key order, ending in one line feed.
std::string to_pretty(const nlohmann::ordered_json& value);
std::string to_pretty(const nlohmann::json& value);
// The tagged debug form used where a message shows a JSON value: Null, Bool(true), Number(-32601),
// String("a\"b"), Array [..], Object {"k": ..}.
std::string tagged(const nlohmann::json& value);

}  // namespace quillory::json
