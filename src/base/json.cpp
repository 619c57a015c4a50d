/*
 * Parses JSON text into a tree of nodes that carry text offsets, converts between that tree and
 * nlohmann::json, and reads nodes into typed C++ values. The parser is recursive descent over one
 * shared cursor; the first refusal stores a message and an offset, and false travels up to the
 * entry point, which adds line and column. The typed readers take a node and a Reader, which keeps
 * the path to the current value and words the refusals. Records are read through a table of
 * fields, each pairing an untyped output pointer with the function that fills it. The remaining
 * functions render values as text.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace quillory::json {

namespace {

// Lines count from 1. The column counts bytes, not characters, from the start of the line.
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

// JSON knows just these four; isspace would also let form feeds and vertical tabs through.
bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for anything that is not a hex digit, so callers must test before adding the value
// up.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A non-negative integer is an Integer whenever it fits one, so that readers of i64 take it.
void set_unsigned(Node& n, std::uint64_t u) {
  // 9223372036854775807 is still an Integer; one more becomes Unsigned. An Unsigned made here is
  // therefore above the i64 range, which the i64 reader relies on.
  if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
    n.kind = Kind::Integer;
    n.integer = static_cast<std::int64_t>(u);
  } else {
    n.kind = Kind::Unsigned;
    n.unsigned_integer = u;
  }
}

// The reader proper. It reads the text by its length (a NUL byte is a character like any other), and
// words its refusals itself: they name what was wrong and where, and never quote the text, which may
// hold a token. A position is the offset just past the character the refusal is about; running out of
// text points at the end.
class Parser {
 public:
  // The text is viewed, not copied, and must outlive the parser. The cursor is not reset by run(),
  // so one parser reads one document.
  explicit Parser(std::string_view text) : t_(text) {}

  std::expected<Node, Error> run() {
    // A byte order mark some editors write is not part of the document.
    if (t_.starts_with("\xEF\xBB\xBF")) p_ = 3;
    Node root;
    skip_white();
    // Line and column are worked out here, once and on failure alone, so parsing itself needs to
    // track nothing but an offset.
    if (!value(root, 0)) return std::unexpected(Error{error_ + at_position(t_, error_at_)});
    skip_white();
    if (p_ < t_.size()) return std::unexpected(Error{"trailing characters" + at_position(t_, p_ + 1)});
    return root;
  }

 private:
  // Returns false so that callers can refuse and return in one statement.
  bool fail(std::string_view message, std::size_t at) {
    error_ = message;
    error_at_ = at;
    return false;
  }
  // A refusal about the character at p, or the end of the text when there is none.
  bool fail_here(std::string_view message) {
    if (p_ >= t_.size()) return fail("EOF while parsing a value", t_.size());
    return fail(message, p_ + 1);
  }
  void skip_white() {
    while (p_ < t_.size() && is_white(t_[p_])) ++p_;
  }

  // Expects white space to be skipped already and `out` to be a fresh node: the cases for false
  // and null set no value of their own. `depth` is the number of containers open around this
  // value.
  bool value(Node& out, std::size_t depth) {
    // The empty message is never shown, because at the end of the text fail_here words the refusal
    // itself.
    if (p_ >= t_.size()) return fail_here("");
    switch (t_[p_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = Kind::String;
        if (!string(out.string)) return false;
        // For scalars the position is just past their last character; for containers it is just
        // past the opening bracket.
        out.at = p_;
        return true;
      case 't':
        out.kind = Kind::Bool;
        out.boolean = true;
        return literal(out, "true");
      case 'f':
        out.kind = Kind::Bool;
        return literal(out, "false");
      case 'n':
        return literal(out, "null");
      default:
        if (t_[p_] == '-' || is_digit(t_[p_])) return number(out);
        return fail_here("expected value");
    }
  }

  // Compares byte by byte so that the refusal points at the first wrong one: "trux" fails at
  // column 4. What follows the word is left to the caller, so "truex" is refused there.
  bool literal(Node& out, std::string_view word) {
    for (char c : word) {
      if (p_ >= t_.size() || t_[p_] != c) return fail_here("invalid literal");
      ++p_;
    }
    out.at = p_;
    return true;
  }

  bool at(char c) const { return p_ < t_.size() && t_[p_] == c; }

  // An array or object from its opening bracket to just past its closing one; `element` reads one item.
  template <class Element>
  bool container(Node& out, Kind kind, std::size_t depth, Element element) {
    const char close = kind == Kind::Array ? ']' : '}';
    ++p_;
    out.kind = kind;
    out.at = p_;
    // The outermost container has depth 1, so MAX_DEPTH levels are accepted and one more is
    // refused. The parser calls itself for each level, and without the limit deeply nested text
    // could exhaust the stack.
    if (depth > MAX_DEPTH) return fail("recursion limit exceeded", p_);
    skip_white();
    // The empty container is settled before the loop, which can then demand an item on each round.
    if (at(close)) {
      out.end = ++p_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      skip_white();
      if (at(close)) {
        out.end = ++p_;
        return true;
      }
      if (!at(',')) return fail_here(kind == Kind::Array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++p_;
      skip_white();
      // Checked separately to give "[1,]" a message of its own; otherwise the item reader would
      // complain about the bracket.
      if (at(close)) return fail_here("trailing comma");
    }
  }

  bool array(Node& out, std::size_t depth) {
    // The reference from emplace_back stays valid during the call, since nested values grow the
    // new node's own vector and not this one.
    return container(out, Kind::Array, depth, [&] { return value(out.items.emplace_back(), depth); });
  }

  // Members are kept in text order, repeated keys included. Whether a repetition matters is
  // decided later: Fields::read refuses it, while to_value lets the last one win.
  bool object(Node& out, std::size_t depth) {
    return container(out, Kind::Object, depth, [&] {
      if (!at('"')) return fail_here("key must be a string");
      Member& m = out.members.emplace_back();
      if (!string(m.key)) return false;
      m.key_at = p_;
      skip_white();
      if (!at(':')) return fail_here("expected `:`");
      ++p_;
      skip_white();
      return value(m.value, depth);
    });
  }

  // From the opening quote to just past the closing one.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      // Ordinary characters are taken in runs and appended in one piece. A run ends at a quote, a
      // backslash or a control byte; none of these occurs inside a multi-byte UTF-8 sequence, so
      // each run can be validated alone.
      const std::size_t run = p_;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be taken
      // for control characters.
      while (p_ < t_.size() && t_[p_] != '"' && t_[p_] != '\\' && static_cast<unsigned char>(t_[p_]) >= 0x20)
        ++p_;
      const std::string_view plain = t_.substr(run, p_ - run);
      if (auto valid = text::valid_utf8_prefix(plain); valid < plain.size())
        return fail("invalid UTF-8 in string", run + valid + 1);
      out += plain;
      if (p_ >= t_.size()) return fail_here("");
      if (t_[p_] == '"') {
        ++p_;
        return true;
      }
      if (t_[p_] != '\\') return fail_here("control character in string");
      if (!escape(out)) return false;
    }
  }

  // Starts at the backslash and leaves the cursor just past the whole escape, including the second
  // half of a surrogate pair.
  bool escape(std::string& out) {
    ++p_;
    if (p_ >= t_.size()) return fail_here("");
    const char c = t_[p_];
    // The two strings run in parallel: the letter b at index 3 of FROM becomes the backspace at
    // index 3 of TO. An entry added to one needs its partner at the same place in the other.
    static constexpr std::string_view FROM = "\"\\/bfnrt", TO = "\"\\/\b\f\n\r\t";
    if (auto i = FROM.find(c); i != std::string_view::npos) {
      out += TO[i];
      ++p_;
      return true;
    }
    if (c != 'u') return fail_here("invalid escape");
    ++p_;
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate may appear only as the second half of a pair, which is consumed further
    // down.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point", p_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_ + 1 >= t_.size() || t_[p_] != '\\' || t_[p_ + 1] != 'u') {
        // Text that stops where the second half should begin, or right after its backslash, counts
        // as cut short; anything else there is a bad code point.
        if (p_ >= t_.size() || (t_[p_] == '\\' && p_ + 1 >= t_.size()))
          return fail("EOF while parsing a value", t_.size());
        return fail("invalid unicode code point", p_);
      }
      p_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("invalid unicode code point", p_);
      // Each half carries ten bits. For D83D DE00: 0x3D shifted left by ten is 0xF400, plus
      // 0x10000 and 0x200 gives 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // Adds to `cp`, which must be 0 on entry: "00e9" builds up 0, 0, 14, 233.
  bool hex4(std::uint32_t& cp) {
    for (int i = 0; i < 4; ++i) {
      if (p_ >= t_.size()) return fail_here("");
      const int v = hex_value(t_[p_]);
      if (v < 0) return fail_here("invalid escape");
      cp = cp * 16 + static_cast<std::uint32_t>(v);
      ++p_;
    }
    return true;
  }

  // Demands at least one digit, which is what refuses "1." and "1e".
  bool digits() {
    if (p_ >= t_.size() || !is_digit(t_[p_])) return fail_here("invalid number");
    while (p_ < t_.size() && is_digit(t_[p_])) ++p_;
    return true;
  }

  // The grammar is checked by hand first, because from_chars also takes forms JSON forbids, such
  // as "01" and "1.". The conversion then gets exactly the characters that passed.
  bool number(Node& out) {
    const std::size_t start = p_;
    if (t_[p_] == '-') ++p_;
    // A leading zero must stand alone before the point or exponent, so "01" is refused at its
    // second digit.
    if (p_ < t_.size() && t_[p_] == '0') {
      ++p_;
      if (p_ < t_.size() && is_digit(t_[p_])) return fail_here("invalid number");
    } else if (!digits()) {
      return false;
    }
    // The spelling decides, not the value: "1e2" becomes a Float although it is a whole number.
    bool integral = true;
    if (p_ < t_.size() && t_[p_] == '.') {
      integral = false;
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      integral = false;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (!digits()) return false;
    }
    out.at = p_;
    const char* first = t_.data() + start;
    const char* last = t_.data() + p_;
    if (integral) {
      if (*first == '-') {
        // On overflow from_chars reports an error and leaves the integer as it was, and the code
        // falls through to floating point. "-0" fits and becomes the Integer 0, without its sign.
        if (auto r = std::from_chars(first, last, out.integer); r.ec == std::errc{}) {
          out.kind = Kind::Integer;
          return true;
        }
      } else if (std::uint64_t u = 0; std::from_chars(first, last, u).ec == std::errc{}) {
        set_unsigned(out, u);
        return true;
      }
      // Integers beyond 64 bits are read as floating point, like every JSON reader that has no big numbers.
    }
    out.kind = Kind::Float;
    auto r = std::from_chars(first, last, out.number);
    // The same error code covers numbers too large and numbers too close to zero. The first are
    // refused; the second become zero with their sign kept, so "-1e-400" reads as -0.0.
    if (r.ec == std::errc::result_out_of_range) {
      if (!underflows(std::string_view(first, p_ - start))) return fail("number out of range", p_);
      out.number = *first == '-' ? -0.0 : 0.0;
    }
    return true;
  }

  // Whether a number the converter could not hold is too close to zero (rather than too large): its first
  // significant digit lies after the decimal point once the exponent is applied.
  static bool underflows(std::string_view n) {
    if (n.starts_with('-')) n.remove_prefix(1);
    // Without an exponent this is the length of the text; the index set below then lies past the
    // end and the exponent stays 0.
    const std::size_t e = std::min(n.find_first_of("eE"), n.size());
    const std::string_view mantissa = n.substr(0, e);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    // Positions of this digit and of the point give the magnitude. "123.4" has them at 0 and 3,
    // hence 2; "0.0012" has them at 4 and 1, hence -3.
    const std::size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return true;
    // Power of ten of the first significant digit.
    const long long magnitude =
        first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
    long long exponent = 0;
    std::size_t i = e + 1;
    const bool negative = i < n.size() && n[i] == '-';
    if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
    // Stops adding digits once the exponent reaches a billion, so it stays below ten billion and a
    // very long exponent cannot overflow.
    for (; i < n.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (n[i] - '0');
    // "0.001e-400" gives -3 - 400, which is negative and means too small; "1e400" gives 400 and
    // means too large.
    return magnitude + (negative ? -exponent : exponent) < 0;
  }

  std::string_view t_;
  // Index of the next unread byte; it may equal the length but not exceed it.
  std::size_t p_ = 0;
  // This and the offset below have meaning only after a method has returned false.
  std::string error_;
  std::size_t error_at_ = 0;
};

void append_number(std::string& out, double v) {
  char buf[64];
  // Without a precision to_chars writes the shortest text that reads back as the same double: 1.0
  // comes out as "1" and gets its ".0" below, while 1e300 has an exponent and stays as it is.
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

// The nodes own copies of their strings, so the tree may outlive the text. The text is still
// needed to turn offsets into lines and columns.
std::expected<Node, Error> parse(std::string_view text) {
  return Parser(text).run();
}

// Builds the same tree without a source text. Keys get NO_POSITION, so a refusal about one carries
// no line or column.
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
      // nlohmann::json stores parsed non-negative numbers as unsigned; going through set_unsigned
      // makes 5 an Integer here as it is after parse().
      set_unsigned(n, v.get<std::uint64_t>());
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
    // Binary data has no JSON form, so the node keeps its default kind.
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
      // Reaches the underlying array to reserve room for the items in one step.
      auto& arr = a.get_ref<nlohmann::json::array_t&>();
      arr.reserve(n.items.size());
      for (const auto& item : n.items) arr.push_back(to_value(item));
      return a;
    }
    case Kind::Object: {
      auto o = nlohmann::json::object();
      // Assignment by key means the last of several equal keys wins.
      for (const auto& m : n.members) o[m.key] = to_value(m.value);
      return o;
    }
  }
  return nullptr;
}

// Words the "found" half of a refusal. Scalars show their value, containers only their kind, so a
// large array or object does not flood the message.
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

// For a value of the wrong kind; invalid_value is for one of an acceptable kind whose content does
// not fit.
Error Reader::invalid_type(const Node& found, std::string_view expected) const {
  return fail(found, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Error Reader::invalid_value(const Node& found, std::string_view expected) const {
  return fail(found, fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

// Each push needs a matching pop on every way out. Refusals copy the path into their text when
// made, so popping before the error is returned loses nothing.
void Reader::push_key(std::string_view key) {
  if (with_path_) path_.push_back(Segment{std::string(key), 0, false});
}

void Reader::push_index(std::size_t index) {
  if (with_path_) path_.push_back(Segment{{}, index, true});
}

void Reader::pop() {
  if (with_path_ && !path_.empty()) path_.pop_back();
}

// Keys are joined by dots and indexes follow in brackets without one: key a, index 2, key b gives
// "a[2].b", and a leading index gives "[0].name".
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

// As in the other scalar readers, `out` is assigned only after the checks pass, so a default set
// by the caller survives a refusal.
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
  // An Unsigned is an integer that is too large, so the refusal is about its value and not its
  // type.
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
  // The cast below would turn -1 into 18446744073709551615.
  if (n.integer < 0) return std::unexpected(r.invalid_value(n, "u64"));
  out = static_cast<std::uint64_t>(n.integer);
  return {};
}

// Whole numbers are accepted as well. Beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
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
  // A string that is no date is a bad value; anything but a string was already refused as a bad
  // type.
  if (!t) return std::unexpected(r.invalid_value(n, WHAT));
  out = *t;
  return {};
}

Status read(Reader&, const Node& n, nlohmann::json& out) {
  out = to_value(n);
  return {};
}

// The map is cleared first, and a refusal partway leaves the entries read so far. Of repeated keys
// the last one wins, unlike in Fields::read.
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

// The order of these calls is also the order of elements when a record is given as an array. `out`
// travels untyped, so `fn` must expect exactly the type it points to.
Fields& Fields::add(std::string_view key, bool required, void* out, ReadFn fn) {
  fields_.push_back(Field{key, {}, required, out, fn, nullptr});
  return *this;
}

// Applies to the field added last, so it must follow an add(); the same holds for seen().
Fields& Fields::alias(std::string_view key) {
  fields_.back().aliases.push_back(key);
  return *this;
}

// Lets the caller tell an absent field from one given with its default value. The flag is never
// cleared here, so the caller must start it at false.
Fields& Fields::seen(bool& flag) {
  fields_.back().seen = &flag;
  return *this;
}

Status Fields::read_field(Reader& r, std::size_t index, const Node& value) const {
  const Field& f = fields_[index];
  if (f.seen) *f.seen = true;
  // The path shows the field's main key even when the object used an alias.
  r.push_key(f.key);
  auto s = f.fn(r, value, f.out);
  r.pop();
  return s;
}

Status Fields::read(Reader& r, const Node& n) const {
  // The array form matches elements to fields by position, and is accepted only where the record
  // allows it.
  if (n.kind == Kind::Array && or_array_) {
    // A lambda, so that the text is built only when a refusal needs it.
    auto expected = [&] { return fmt::format("{} with {} elements", record_, fields_.size()); };
    if (n.items.size() > fields_.size())
      return std::unexpected(
          r.fail(n.end, fmt::format("invalid length {}, expected {}", n.items.size(), expected())));
    // Calls the field's function directly instead of read_field, so that the path shows the index
    // and not the key.
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      r.push_index(i);
      auto s = fields_[i].fn(r, n.items[i], fields_[i].out);
      r.pop();
      if (!s) return s;
      if (fields_[i].seen) *fields_[i].seen = true;
    }
    // A short array is fine as long as the fields left over are optional. With three required
    // fields, two elements are refused as "invalid length 2", at the closing bracket.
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
    // The number of fields stands for "not found"; it also ends the search loop as soon as a field
    // matches.
    std::size_t index = fields_.size();
    for (std::size_t i = 0; i < fields_.size() && index == fields_.size(); ++i) {
      if (fields_[i].key == m.key) index = i;
      for (auto a : fields_[i].aliases)
        if (a == m.key) index = i;
    }
    // Unknown keys are skipped without a look at their value, so a record with extra members still
    // reads.
    if (index == fields_.size()) continue;
    // Key and aliases share one mark, so giving a field under both names counts as a duplicate
    // too.
    if (given[index])
      return std::unexpected(r.fail(m.key_at, fmt::format("duplicate field `{}`", fields_[index].key)));
    given[index] = true;
    // Fields read before a refusal have already been written to their targets; the record is then
    // partly filled.
    if (auto s = read_field(r, index, m.value); !s) return s;
  }
  // Checked after all members, since they may come in any order. The first missing field in the
  // order of add() is named, at the object's closing brace.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].required && !given[i])
      return std::unexpected(r.fail(n.end, fmt::format("missing field `{}`", fields_[i].key)));
  return {};
}

// An indent of -1 keeps everything on one line. With the replace handler, invalid UTF-8 in a
// string becomes U+FFFD; the default handler would throw.
std::string to_wire(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps the members in insertion order, whereas the overload for plain json writes them sorted by
// key.
std::string to_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string to_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Renders a value with its type spelled out at each level: [1, true] becomes "Array [Number(1),
// Bool(true)]". Signed and unsigned numbers look alike, while a float keeps its ".0", so 1.0 gives
// "Number(1.0)".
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
      // Members come in the order the json object stores them, which is sorted by key.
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
