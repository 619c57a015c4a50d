#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "base/text.h"

namespace quillory::json {

namespace {

// nlohmann's lexer reads through an iterator; this one publishes how far it has read, so that the SAX
// events can record where each value ends in the text.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (mark_) *mark_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** mark_ = nullptr;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

struct LineColumn {
  std::size_t line = 1, column = 0;
};

LineColumn line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  LineColumn lc;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++lc.line;
      line_start = i + 1;
    }
  }
  lc.column = offset - line_start;
  return lc;
}

std::string at_position(std::string_view text, std::size_t offset) {
  auto lc = line_column(text, offset);
  return fmt::format(" at line {} column {}", lc.line, lc.column);
}

// Keeps nlohmann's reason but drops the "last read" excerpt: it echoes input, which may hold a token.
std::string syntax_reason(const std::string& what) {
  std::string reason = what;
  if (auto colon = reason.find(": "); reason.rfind("[json.exception", 0) == 0 && colon != std::string::npos)
    reason = reason.substr(colon + 2);
  if (auto last = reason.find("; last read: '"); last != std::string::npos) {
    std::string expected;
    if (auto e = reason.rfind("; expected "); e != std::string::npos && e > last) expected = reason.substr(e);
    reason = reason.substr(0, last) + expected;
  }
  return reason;
}

class TreeBuilder {
 public:
  TreeBuilder(const char* begin, const char* const* mark) : begin_(begin), mark_(mark) {}

  bool null() { return scalar(Node{}, offset()); }
  bool boolean(bool v) {
    Node n;
    n.kind = Kind::Bool;
    n.boolean = v;
    return scalar(std::move(n), offset());
  }
  bool number_integer(std::int64_t v) {
    Node n;
    n.kind = Kind::Integer;
    n.integer = v;
    return scalar(std::move(n), number_end());
  }
  bool number_unsigned(std::uint64_t v) {
    Node n;
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
      n.kind = Kind::Integer;
      n.integer = static_cast<std::int64_t>(v);
    } else {
      n.kind = Kind::Unsigned;
      n.unsigned_integer = v;
    }
    return scalar(std::move(n), number_end());
  }
  bool number_float(double v, const std::string&) {
    Node n;
    n.kind = Kind::Float;
    n.number = v;
    return scalar(std::move(n), number_end());
  }
  bool string(std::string& v) {
    Node n;
    n.kind = Kind::String;
    n.string = std::move(v);
    return scalar(std::move(n), offset());
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(std::string& k) {
    Node& parent = *stack_.back();
    parent.members.push_back(Member{std::move(k), offset(), Node{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      error_at_ = position;
      error_ = (done_ && stack_.empty()) ? "trailing characters" : syntax_reason(ex.what());
      // Running out of text is the one syntax error with a fixed wording worth keeping stable.
      if (!done_ && position >= text_size_) error_ = "EOF while parsing a value";
    }
    return false;
  }

  void set_text_size(std::size_t n) { text_size_ = n; }
  bool done() const { return done_; }
  Node take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  std::size_t error_at() const { return error_at_; }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*mark_ - begin_); }
  // The lexer reads one character past a number before it knows the number has ended.
  std::size_t number_end() const {
    std::size_t o = offset();
    while (o > 0 && !is_number_char(begin_[o - 1])) --o;
    return o;
  }
  Node* place(Node&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Kind::Array) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    parent.members.back().value = std::move(n);
    return &parent.members.back().value;
  }
  bool scalar(Node&& n, std::size_t at) {
    n.at = at;
    place(std::move(n));
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool open(Kind kind) {
    if (stack_.size() >= MAX_DEPTH) {
      error_ = "recursion limit exceeded";
      error_at_ = offset();
      return false;
    }
    Node n;
    n.kind = kind;
    n.at = offset();
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    stack_.back()->end = offset();
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  const char* begin_;
  const char* const* mark_;
  std::size_t text_size_ = 0;
  Node root_;
  std::vector<Node*> stack_;
  bool done_ = false;
  std::string error_;
  std::size_t error_at_ = 0;
};

void append_number(std::string& out, double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc{} ? p : buf);
  // A float always shows that it is one, as the wire form would ("1.0", not "1").
  if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  out += s;
}

std::string float_text(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

}  // namespace

