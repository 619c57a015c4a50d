// Generated inputs for what discovery reads from other programs: the files of a harness (configuration
// lines, session histories, capped reads, command lines in them) and the output of the Node.js tools.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <fstream>

#include "base/json.h"
#include "base/property_support.h"
#include "base/test_support.h"
#include "base/text.h"
#include "discovery/harness_scan.h"
#include "discovery/harness_scan_readers.h"
#include "discovery/node_runtime.h"

namespace quillory {
namespace {

namespace ps = property_support;
namespace hs = harness_scan;
using Json = nlohmann::json;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes that are sometimes long enough to cross the reader's buffer more than once.
rc::Gen<std::string> file_text() {
  return rc::gen::oneOf(ps::utf8_text(), ps::any_bytes(), rc::gen::map(ps::utf8_text(), [](std::string s) {
                          return s + std::string(3 * hs::HISTORY_BUFFER_BYTES / 2, 'a') + s;
                        }));
}

// ---- capped reads ----

RC_GTEST_PROP(HarnessFilesProperty, CappedReadsGiveThePrefixWhenItIsText, ()) {
  test_support::TempDir dir("scan-prop");
  const std::string bytes = *file_text();
  const auto cap = *rc::gen::inRange<std::uint64_t>(0, bytes.size() + 3);
  write_file(dir.path() / "config.toml", bytes);
  const auto read = hs::read_capped(dir.path() / "config.toml", cap);
  const std::string prefix = bytes.substr(0, static_cast<std::size_t>(cap));
  if (text::is_valid_utf8(prefix))
    RC_ASSERT(read == prefix);
  else
    RC_ASSERT_FALSE(read.has_value());
}

// ---- history lines ----

// The model of the history reader: the first max_bytes of the file, split at line feeds; each whole line
// that parses is handed on, in order; a line that is not UTF-8 ends the file; the last line counts only
// when it was read to its end.
std::vector<Json> expected_lines(const std::string& bytes, std::uint64_t max_bytes) {
  const std::string read =
      bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, bytes.size())));
  std::vector<Json> out;
  std::size_t start = 0;
  while (start < read.size()) {
    const auto nl = read.find('\n', start);
    if (nl == std::string::npos && bytes.size() > max_bytes) break;  // cut by the cap
    const std::string line = read.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!text::is_valid_utf8(line)) break;
    if (auto tree = json::parse(text::trim_end(line))) out.push_back(json::to_value(*tree));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

