// Generated command lines for the document commands: whatever words a user or a script passes, the flags
// read back as given, every tool's arguments carry the values verbatim and can be sent, and every refusal
// stays one line.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/property_support.h"
#include "base/text.h"
#include "cli/doc_cli_flags.h"
#include "cli/doc_cli_tools.h"

namespace quillory::doc_cli {
namespace {

namespace ps = property_support;
using Json = nlohmann::json;

const std::vector<std::string> FLAG_NAMES = {"--document-id",
                                             "--view",
                                             "--cursor",
                                             "--limit",
                                             "--version-id",
                                             "--component-id",
                                             "--resource-id",
                                             "--source-id",
                                             "--thread-id",
                                             "--email",
                                             "--role",
                                             "--catalog-version",
                                             "--expected-grant-revision",
                                             "--emails",
                                             "--idempotency-key",
                                             "--summary",
                                             "--base-version-id"};

// A word as a shell passes it: any bytes but NUL, which argv cannot hold.
rc::Gen<std::string> argv_word() {
  return rc::gen::oneOf(
      rc::gen::map(ps::any_bytes(),
                   [](std::string s) {
                     std::erase(s, '\0');
                     return s;
                   }),
      rc::gen::map(ps::utf8_text(),
                   [](std::string s) {
                     std::erase(s, '\0');
                     return s;
                   }),
      rc::gen::element<std::string>("", "-", "--", "--raw", "--view", "=", "a=b", "10", "-1",
                                    "18446744073709551616", "overview", "outline", " 7 ", "a,b,,c"));
}

bool one_line(const std::string& text) {
  return text.find('\n') == std::string::npos && text.find('\r') == std::string::npos;
}

// Flag values written either as "--flag value" or as "--flag=value" read back as the last one given.
RC_GTEST_PROP(DocFlagsProperty, FlagsReadBackAsGiven, ()) {
  const auto given = *rc::gen::container<std::vector<std::pair<std::string, std::string>>>(
      rc::gen::pair(rc::gen::elementOf(FLAG_NAMES), argv_word()));
  std::vector<std::string> words;
  std::map<std::string, std::string> expected;
  for (const auto& [flag, value] : given) {
    if (*rc::gen::arbitrary<bool>()) {
      words.push_back(flag + "=" + value);
    } else {
      words.push_back(flag);
      words.push_back(value);
    }
    expected[flag] = value;
  }
  const auto flags = parse_flags(words);
  RC_ASSERT(flags.has_value());
  const std::map<std::string, std::string> read(flags->values.begin(), flags->values.end());
  RC_ASSERT(read == expected);
  RC_ASSERT_FALSE(flags->raw);
}

RC_GTEST_PROP(DocFlagsProperty, AnyWordsEitherReadOrGiveOneLineRefusal, ()) {
  const auto words = *rc::gen::container<std::vector<std::string>>(
      rc::gen::oneOf(argv_word(), rc::gen::elementOf(FLAG_NAMES)));
  const auto flags = parse_flags(words);
  if (!flags) RC_ASSERT(one_line(flags.error()));
  const auto common = parse_common(words);
  if (!common) RC_ASSERT(one_line(common.error()));
}

// Every tool's arguments from any flag values: a one-line refusal, or an object that can be sent (its JSON
// text is UTF-8 whatever the words were) and that carries each UTF-8 value it took from a flag unchanged.
RC_GTEST_PROP(DocFlagsProperty, ToolArgumentsCarryValuesVerbatimOrRefuseOnOneLine, ()) {
  Flags flags;
  const auto given = *rc::gen::container<std::vector<std::pair<std::string, std::string>>>(
      rc::gen::pair(rc::gen::elementOf(FLAG_NAMES), argv_word()));
  for (const auto& [flag, value] : given) flags.values.insert_or_assign(flag, value);

  std::vector<Expected<Json>> built;
  for (std::string_view word : {"list", "get", "component", "comments", "comment-thread", "versions",
                                "version", "share", "collaborators", "revoke", "open"})
    built.push_back(find_docs_subcommand(word)->build(flags));
  built.push_back(build_catalog_args(flags));
  const std::string markdown = *ps::utf8_text();
  built.push_back(build_update_document_args(flags, markdown));
  built.push_back(build_publish_document_args(flags, markdown));

  for (const auto& arguments : built) {
    if (!arguments) {
      RC_ASSERT(one_line(arguments.error()));
      continue;
    }
    RC_ASSERT(arguments->is_object());
    // What goes on the wire: text that is not UTF-8 (a shell can pass any bytes) is sent replaced, never
    // made a reason to fail after sign-in.
    const std::string wire = json::to_wire(*arguments);
    RC_ASSERT(text::is_valid_utf8(wire));
    RC_ASSERT(Json::parse(wire).is_object());
    for (const char* member :
         {"document_id", "cursor", "version_id", "component_id", "resource_id", "source_id"}) {
      if (!arguments->contains(member) || !(*arguments)[member].is_string()) continue;
      const std::string flag = "--" + std::string(member);
      std::string dashed = flag;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      if (const std::string* value = flags.find(dashed))
        RC_ASSERT((*arguments)[member].get<std::string>() == *value);
    }
  }
}

// The JSON of --args: any text is read or refused on one line, and what is read is one value that writes
// back to the same value.
RC_GTEST_PROP(DocFlagsProperty, ArgsJsonIsReadStrictly, ()) {
  const std::string text = *rc::gen::oneOf(ps::any_bytes(), ps::damaged(R"({"a":[1,2,{"b":"c"}],"d":null})"),
                                           rc::gen::just<std::string>(R"({"a":1,"a":2})"));
  const auto value = parse_json_value(text);
  if (!value) {
    RC_ASSERT(one_line(value.error()));
    return;
  }
  RC_ASSERT(Json::parse(value->dump()) == *value);
}

}  // namespace
}  // namespace quillory::doc_cli