std::expected<Node, Error> parse(std::string_view text) {
  const char* mark = text.data();
  TreeBuilder builder(text.data(), &mark);
  builder.set_text_size(text.size());
  TrackingIterator first(text.data(), &mark), last(text.data() + text.size(), nullptr);
  try {
    nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(Error{std::string(e.what())});
  }
  if (!builder.error().empty())
    return std::unexpected(Error{builder.error() + at_position(text, builder.error_at())});
  if (!builder.done())
    return std::unexpected(Error{"EOF while parsing a value" + at_position(text, text.size())});
  return builder.take();
}

Node from_value(const nlohmann::json& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      n.kind = Kind::Bool;
      n.boolean = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      n.kind = Kind::Integer;
      n.integer = v.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        n.kind = Kind::Integer;
        n.integer = static_cast<std::int64_t>(u);
      } else {
        n.kind = Kind::Unsigned;
        n.unsigned_integer = u;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      n.kind = Kind::Float;
      n.number = v.get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Kind::String;
      n.string = v.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::binary:
      break;
    case nlohmann::json::value_t::array:
      n.kind = Kind::Array;
      n.items.reserve(v.size());
      for (const auto& item : v) n.items.push_back(from_value(item));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Kind::Object;
      n.members.reserve(v.size());
      for (const auto& [k, item] : v.items()) n.members.push_back(Member{k, NO_POSITION, from_value(item)});
      break;
  }
  return n;
}

nlohmann::json to_value(const Node& n) {
  switch (n.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return n.boolean;
    case Kind::Integer:
      return n.integer;
    case Kind::Unsigned:
      return n.unsigned_integer;
    case Kind::Float:
      return n.number;
    case Kind::String:
      return n.string;
    case Kind::Array: {
      auto a = nlohmann::json::array();
      auto& arr = a.get_ref<nlohmann::json::array_t&>();
      arr.reserve(n.items.size());
      for (const auto& item : n.items) arr.push_back(to_value(item));
      return a;
    }
    case Kind::Object: {
      auto o = nlohmann::json::object();
      for (const auto& m : n.members) o[m.key] = to_value(m.value);
      return o;
    }
  }
  return nullptr;
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean);
    case Kind::Integer:
      return fmt::format("integer `{}`", n.integer);
    case Kind::Unsigned:
      return fmt::format("integer `{}`", n.unsigned_integer);
    case Kind::Float:
      return fmt::format("floating point `{}`", float_text(n.number));
    case Kind::String:
      return "string " + text::quoted(n.string);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

Error Reader::fail(std::size_t at, std::string_view message) const {
  std::string out;
  if (with_path_ && !path_.empty()) out = path() + ": ";
  out += message;
  if (at != NO_POSITION && !text_.empty()) out += at_position(text_, at);
  return Error{std::move(out)};
}