RC_GTEST_PROP(HarnessFilesProperty, HistoryLinesComeOutWholeAndInOrderWithinTheCap, ()) {
  std::string bytes;
  const auto lines = *rc::gen::inRange(0, 8);
  for (int i = 0; i < lines; ++i) {
    switch (*rc::gen::inRange(0, 5)) {
      case 0:
        bytes += *file_text();
        break;
      case 1:
        bytes += json::to_wire(Json{{"text", std::string(*rc::gen::inRange<std::size_t>(0, 20'000), 'x')}});
        break;
      default:
        bytes += json::to_wire(*ps::json_value(2));
        break;
    }
    bytes += *rc::gen::element<std::string>("\n", "\r\n", " \n");
  }
  if (*rc::gen::arbitrary<bool>() && !bytes.empty()) bytes.pop_back();
  const auto max_bytes = *rc::gen::oneOf(rc::gen::inRange<std::uint64_t>(0, bytes.size() + 2),
                                         rc::gen::just<std::uint64_t>(bytes.size()));
  test_support::TempDir dir("scan-prop");
  write_file(dir.path() / "session.jsonl", bytes);
  std::vector<Json> got;
  hs::read_history(dir.path() / "session.jsonl", max_bytes,
                   [&](const json::Node& line) { got.push_back(json::to_value(line)); });
  RC_ASSERT(got == expected_lines(bytes, max_bytes));
}

// ---- configuration lines ----

RC_GTEST_PROP(HarnessConfigProperty, AKeyWrittenInASectionIsFoundThere, ()) {
  const std::string section =
      *rc::gen::element<std::string>("model_providers.x", "mcp_servers.github", "", "a b");
  const std::string key = *rc::gen::element<std::string>("model", "model_reasoning_effort", "command");
  const std::string value = *rc::gen::suchThat(ps::utf8_text(), [](const std::string& v) {
    return v.find('\n') == std::string::npos && v.find('\r') == std::string::npos && text::trim(v) == v &&
           !v.starts_with('"') && !v.ends_with('"');
  });
  const std::string eol = *rc::gen::element<std::string>("\n", "\r\n");
  // Keys before the first header belong to no section: another section can only come first when the key
  // has a section of its own.
  std::string toml = *rc::gen::element<std::string>("", "# comment" + eol);
  if (!section.empty())
    toml += *rc::gen::element<std::string>("", "[other]" + eol + key + " = \"no\"" + eol) + "[" + section +
            "]" + eol;
  toml += "  " + key + " = \"" + value + "\"  " + eol;
  toml += *rc::gen::element<std::string>("", "[next]" + eol + key + " = \"later\"" + eol);
  RC_ASSERT(hs::toml_value(toml, section, key) == value);
}

RC_GTEST_PROP(HarnessConfigProperty, ServersFromAnyConfigStayWithinTheLimits, ()) {
  std::string toml;
  const auto sections = *rc::gen::inRange(0, 6);
  for (int i = 0; i < sections; ++i)
    toml += *rc::gen::element<std::string>("[mcp_servers.", "[[mcp_servers.", "[ mcp_servers.\"", "[x.") +
            *rc::gen::oneOf(ps::utf8_text(), ps::any_bytes(),
                            rc::gen::just(std::string(hs::MAX_SERVER_NAME_BYTES + 1, 'n'))) +
            *rc::gen::element<std::string>("]", "\"]", "]]", "") + "\n" + *file_text() + "\n";
  hs::Agg agg;
  // Configuration files reach this reader only when they are UTF-8.
  const std::string config = text::to_valid_utf8(*rc::gen::oneOf(rc::gen::just(toml), ps::damaged(toml)));
  hs::record_config_servers(agg, config, "/home/u/.codex/config.toml");
  const auto result = std::move(agg).finish("codex", {}, "", "", "");
  for (const auto& server : result.mcp) {
    RC_ASSERT(!server.name.empty());
    RC_ASSERT(server.name.size() <= hs::MAX_SERVER_NAME_BYTES);
    RC_ASSERT(server.name.find('.') == std::string::npos);
    RC_ASSERT(text::trim(server.name) == server.name);
  }
  // The result can always be stored and read back.
  auto back = json::decode<hs::ScanResult>(json::to_wire(Json(hs::to_json(result))));
  RC_ASSERT(back.has_value());
  RC_ASSERT(back->mcp == result.mcp);
}

// ---- command lines in histories ----

RC_GTEST_PROP(HarnessCommandProperty, OnlyTheProgramNameOfACommandIsKept, ()) {
  const std::string program =
      *rc::gen::element<std::string>("git", "/usr/bin/npm", "./run.sh", "python3", "~/bin/x");
  const std::string secret = "Zq9Xj7Wv";
  const std::string command =
      *rc::gen::element<std::string>("", "FOO=1 ", "sudo ", "env A=b ", "cd /tmp && ", "(") + program +
      " --token " + secret + " /home/u/" + secret + " " + *ps::utf8_text();
  const auto head = hs::command_head(command);
  RC_ASSERT(head.has_value());
  RC_ASSERT(head->find(secret) == std::string::npos);
  RC_ASSERT(head->find('/') == std::string::npos);
  // Whatever the command, what is kept is one word.
  if (auto any = hs::command_head(*rc::gen::oneOf(ps::any_bytes(), ps::damaged(command))))
    for (char c : *any) RC_ASSERT(c != ' ' && c != '\t' && c != '\n');
}

// ---- output of the Node.js tools ----

std::string hex(std::size_t n, bool upper) {
  static constexpr std::string_view LOWER = "0123456789abcdef", UPPER = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (upper ? UPPER : LOWER)[*rc::gen::inRange(0, 16)];
  return out;
}

RC_GTEST_PROP(NodeOutputProperty, TheDigestPublishedForTheFileIsFound, ()) {
  const std::string file = "node-v24.1.0-linux-x64.tar.xz";
  const bool upper = *rc::gen::arbitrary<bool>();
  const std::string digest = hex(64, upper);
  const std::string eol = *rc::gen::element<std::string>("\n", "\r\n");
  std::string list;
  for (int i = *rc::gen::inRange(0, 3); i > 0; --i)
    list += hex(64, false) + "  node-v24.1.0-" + std::to_string(i) + ".zip" + eol;
  list += digest + *rc::gen::element<std::string>("  ", " ", "\t") + file + eol;
  std::string want = digest;
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto found = node_runtime::digest_for(list, file);
  RC_ASSERT(found == want);
}

// A list from a server that is wrong or hostile: any bytes, or digest-sized words that are nearly hex.
RC_GTEST_PROP(NodeOutputProperty, AnythingFoundInAnyListIsADigest, ()) {
  const std::string file = "node.tar.xz";
  std::string word = hex(64, *rc::gen::arbitrary<bool>());
  word[*rc::gen::inRange<std::size_t>(0, 64)] = *rc::gen::suchThat(ps::any_byte(), [](char c) {
    return std::string_view(" \t\n\r\v\f").find(c) == std::string_view::npos;
  });
  const std::string list = *rc::gen::oneOf(ps::any_bytes(), rc::gen::just(word + "  " + file + "\n"));
  if (auto found = node_runtime::digest_for(list, file)) {
    RC_ASSERT(found->size() == 64u);
    for (char c : *found) RC_ASSERT((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
}

// Found by the property above: a word of 64 characters was taken for the digest whatever it held, and a
// mismatch then showed it, escape sequences included.
TEST(NodeOutputExamples, ALineWhoseDigestIsNotHexNamesNoDigest) {
  const std::string list =
      std::string(64, 'z') + "  node.tar.xz\n" + std::string(63, 'a') + "\x1b  node.tar.xz\n";
  EXPECT_EQ(node_runtime::digest_for(list, "node.tar.xz"), std::nullopt);
}

RC_GTEST_PROP(NodeOutputProperty, TheMajorVersionIsTheFirstNumber, ()) {
  const std::uint64_t major = *rc::gen::arbitrary<std::uint64_t>();
  const std::string text = std::string(*rc::gen::inRange<std::size_t>(0, 3), 'v') +
                           (*rc::gen::arbitrary<bool>() ? "+" : "") + std::to_string(major) +
                           *rc::gen::element<std::string>("", ".", ".1.2", ".x-pre");
  RC_ASSERT(node_runtime::major_version(text) == major);
  (void)node_runtime::major_version(*ps::any_bytes());
}

}  // namespace
}  // namespace quillory
