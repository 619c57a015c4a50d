// The document commands' reading of words and the arguments they build, without any network: flag
// reading, argument and markdown sources, the strict JSON reader, every builder's conversions and
// refusals, the authoring session, payload extraction and the help screen.
#include "cli/doc_cli_flags.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/test_support.h"
#include "cli/doc_cli_commands.h"
#include "cli/doc_cli_mcp.h"
#include "cli/doc_cli_tools.h"

namespace quillory::doc_cli {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using Words = std::vector<std::string>;

// A parse failure is reported here without ending the test, and the caller goes on with empty
// flags. Use it only for words that must parse; a test of a parse refusal calls parse_flags
// itself.
Flags flags_of(const Words& words) {
  auto flags = parse_flags(words);
  EXPECT_TRUE(flags) << flags.error();
  return flags ? *flags : Flags{};
}

// Standard input replaced by a file holding `text` for the life of the object.
class StdinFrom {
 public:
  // Works on descriptor 0 itself, so any reader of that descriptor gets the file's bytes, whatever
  // layer it reads through.
  explicit StdinFrom(const std::string& text) {
    const auto path = dir_.path() / "stdin";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading below.
    std::ofstream(path, std::ios::binary) << text;
    // A second descriptor keeps the original input open, since dup2 closes whatever descriptor 0
    // referred to.
    saved_ = ::dup(STDIN_FILENO);
    // A regular file ends by itself, where a pipe would need its writer closed first, and it has a
    // read position that lseek can report.
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  // Puts the original input back before the members are destroyed, so descriptor 0 has already
  // left the file when its directory goes.
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // How far the commands read.
  static off_t offset() { return ::lseek(STDIN_FILENO, 0, SEEK_CUR); }

 private:
  // A member rather than a local of the constructor: the directory must exist before the
  // constructor's body writes into it and must outlive the destructor's body.
  test_support::TempDir dir_{"quillory-stdin"};
  // The duplicate of the original standard input, owned by this object and closed in the
  // destructor.
  int saved_ = -1;
};

// Fixes the grammar of the words in both readers: parse_flags, which accepts names it does not
// know, and parse_common, which takes nothing but the switch.
TEST(DocFlags, ReadsFlagsSwitchesAndRefusals) {
  // A non-empty `error` marks a case that must be refused; its `values` and `raw` are then not
  // looked at.
  struct Case {
    Words words;
    // The comparator has to be the one of Flags::values, because two maps compare only when their
    // types are the same.
    std::map<std::string, std::string, std::less<>> values;
    bool raw;
    std::string error;
  };
  // The first "=" splits a word, so "--limit=a=b" gives the value "a=b". "--raw=1" is an ordinary
  // flag with a value and leaves the switch off. "--resend" standing alone becomes "true", while
  // "--limit" standing alone is refused. "--colour" passes, since known names are checked in a
  // separate step. In the last case the words before "--cursor" are well formed, yet the whole
  // parse fails.
  const Case cases[] = {
      {{}, {}, false, ""},
      {{"--limit", "5"}, {{"--limit", "5"}}, false, ""},
      {{"--limit=5"}, {{"--limit", "5"}}, false, ""},
      {{"--limit=a=b"}, {{"--limit", "a=b"}}, false, ""},
      {{"--limit", "1", "--limit", "2"}, {{"--limit", "2"}}, false, ""},
      // A value is the next word whatever it is, so --raw here is a document id.
      {{"--document-id", "--raw"}, {{"--document-id", "--raw"}}, false, ""},
      {{"--raw", "--raw"}, {}, true, ""},
      {{"--raw=1"}, {{"--raw", "1"}}, false, ""},
      {{"--resend"}, {{"--resend", "true"}}, false, ""},
      {{"--resend=no"}, {{"--resend", "no"}}, false, ""},
      {{"--colour", "red"}, {{"--colour", "red"}}, false, ""},
      {{"extra"}, {}, false, "unexpected argument \"extra\""},
      {{"-x"}, {}, false, "unexpected argument \"-x\""},
      {{"-"}, {}, false, "unexpected argument \"-\""},
      {{""}, {}, false, "unexpected argument \"\""},
      {{"a\"\n"}, {}, false, "unexpected argument \"a\\\"\\n\""},
      {{"--"}, {}, false, "invalid flag --"},
      {{"--limit"}, {}, false, "--limit requires a value"},
      {{"--raw", "--view", "x", "--cursor"}, {}, false, "--cursor requires a value"},
  };
  for (const auto& c : cases) {
    // Adds the words of the case to every failure message below, as all the cases share the same
    // assertions.
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto flags = parse_flags(c.words);
    if (!c.error.empty()) {
      // Has to be an ASSERT: reading error() from a result that holds a value is undefined.
      ASSERT_FALSE(flags);
      EXPECT_EQ(flags.error(), c.error);
      continue;
    }
    ASSERT_TRUE(flags) << flags.error();
    EXPECT_EQ(flags->values, c.values);
    EXPECT_EQ(flags->raw, c.raw);
  }

  // An Expected equals a plain bool only when it holds a value, so a refusal could not pass for
  // false here.
  EXPECT_EQ(parse_common(Words{}), false);
  EXPECT_EQ(parse_common(Words{"--raw", "--raw"}), true);
  EXPECT_EQ(parse_common(Words{"--verbose"}).error(), "unknown flag \"--verbose\"");
  // The same word parses in parse_flags as a flag with the value "1"; here the spelling must match
  // exactly.
  EXPECT_EQ(parse_common(Words{"--raw=1"}).error(), "unknown flag \"--raw=1\"");
}

// Holds the reader to one complete value per text, and to refusals whose wording tells what was
// wrong.
TEST(DocFlags, StrictJsonReaderRefusesWhatALenientOneWouldGuess) {
  EXPECT_EQ(*parse_json_value("[1]"), Json::array({1}));
  // White space around the value is allowed, a line break included; only other text after the
  // value counts as trailing.
  EXPECT_EQ(*parse_json_value(" {\"a\": {\"b\": [true, null]}} \n"),
            Json::parse(R"({"a":{"b":[true,null]}})"));
  // This is 2^64 - 1, the largest unsigned 64-bit number. It lies above the signed range, hence
  // the suffix on the expected literal.
  EXPECT_EQ(*parse_json_value("18446744073709551615"), Json(18446744073709551615ull));
  // `error` is only a part of the message, as the full text can go on with a position.
  struct Case {
    std::string text, error;
  };
  // The repeated "x" sits in an object inside an object inside an array, so checking only the
  // outermost keys would not be enough. The 200 brackets are balanced, which leaves the depth as
  // the only ground for refusing the last text.
  const Case cases[] = {
      {"{", "EOF while parsing"},
      {"", "EOF while parsing a value"},
      {"{} x", "trailing characters"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column"},
      {R"([{"k":{"x":1,"x":1}}])", "duplicate field `x`"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit"},
  };
  for (const auto& c : cases) {
    auto value = parse_json_value(c.text);
    ASSERT_FALSE(value) << c.text;
    // The first 20 characters identify a case well enough and keep the 400 brackets of the deepest
    // one out of the output.
    EXPECT_THAT(value.error(), HasSubstr(c.error)) << c.text.substr(0, 20);
  }
}

// Walks each source in turn, the precedence of the inline flag over the file flag, and the exact
// wording when a source is missing or unreadable.
TEST(DocFlags, ArgumentsAndMarkdownComeFromFlagsFilesOrStandardInput) {
  test_support::TempDir dir{"quillory-docargs"};
  const auto file = (dir.path() / "args.json").string();
  std::ofstream(file) << R"({"from":"file"})";
  const auto md = (dir.path() / "doc.md").string();
  std::ofstream(md) << "# Title\n";
  const auto bad = (dir.path() / "bad.md").string();
  // The byte 0xFF can occur nowhere in UTF-8, so this file is invalid from its first byte.
  std::ofstream(bad) << "\xff\xfe";

  // There are two layers: the star opens the Expected, and the optional inside it is empty. Absent
  // arguments are thus a success, told apart from an empty object, which resolve_args_object puts
  // in their place.
  EXPECT_EQ(*resolve_optional_args_object(flags_of({})), std::nullopt);
  EXPECT_EQ(*resolve_args_object(flags_of({})), Json::object());
  EXPECT_EQ(*resolve_args_object(flags_of({"--args-file", file})), Json::parse(R"({"from":"file"})"));
  // --args wins over --args-file.
  EXPECT_EQ(*resolve_args_object(flags_of({"--args-file", file, "--args", "[1]"})), Json::array({1}));
  // The reader's own message follows a prefix added on the way, so only the beginning is compared.
  EXPECT_THAT(resolve_args_object(flags_of({"--args", "{"})).error(),
              StartsWith("invalid JSON: EOF while parsing"));
  // The message carries the path as given and the system's own text for the failure.
  EXPECT_EQ(resolve_args_object(flags_of({"--args-file", file + ".none"})).error(),
            "read " + file + ".none: No such file or directory");

  // An empty value is still a given value: it makes an empty document and must not fall into the
  // "markdown required" refusal tested below.
  EXPECT_EQ(*resolve_markdown(flags_of({"--markdown", ""})), "");
  EXPECT_EQ(*resolve_markdown(flags_of({"--markdown-file", md, "--markdown", "inline"})), "inline");
  EXPECT_EQ(*resolve_markdown(flags_of({"--markdown-file", md})), "# Title\n");
  EXPECT_EQ(resolve_markdown(flags_of({"--markdown-file", bad})).error(),
            "read " + bad + ": stream did not contain valid UTF-8");
  // A directory must fail with the system's reason instead of yielding an empty text.
  EXPECT_EQ(resolve_markdown(flags_of({"--markdown-file", dir.path().string()})).error(),
            "read " + dir.path().string() + ": Is a directory");
  // Unlike the JSON arguments, markdown has no default, so its absence is a refusal that lists the
  // ways to pass it.
  EXPECT_EQ(resolve_markdown(flags_of({})).error(),
            "markdown required: pass --markdown TEXT, --markdown-file PATH, or --markdown-file - (stdin)");

  {
    // Each replacement lives in its own block, so the real input is back before the next one is
    // set up. Here "-" in --args also wins over a file that exists.
    StdinFrom in(R"({"from":"stdin"})");
    EXPECT_EQ(*resolve_args_object(flags_of({"--args", "-", "--args-file", file})),
              Json::parse(R"({"from":"stdin"})"));
  }
  {
    StdinFrom in("text from stdin");
    EXPECT_EQ(*resolve_markdown(flags_of({"--markdown-file", "-"})), "text from stdin");
  }
  {
    // 0xC3 opens a two-byte sequence whose second byte never comes, so the check has to catch a
    // character cut off by the end of the text. The refusal says "stdin" where a file's would give
    // its path.
    StdinFrom in("\xc3");
    EXPECT_EQ(resolve_markdown(flags_of({"--markdown", "-"})).error(),
              "read stdin: stream did not contain valid UTF-8");
  }
}

// The check applies the same precedence as the two resolvers; if either side's order changed
// alone, a command could be refused wrongly or find its input already used up.
TEST(DocFlags, StandardInputFeedsOnlyOneOfArgumentsAndMarkdown) {
  const std::string refusal =
      "standard input can feed only one of --args/--args-file and --markdown/--markdown-file";
  struct Case {
    Words words;
    bool refused;
  };
  // The third case is refused although a markdown file is named, because --markdown wins and is
  // "-". In the fourth, --args is "{}", so the "-" of --args-file is never used and markdown may
  // have the input.
  const Case cases[] = {
      {{"--args", "-", "--markdown-file", "-"}, true},
      {{"--args-file", "-", "--markdown", "-"}, true},
      {{"--args", "-", "--markdown", "-", "--markdown-file", "x"}, true},
      // The flag that wins decides: these read standard input once at most.
      {{"--args", "{}", "--args-file", "-", "--markdown", "-"}, false},
      {{"--args", "-", "--markdown", "text", "--markdown-file", "-"}, false},
      {{"--args", "-"}, false},
      {{"--markdown", "-"}, false},
  };
  // No input is set up for these cases: the answer must follow from the flag values alone.
  for (const auto& c : cases) {
    auto checked = check_single_stdin_reader(flags_of(c.words));
    EXPECT_EQ(!checked, c.refused) << testing::PrintToString(c.words);
    if (!checked) {
      EXPECT_EQ(checked.error(), refusal);
    }
  }
}

// Runs each builder on parsed words and compares the whole argument object, so a member too many
// fails as surely as one missing. Where several things are wrong, the case fixes which refusal
// comes first.
TEST(DocBuilders, EachToolGetsItsMembersOrTheFirstRefusal) {
  struct Case {
    // A pointer to the builder under test lets one table and one loop serve all the tools.
    Builder build;
    Words words;
    std::string want;  // the arguments as JSON, or the refusal
  };
  // Limits take a leading plus and reach 2^64 - 1; one more is refused, not wrapped. Grant
  // revisions are signed and reach -2^63. An empty document id is refused, but an id of two blanks
  // passes untrimmed. An empty --component-id still counts as the one id given. The list " a, ,b "
  // becomes ["a","b"], and an empty list stays as []. "--limit x" meets the view's refusal in
  // get_document before the number is examined, while build_component_args examines the number
  // before it counts the ids.
  const Case cases[] = {
      {build_catalog_args, {}, "{}"},
      {build_catalog_args,
       {"--document-id", "d", "--catalog-version", "v", "--section", "s", "--item-id", "i", "--cursor", "c",
        "--limit", "2", "--colour", "red"},
       R"({"catalog_version":"v","cursor":"c","document_id":"d","item_id":"i","limit":2,"section":"s"})"},
      {build_list_documents_args, {}, R"({"limit":10,"view":"my"})"},
      {build_list_documents_args, {"--view", "all", "--limit", "3"}, R"({"limit":3,"view":"all"})"},
      {build_list_documents_args, {"--limit", "+5"}, R"({"limit":5,"view":"my"})"},
      {build_list_documents_args,
       {"--limit", "18446744073709551615"},
       R"({"limit":18446744073709551615,"view":"my"})"},
      {build_list_documents_args, {"--limit", "-1"}, "--limit must be a non-negative integer"},
      {build_list_documents_args, {"--limit", "1.0"}, "--limit must be a non-negative integer"},
      {build_list_documents_args, {"--limit", ""}, "--limit must be a non-negative integer"},
      {build_list_documents_args, {"--limit", "+"}, "--limit must be a non-negative integer"},
      {build_list_documents_args, {"--limit", " 5"}, "--limit must be a non-negative integer"},
      {build_list_documents_args,
       {"--limit", "18446744073709551616"},
       "--limit must be a non-negative integer"},
      {build_get_document_args, {}, "--document-id is required"},
      {build_get_document_args, {"--document-id", ""}, "--document-id requires a non-empty value"},
      {build_get_document_args, {"--document-id", "  "}, R"({"document_id":"  "})"},
      {build_get_document_args,
       {"--document-id", "d", "--cursor", "c"},
       "overview view forbids --cursor/--limit; use --view outline|resources|sources"},
      {build_get_document_args,
       {"--document-id", "d", "--view", "overview", "--limit", "x"},
       "overview view forbids --cursor/--limit; use --view outline|resources|sources"},
      {build_get_document_args,
       {"--document-id", "d", "--cursor", "c", "--view", "outline"},
       R"({"cursor":"c","document_id":"d","view":"outline"})"},
      {build_component_args,
       {"--document-id", "d"},
       "exactly one of --component-id, --resource-id, or --source-id is required"},
      {build_component_args,
       {"--document-id", "d", "--component-id", "c", "--source-id", "s"},
       "exactly one of --component-id, --resource-id, or --source-id is required"},
      {build_component_args,
       {"--document-id", "d", "--limit", "x"},
       "--limit must be a non-negative integer"},
      {build_component_args,
       {"--document-id", "d", "--component-id", "", "--version-id", "v"},
       R"({"component_id":"","document_id":"d","version_id":"v"})"},
      {build_comments_args,
       {"--document-id", "d", "--thread-ids", " a, ,b ", "--needs-verification", "yes", "--status", "open",
        "--origin-version-id", "o", "--anchor-version-id", "n"},
       R"({"anchor_version_id":"n","document_id":"d","needs_verification":true,"origin_version_id":"o","status":"open","thread_ids":["a","b"]})"},
      {build_comments_args,
       {"--document-id", "d", "--thread-ids", "", "--needs-verification", "0"},
       R"({"document_id":"d","needs_verification":false,"thread_ids":[]})"},
      {build_comments_args,
       {"--document-id", "d", "--needs-verification", "TRUE"},
       "expected boolean, got \"TRUE\""},
      {build_comment_thread_args, {"--document-id", "d"}, "--thread-id is required"},
      {build_comment_thread_args,
       {"--document-id", "d", "--thread-id", "t", "--limit", "1"},
       R"({"document_id":"d","limit":1,"thread_id":"t"})"},
      {build_versions_args,
       {"--document-id", "d", "--status", "a,b"},
       R"({"document_id":"d","statuses":["a","b"]})"},
      {build_versions_args,
       {"--document-id", "d", "--status", "a", "--statuses", "c"},
       R"({"document_id":"d","statuses":["c"]})"},
      {build_version_args, {"--document-id", "d", "--version-id", "v"}, "--view is required"},
      {build_version_args,
       {"--document-id", "d", "--version-id", "v", "--view", "summary", "--limit", "5"},
       "view=summary forbids --cursor/--limit"},
      {build_version_args,
       {"--document-id", "d", "--version-id", "v", "--view", "summary"},
       R"({"document_id":"d","version_id":"v","view":"summary"})"},
      {build_version_args,
       {"--document-id", "d", "--version-id", "v", "--view", "outline", "--limit", "5"},
       R"({"document_id":"d","limit":5,"version_id":"v","view":"outline"})"},
      {build_version_args,
       {"--document-id", "d", "--version-id", "v", "--view", "component"},
       "view=component requires --component-id"},
      {build_version_args,
       {"--document-id", "d", "--version-id", "v", "--view", "resource", "--component-id", "c"},
       "view=resource requires --resource-id"},
      {build_version_args,
       {"--document-id", "d", "--version-id", "v", "--view", "Weird", "--cursor", "c"},
       R"({"cursor":"c","document_id":"d","version_id":"v","view":"Weird"})"},
      {build_share_args,
       {"--document-id", "d", "--email", "e", "--role", "r"},
       "--idempotency-key is required"},
      {build_share_args,
       {"--document-id", "d", "--email", "e", "--role", "r", "--idempotency-key", "k",
        "--expected-grant-revision", "1.5"},
       "--expected-grant-revision must be an integer"},
      {build_share_args,
       {"--document-id", "d", "--email", "e", "--role", "r", "--idempotency-key", "k", "--resend"},
       R"({"document_id":"d","email":"e","idempotency_key":"k","resend":true,"role":"r"})"},
      {build_collaborators_args,
       {"--document-id", "d", "--status", "s", "--cursor", "c"},
       R"({"cursor":"c","document_id":"d","status":"s"})"},
      {build_revoke_args, {"--expected-grant-revision", "1"}, "--document-id is required"},
      {build_revoke_args,
       {"--document-id", "d", "--grant-id", "g", "--idempotency-key", "k"},
       "--expected-grant-revision is required"},
      {build_revoke_args,
       {"--document-id", "d", "--grant-id", "g", "--idempotency-key", "k", "--expected-grant-revision", "-3"},
       R"({"document_id":"d","expected_grant_revision":-3,"grant_id":"g","idempotency_key":"k"})"},
      {build_revoke_args,
       {"--document-id", "d", "--grant-id", "g", "--idempotency-key", "k", "--expected-grant-revision",
        "9223372036854775808"},
       "--expected-grant-revision must be an integer"},
      {build_revoke_args,
       {"--document-id", "d", "--grant-id", "g", "--idempotency-key", "k", "--expected-grant-revision",
        "-9223372036854775808"},
       R"({"document_id":"d","expected_grant_revision":-9223372036854775808,"grant_id":"g","idempotency_key":"k"})"},
      {build_open_args,
       {"--document-id", "d", "--mode", "review", "--component-id", "c"},
       R"({"component_id":"c","document_id":"d","mode":"review"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // Only parsing comes before the builder, so "--colour red" reaches build_catalog_args and must
    // leave no trace in the arguments.
    auto built = c.build(flags_of(c.words));
    // An expected text that begins with a brace is an argument object, any other is a refusal.
    // This works as long as no refusal begins with a brace.
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(built) << built.error();
      // Parsed values are compared, so neither the order of members nor spacing in the expected
      // text matters.
      EXPECT_EQ(*built, Json::parse(c.want));
    } else {
      ASSERT_FALSE(built) << built->dump();
      EXPECT_EQ(built.error(), c.want);
    }
  }
}

// The handle comes from the idempotency key where there is one, so a command repeated with the
// same key names the same session.
TEST(DocBuilders, AuthoringSessionIsSeededFromTheTrimmedKeyOrAFreshUuid) {
  Json args = Json::object();
  // The blanks around the key must not get into the handle: " k1 " gives "cli-k1".
  ensure_authoring_session(args, " k1 ");
  EXPECT_EQ(args["authoring_session"],
            Json::parse(R"({"depth":"rebuild_with_resources","harness_family":"quillory_cli",
                                                      "mcp":["quillory"],"session_handle":"cli-k1"})"));
  // A key of blanks is empty once trimmed and has to behave like no key at all; otherwise such
  // commands would all share the handle "cli-".
  for (const std::optional<std::string>& seed :
       {std::optional<std::string>("   "), std::optional<std::string>()}) {
    Json fresh = Json::object();
    ensure_authoring_session(fresh, seed);
    // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
    EXPECT_THAT(fresh["authoring_session"]["session_handle"].get<std::string>(),
                MatchesRegex("cli-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  }
  // Presence decides, not the value: even a null session set by the caller is left as it is.
  Json given = {{"authoring_session", nullptr}};
  ensure_authoring_session(given, "k");
  EXPECT_EQ(given, (Json{{"authoring_session", nullptr}}));

  // Goes through the whole builder to show that the --idempotency-key flag is what seeds the
  // session.
  auto publish = build_publish_document_args(flags_of({"--idempotency-key", "k", "--slug", "s"}), "md");
  ASSERT_TRUE(publish) << publish.error();
  EXPECT_EQ((*publish)["authoring_session"]["session_handle"], "cli-k");
  EXPECT_EQ((*publish)["slug"], "s");
  EXPECT_EQ((*publish)["markdown"], "md");
  // An update without a key is refused, so the random handle never stands in for a missing key
  // here. The empty markdown is not what is refused.
  EXPECT_EQ(build_update_document_args(
                flags_of({"--document-id", "d", "--base-version-id", "b", "--summary", "s"}), "")
                .error(),
            "--idempotency-key is required");
}

// Covers the order in which a tool's answer is searched, then the two small readers of names and
// errors.
TEST(DocPrinting, PayloadIsStructuredContentElseTheFirstTextItemElseTheResult) {
  struct Case {
    std::string result, payload;
  };
  // A null structuredContent is still present and wins over the text "1". In the third case the
  // image and the item whose text is a number are skipped, and the string after them is parsed.
  // Text with a tail after its JSON is kept whole as a string. Content that is an object instead
  // of an array is not searched, so the whole result comes back.
  const Case cases[] = {
      {R"({"structuredContent":null,"content":[{"type":"text","text":"1"}]})", "null"},
      {R"({"structuredContent":[2],"content":[]})", "[2]"},
      {R"({"content":[{"type":"image"},{"type":"text","text":7},{"type":"text","text":"{\"b\":1,\"a\":2}"}]})",
       R"({"a":2,"b":1})"},
      {R"({"content":[{"type":"text","text":"not found"}]})", R"("not found")"},
      {R"({"content":[{"type":"text","text":"{\"x\":1} tail"}]})", R"("{\"x\":1} tail")"},
      {R"({"content":{"type":"text","text":"1"}})", R"({"content":{"text":"1","type":"text"}})"},
      {R"([1])", "[1]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_payload(Json::parse(c.result)), Json::parse(c.payload)) << c.result;
  // A server's text nested deeper than the reader allows stays text, so printing it cannot exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The extra pair of braces makes `content` an array of one item. Without it `content` would be
  // an object, and the text would never be looked at.
  EXPECT_EQ(extract_payload(Json{{"content", {{{"type", "text"}, {"text", deep}}}}}), Json(deep));

  // Items without a name, or with one that is not a string, are passed over while the others keep
  // their order.
  EXPECT_EQ(tool_names(Json::parse(R"({"tools":[{"name":"a"},{"title":"x"},{"name":3},{"name":"b"}]})")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(tool_names(Json::parse(R"({"tools":{}})")).empty());
  // The phrase is found although more text follows it, so a hint appended to the message does not
  // hide the status.
  EXPECT_TRUE(is_unauthorized("mcp unauthorized (status 401); try login again"));
  EXPECT_FALSE(is_unauthorized("mcp status 403"));
}

// Checks the number of lines and a few of them by position, so adding or removing a line means
// updating the count and the indices here.
TEST(DocHelp, FortyLinesNamingTheProgram) {
  const std::string help = help_text("quillory");
  std::vector<std::string> lines;
  // The step is taken inside the body, to the character after each line break.
  for (std::size_t start = 0; start < help.size();) {
    const auto end = help.find('\n', start);
    // Must end the test: npos + 1 wraps to 0, and the loop would start over at the first line
    // without end.
    ASSERT_NE(end, std::string::npos) << "the help ends with a line break";
    lines.push_back(help.substr(start, end - start));
    start = end + 1;
  }
  // Also guards the fixed, zero-based indices below, which would otherwise read past the end of a
  // shorter list.
  ASSERT_EQ(lines.size(), 40u) << help;
  EXPECT_EQ(lines.front(), "quillory — document commands (MCP parity)");
  EXPECT_EQ(lines[6], "  quillory whoami [--raw]");
  EXPECT_EQ(lines[23], "  # note: view=summary forbids --cursor/--limit");
  EXPECT_EQ(lines[35], "  QUILLORY_DESKTOP_KEYRING_SERVICE  override keyring service (isolated profiles)");
  EXPECT_EQ(lines.back(), "Transport: Streamable HTTP MCP at {base_url}/mcp — identical to the MCP tools.");
  // Looks for a format field left unfilled. The literal "{base_url}" of the last line is meant to
  // stay and does not match.
  EXPECT_THAT(help, Not(HasSubstr("{} ")));
}

}  // namespace
}  // namespace quillory::doc_cli