Error Reader::invalid_type(const Node& found, std::string_view expected) const {
  return fail(found, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Error Reader::invalid_value(const Node& found, std::string_view expected) const {
  return fail(found, fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

void Reader::push_key(std::string_view key) {
  if (with_path_) path_.push_back(Segment{std::string(key), 0, false});
}

void Reader::push_index(std::size_t index) {
  if (with_path_) path_.push_back(Segment{{}, index, true});
}

void Reader::pop() {
  if (with_path_ && !path_.empty()) path_.pop_back();
}

std::string Reader::path() const {
  std::string out;
  for (const auto& s : path_) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

Status read(Reader& r, const Node& n, std::string& out) {
  if (n.kind != Kind::String) return std::unexpected(r.invalid_type(n, "a string"));
  out = n.string;
  return {};
}

Status read(Reader& r, const Node& n, bool& out) {
  if (n.kind != Kind::Bool) return std::unexpected(r.invalid_type(n, "a boolean"));
  out = n.boolean;
  return {};
}

Status read(Reader& r, const Node& n, std::int64_t& out) {
  if (n.kind == Kind::Unsigned) return std::unexpected(r.invalid_value(n, "i64"));
  if (n.kind != Kind::Integer) return std::unexpected(r.invalid_type(n, "i64"));
  out = n.integer;
  return {};
}

Status read(Reader& r, const Node& n, std::uint64_t& out) {
  if (n.kind == Kind::Unsigned) {
    out = n.unsigned_integer;
    return {};
  }
  if (n.kind != Kind::Integer) return std::unexpected(r.invalid_type(n, "u64"));
  if (n.integer < 0) return std::unexpected(r.invalid_value(n, "u64"));
  out = static_cast<std::uint64_t>(n.integer);
  return {};
}

Status read(Reader& r, const Node& n, double& out) {
  switch (n.kind) {
    case Kind::Float:
      out = n.number;
      return {};
    case Kind::Integer:
      out = static_cast<double>(n.integer);
      return {};
    case Kind::Unsigned:
      out = static_cast<double>(n.unsigned_integer);
      return {};
    default:
      return std::unexpected(r.invalid_type(n, "f64"));
  }
}

Status read(Reader& r, const Node& n, datetime::Time& out) {
  static constexpr std::string_view WHAT = "an RFC 3339 formatted date and time string";
  if (n.kind != Kind::String) return std::unexpected(r.invalid_type(n, WHAT));
  auto t = datetime::parse_rfc3339(n.string);
  if (!t) return std::unexpected(r.invalid_value(n, WHAT));
  out = *t;
  return {};
}

Status read(Reader&, const Node& n, nlohmann::json& out) {
  out = to_value(n);
  return {};
}

Status read(Reader& r, const Node& n, std::map<std::string, std::string>& out) {
  if (n.kind != Kind::Object) return std::unexpected(r.invalid_type(n, "a map"));
  out.clear();
  for (const auto& m : n.members) {
    r.push_key(m.key);
    std::string v;
    auto s = read(r, m.value, v);
    r.pop();
    if (!s) return s;
    out[m.key] = std::move(v);
  }
  return {};
}

Fields& Fields::add(std::string_view key, bool required, void* out, ReadFn fn) {
  fields_.push_back(Field{key, {}, required, out, fn, nullptr});
  return *this;
}

Fields& Fields::alias(std::string_view key) {
  fields_.back().aliases.push_back(key);
  return *this;
}

Fields& Fields::seen(bool& flag) {
  fields_.back().seen = &flag;
  return *this;
}

Status Fields::read_field(Reader& r, std::size_t index, const Node& value) const {
  const Field& f = fields_[index];
  if (f.seen) *f.seen = true;
  r.push_key(f.key);
  auto s = f.fn(r, value, f.out);
  r.pop();
  return s;
}

Status Fields::read(Reader& r, const Node& n) const {
  if (n.kind == Kind::Array) {
    auto expected = [&] { return fmt::format("{} with {} elements", record_, fields_.size()); };
    if (n.items.size() > fields_.size())
      return std::unexpected(
          r.fail(n.end, fmt::format("invalid length {}, expected {}", n.items.size(), expected())));
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      r.push_index(i);
      auto s = fields_[i].fn(r, n.items[i], fields_[i].out);
      r.pop();
      if (!s) return s;
      if (fields_[i].seen) *fields_[i].seen = true;
    }
    for (std::size_t i = n.items.size(); i < fields_.size(); ++i)
      if (fields_[i].required)
        return std::unexpected(
            r.fail(n.end, fmt::format("invalid length {}, expected {}", n.items.size(), expected())));
    return {};
  }
  if (n.kind != Kind::Object) return std::unexpected(r.invalid_type(n, record_));

  // Records have a few dozen fields at most; a bitmap of what this object gave is enough.
  std::vector<bool> given(fields_.size(), false);
  for (const auto& m : n.members) {
    std::size_t index = fields_.size();
    for (std::size_t i = 0; i < fields_.size() && index == fields_.size(); ++i) {
      if (fields_[i].key == m.key) index = i;
      for (auto a : fields_[i].aliases)
        if (a == m.key) index = i;
    }
    if (index == fields_.size()) continue;
    if (given[index])
      return std::unexpected(r.fail(m.key_at, fmt::format("duplicate field `{}`", fields_[index].key)));
    given[index] = true;
    if (auto s = read_field(r, index, m.value); !s) return s;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].required && !given[i])
      return std::unexpected(r.fail(n.end, fmt::format("missing field `{}`", fields_[i].key)));
  return {};
}

std::string to_wire(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string to_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string tagged(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "Null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("Bool({})", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("Number({})", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("Number({})", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("Number({})", float_text(v.get<double>()));
    case nlohmann::json::value_t::string:
      return fmt::format("String({})", text::quoted(v.get_ref<const std::string&>()));
    case nlohmann::json::value_t::binary:
      return "Null";
    case nlohmann::json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += tagged(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += text::quoted(k) + ": " + tagged(item);
      }
      return out + "}";
    }
  }
  return "Null";
}

}  // namespace quillory::json
