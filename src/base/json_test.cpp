/*
 * Checks the strict JSON reader and the writers by comparing exact values and exact error texts.
 * Two sample records, one nested in the other, go through decode: the text becomes a Node tree,
 * then the json_read found for the record type fills a default-constructed struct through a Fields
 * table. Other cases call parse alone, to separate syntax errors from record errors, or start from
 * a parsed value, where no positions exist. The error texts include line and column, so an edit to
 * an input string usually shifts the expected column too.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <regex>

namespace quillory::json {
namespace {

// The initial value of source is what a record keeps when the key is absent, because decoding
// starts from a value-initialized struct.
struct Scope {
  std::string root;
  std::string source = "manual";
};

// Must sit in the same namespace as Scope, since argument-dependent lookup finds it. The table
// holds the address of each field of s, and the temporary table lives until the read at the end of
// the chain returns. The declared order is also the array order: ["/v","scan"] gives root /v and
// source scan.
Status json_read(Reader& r, const Node& n, Scope& s) {
  return Fields("struct Scope").or_array().required("root", s.root).optional("source", s.source).read(r, n);
}

struct Profile {
  std::string name;
  std::string purpose;
  std::string harness;
  std::optional<std::string> avatar;
  std::int64_t generation = 0;
  std::vector<Scope> workspaces;
  // A null here leaves the optional empty, because the optional reader tests for null before the
  // inner reader, which would have kept it as a JSON null.
  std::optional<nlohmann::json> progress;
  std::optional<datetime::Time> created_at;
};

// The order of calls matters twice. An alias belongs to the field added just before it, so
// description is a second spelling of purpose. The array form follows the declared order, and
// because harness is third and required, the shortest array accepted has three values even though
// purpose is optional.
Status json_read(Reader& r, const Node& n, Profile& p) {
  return Fields("struct Profile")
      .or_array()
      .required("name", p.name)
      .optional("purpose", p.purpose)
      .alias("description")
      .required("harness", p.harness)
      .optional("avatar", p.avatar)
      .optional("generation", p.generation)
      .optional("workspaces", p.workspaces)
      .optional("progress", p.progress)
      .optional("created_at", p.created_at)
      .read(r, n);
}

// The pattern is anchored at the end only, so any message passes as long as the position is the
// last thing in it.
bool ends_with_position(const std::string& s) {
  return std::regex_search(s, std::regex(" at line [0-9]+ column [0-9]+$"));
}

// The unknown key x appears twice without a refusal, since only known keys are checked for
// repeats. The two workspaces mix the object and array forms in one list. The time 12:00 at +02:00
// is kept in UTC, hence 10:00Z.
TEST(JsonDecode, ReadsRecordsWithDefaultsAliasesAndUnknownKeys) {
  auto p = decode<Profile>(R"({"harness":"codex","x":{"deep":[1,2]},"x":3,"name":"Ann","description":"d",
    "workspaces":[{"root":"/w"},["/v","scan"]],"progress":[1,"a"],"avatar":null,
    "created_at":"2024-05-01T12:00:00+02:00","generation":-4})");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->name, "Ann");
  EXPECT_EQ(p->purpose, "d");
  EXPECT_FALSE(p->avatar);
  EXPECT_EQ(p->generation, -4);
  ASSERT_EQ(p->workspaces.size(), 2u);
  EXPECT_EQ(p->workspaces[0].source, "manual");
  EXPECT_EQ(p->workspaces[1].source, "scan");
  EXPECT_EQ(*p->progress, nlohmann::json::parse(R"([1,"a"])"));
  EXPECT_EQ(datetime::format_rfc3339(*p->created_at), "2024-05-01T10:00:00Z");
}

// The column shows which character is blamed: the closing quote of a repeated key, the last
// character of a wrong scalar, the closing bracket when a field is missing. In the first case the
// second name key fills columns 27 to 32, so 32 is reported. A repeat through an alias is worded
// with the main key, purpose. An integer too large for i64 is an invalid value, not an invalid
// type.
TEST(JsonDecode, RefusalsNameTheFaultAndEndWithItsPosition) {
  struct Case {
    std::string_view text, want;
  };
  for (auto [text, want] : {
           Case{R"({"name":"a","harness":"h","name":"b"})", "duplicate field `name` at line 1 column 32"},
           Case{R"({"name":"a","purpose":"p","description":"d","harness":"h"})",
                "duplicate field `purpose` at line 1 column 39"},
           Case{"{\"harness\":\"h\"\n}", "missing field `name` at line 2 column 1"},
           Case{R"({"name":"a"})", "missing field `harness` at line 1 column 12"},
           Case{R"({"name":5,"harness":"h"})",
                "invalid type: integer `5`, expected a string at line 1 column 9"},
           Case{R"({"name":null,"harness":"h"})",
                "invalid type: null, expected a string at line 1 column 12"},
           Case{R"({"name":"a","harness":"h","generation":1.5})",
                "invalid type: floating point `1.5`, expected i64 at line 1 column 42"},
           Case{R"({"name":"a","harness":"h","generation":"7"})",
                "invalid type: string \"7\", expected i64 at line 1 column 42"},
           Case{R"({"name":"a","harness":"h","generation":18446744073709551615})",
                "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 59"},
           Case{R"({"name":"a","harness":"h","workspaces":null})",
                "invalid type: null, expected a sequence at line 1 column 43"},
           Case{R"({"name":"a","harness":"h","created_at":"yesterday"})",
                "invalid value: string \"yesterday\", expected an RFC 3339 formatted date and time string at "
                "line 1 "
                "column 50"},
           Case{R"("text")", "invalid type: string \"text\", expected struct Profile at line 1 column 6"},
           Case{R"({"name":"a","harness":"h"} x)", "trailing characters at line 1 column 28"},
           Case{R"({"name":"a","harness":"h"}{})", "trailing characters at line 1 column 27"},
           Case{R"(["a"])", "invalid length 1, expected struct Profile with 8 elements at line 1 column 5"},
       }) {
    auto p = decode<Profile>(text);
    // Stops the test if decoding succeeded, because calling error() on a result that holds a value
    // is undefined behavior.
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().text, want) << text;
  }
}

// Even empty text must give a position. The unterminated string checks that its content is not
// copied into the message.
TEST(JsonDecode, SyntaxErrorsAreOneLineWithPositionAndNoInputEcho) {
  for (std::string_view text : {"", "{", "{\"a\":", "[1,]", "{\"a\" 1}", "tru", "\"secret-token-abc",
                                "{\"a\":\"\x01\"}", "\"\xff\""}) {
    auto p = parse(text);
    ASSERT_FALSE(p) << text;
    EXPECT_TRUE(ends_with_position(p.error().text)) << p.error().text;
    EXPECT_EQ(p.error().text.find('\n'), std::string::npos) << p.error().text;
    EXPECT_EQ(p.error().text.find("secret-token"), std::string::npos) << p.error().text;
  }
  // At the end of input the column is that of the last byte read; this text is 8 bytes long.
  EXPECT_EQ(parse("{\"a\":[1,").error().text, "EOF while parsing a value at line 1 column 8");
}

// The text is read by its length: a NUL byte ends nothing, and what follows the value must be white space.
TEST(JsonDecode, SyntaxErrorsNameWhatWasWrongAndWhere) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text, want;
  };
  // The sv suffix keeps NUL bytes inside the view. Without it the length would stop at the first
  // NUL, and the first case would be a valid empty object. Columns count bytes: a quote and a
  // two-byte letter end at column 3. A literal cut off by the end of the text is an EOF error, but
  // tru followed by a brace is an invalid literal at that brace.
  for (auto [text, want] : {
           Case{"{}\0junk"sv, "trailing characters at line 1 column 3"},
           Case{"{\"a\": 1}\0"sv, "trailing characters at line 1 column 9"},
           Case{"{\"discovery_enabled\": true}\0{\"x\": garbage"sv,
                "trailing characters at line 1 column 28"},
           Case{"[1,\0]"sv, "expected value at line 1 column 4"},
           Case{"\"a\0\""sv, "control character in string at line 1 column 3"},
           Case{R"({"a": tru})", "invalid literal at line 1 column 10"},
           Case{"{\n  \"a\": nul}", "invalid literal at line 2 column 11"},
           Case{R"({"a":-})", "invalid number at line 1 column 7"},
           Case{"01", "invalid number at line 1 column 2"},
           Case{"[1.e5]", "invalid number at line 1 column 4"},
           Case{"1e400", "number out of range at line 1 column 5"},
           Case{R"({"n": -2.5e999})", "number out of range at line 1 column 14"},
           Case{"tru", "EOF while parsing a value at line 1 column 3"},
           Case{"[1,]", "trailing comma at line 1 column 4"},
           Case{R"({"a":1,})", "trailing comma at line 1 column 8"},
           Case{R"({"a" 1})", "expected `:` at line 1 column 6"},
           Case{R"({1:2})", "key must be a string at line 1 column 2"},
           Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
           Case{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
           Case{R"("\x")", "invalid escape at line 1 column 3"},
           Case{R"("\u12g4")", "invalid escape at line 1 column 6"},
           Case{R"("\udc00")", "invalid unicode code point at line 1 column 7"},
           Case{R"("\ud800x")", "invalid unicode code point at line 1 column 7"},
           Case{"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},
           Case{"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
           Case{"\"\xC3\xA9", "EOF while parsing a value at line 1 column 3"},
       }) {
    auto p = parse(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().text, want);
  }
}

// Integers outside the 64-bit ranges become doubles: 18446744073709551616 is one above the
// unsigned maximum. Underflow reads as zero, while overflow such as 1e400 is refused. A leading
// byte order mark is skipped.
TEST(JsonDecode, ValuesReadAsWritten) {
  struct Case {
    std::string_view text;
    nlohmann::json want;
  };
  for (const auto& [text, want] : std::vector<Case>{
           {R"("\ud83d\ude00 é\n\u0041\/\"")", "\U0001F600 é\nA/\""},
           {"\xEF\xBB\xBF [true, false, null]", {true, false, nullptr}},
           {"-0", 0},
           {"1e-400", 0.0},
           {"18446744073709551616", 18446744073709551616.0},
           {"-9223372036854775809", -9223372036854775809.0},
           {"[0.5, 1E+2, -3]", {0.5, 100.0, -3}},
       }) {
    auto p = parse(text);
    ASSERT_TRUE(p) << text << ": " << p.error().text;
    // The library compares integers and floats by numeric value, so the -0 case does not fix which
    // number kind is stored.
    EXPECT_EQ(to_value(*p), want) << text;
  }
}

struct Pair {
  std::string first, second;
};

// Both fields are optional, so length could not be the reason to refuse an array; only the absent
// or_array call is.
Status json_read(Reader& r, const Node& n, Pair& p) {
  return Fields("struct Pair").optional("first", p.first).optional("second", p.second).read(r, n);
}

TEST(JsonDecode, ARecordTakesTheArrayFormOnlyWhenItSaysSo) {
  auto pair = decode<Pair>(R"(["a","b"])");
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text, "invalid type: sequence, expected struct Pair at line 1 column 1");
  // The same refusal from a parsed value ends without a position, because its nodes carry none.
  EXPECT_EQ(decode_value<Pair>(nlohmann::json::array({"a"})).error().text,
            "invalid type: sequence, expected struct Pair");
  auto scope = decode<Scope>(R"(["/w","scan"])");
  ASSERT_TRUE(scope) << scope.error().text;
  EXPECT_EQ(scope->source, "scan");
}

// The limit is inclusive: 127 levels pass, and the error points at the opening bracket of level
// 128.
TEST(JsonDecode, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "recursion limit exceeded at line 1 column 128");
}

// A missing field is reported under the path of the record that lacks it, so workspaces[0] appears
// without root. At the top level that path is empty and no prefix is written. A bad value is
// reported under its own full path.
TEST(JsonDecode, RequestBodiesNameThePathOfTheBadValue) {
  struct Case {
    std::string_view text, want;
  };
  for (auto [text, want] : {
           Case{R"({"name":"a","harness":"h","workspaces":[{"source":"x"}]})",
                "workspaces[0]: missing field `root` at line 1 column 54"},
           Case{R"({"name":"a","harness":"h","workspaces":[{"root":"/"},{"root":3}]})",
                "workspaces[1].root: invalid type: integer `3`, expected a string at line 1 column 62"},
           Case{R"({"name":7})", "name: invalid type: integer `7`, expected a string at line 1 column 9"},
           Case{R"({"harness":"h"})", "missing field `name` at line 1 column 15"},
       }) {
    auto p = decode<Profile>(text, /*with_path=*/true);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().text, want);
  }
}

TEST(JsonDecode, ParsedValuesFollowTheSameRulesWithoutPositions) {
  // The nested braces matter: the innermost pair is a key with its value, the next level makes it
  // an object, and the outer one makes an array of one object.
  auto ok = decode_value<Profile>(
      nlohmann::json{{"name", "A"}, {"harness", "h"}, {"workspaces", {{{"root", "/r"}}}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->workspaces.at(0).root, "/r");
  auto bad = decode_value<Profile>(nlohmann::json{{"harness", "h"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "missing field `name`");
}

// The tree keeps both a members, and the conversion to a generic value keeps the last, 2. The two
// large numbers sit at the unsigned maximum and the signed minimum, so a detour through double
// would lose exactness for the first. 1e2 stays a float although its value is whole.
TEST(JsonDecode, AnyJsonKeepsNumbersAndLastRepeatedKey) {
  auto n = parse(R"({"a":1,"a":2,"big":18446744073709551615,"neg":-9223372036854775808,"f":0.5,"e":1e2})");
  ASSERT_TRUE(n);
  auto v = to_value(*n);
  EXPECT_EQ(v["a"], 2);
  EXPECT_EQ(v["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(v["neg"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
}

TEST(JsonWrite, WireIsCompactWithSortedKeysAndFilesArePretty) {
  nlohmann::json v = {{"b", 1}, {"a", {{"d", nullptr}, {"c", "x"}}}};
  EXPECT_EQ(to_wire(v), R"({"a":{"c":"x","d":null},"b":1})");
  // An ordered value is needed to show that the file form keeps insertion order: z stays before a,
  // where the plain type would sort them.
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = nlohmann::ordered_json::array({"é"});
  EXPECT_EQ(to_pretty(o), "{\n  \"z\": 1,\n  \"a\": [\n    \"é\"\n  ]\n}\n");
  // The lone byte FF is not valid UTF-8 and comes out as the three bytes of U+FFFD; the library's
  // default dump would throw instead.
  EXPECT_EQ(to_wire(nlohmann::json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

// Tags are applied at every level, so array items and object values carry their own. The object is
// built with k first but prints a first, since the plain JSON type sorts its keys.
TEST(JsonWrite, TaggedForm) {
  struct Case {
    nlohmann::json value;
    std::string_view want;
  };
  for (const auto& [value, want] : std::vector<Case>{
           {nullptr, "Null"},
           {true, "Bool(true)"},
           {-32601, "Number(-32601)"},
           {1.5, "Number(1.5)"},
           {"a\"b", R"(String("a\"b"))"},
           {nlohmann::json::array({1, "x"}), R"(Array [Number(1), String("x")])"},
           {nlohmann::json::array(), "Array []"},
           {nlohmann::json{{"k", false}, {"a", nullptr}}, R"(Object {"a": Null, "k": Bool(false)})"},
       })
    EXPECT_EQ(tagged(value), want);
}

}  // namespace
}  // namespace quillory::json
