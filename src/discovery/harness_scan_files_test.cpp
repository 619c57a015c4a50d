#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "discovery/harness_scan.h"
#include "discovery/harness_scan_test_support.h"

namespace quillory::harness_scan {
namespace {

namespace fs = std::filesystem;
using testing_support::no_text;
using testing_support::ScanHome;

bool any_jsonl(std::string_view name) {
  return name.ends_with(".jsonl");
}

// The lines the history reading hands on, in their compact JSON form.
std::vector<std::string> history_lines(const fs::path& path, std::uint64_t cap) {
  std::vector<std::string> out;
  read_history(path, cap, [&](const json::Node& n) { out.push_back(json::to_value(n).dump()); });
  return out;
}

class HarnessFiles : public ScanHome {};

TEST_F(HarnessFiles, ReadCappedReadsOnlyRegularAllowedUtf8WithinTheCap) {
  put("plain.toml", "model = \"gpt-5\"\n");
  put("long.toml", std::string(100, 'a'));
  put("cut-char.toml", std::string(63, 'a') + "\xc3\xa9");  // the cap of 64 falls inside é
  put("latin1.toml", "caf\xe9");
  put("auth.json", "{\"token\":\"planted\"}");
  put("dir.toml/inner", "x");
  ASSERT_EQ(::mkfifo((home() / "fifo.toml").c_str(), 0600), 0);
  fs::create_symlink(home() / "auth.json", home() / "config.toml");
  fs::create_symlink(home() / "plain.toml", home() / "linked.toml");
  fs::create_symlink("auth.json", home() / "relative-link.toml");

  struct Case {
    std::string_view name;
    std::optional<std::string> text;
  };
  for (const auto& [name, text] : {
           Case{"plain.toml", "model = \"gpt-5\"\n"},
           Case{"long.toml", std::string(64, 'a')},
           Case{"cut-char.toml", no_text()},
           Case{"latin1.toml", no_text()},
           Case{"auth.json", no_text()},
           Case{"dir.toml", no_text()},
           Case{"fifo.toml", no_text()},  // must not block
           Case{"config.toml", no_text()},
           Case{"relative-link.toml", no_text()},
           Case{"linked.toml", "model = \"gpt-5\"\n"},
           Case{"missing.toml", no_text()},
       })
    EXPECT_EQ(read_capped(home() / name, 64), text) << name;
}

TEST_F(HarnessFiles, NewestFilesKeepsTheNewestAndNeverFollowsLinksOrGoesTooDeep) {
  for (int i = 0; i < 250; ++i)
    put(fs::path("s") / std::to_string(i % 7) / ("h" + std::to_string(i) + ".jsonl"), "", second(i));
  put("s/notes.txt", "", second(1000));
  put("s/.git/newest.jsonl", "", second(1000));
  put("s/token.jsonl", "", second(1000));
  put("s/1/2/3/4/5/6/deep6.jsonl", "", second(999));
  put("s/1/2/3/4/5/6/7/deep7.jsonl", "", second(1000));
  put("outside/linked.jsonl", "", second(2000));
  put("outside/dir/in-linked-dir.jsonl", "", second(2000));
  fs::create_symlink(home() / "outside/linked.jsonl", home() / "s/link.jsonl");
  fs::create_symlink(home() / "outside/dir", home() / "s/linkdir");

  auto files = newest_files(home() / "s", any_jsonl, 200);
  ASSERT_EQ(files.size(), 200u);
  EXPECT_EQ(files[0].path, home() / "s/1/2/3/4/5/6/deep6.jsonl");
  EXPECT_EQ(files[1].path.filename(), "h249.jsonl");
  EXPECT_EQ(files.back().path.filename(), "h51.jsonl");
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_GE(*files[i - 1].modified, *files[i].modified);
  EXPECT_TRUE(newest_files(home() / "missing", any_jsonl, 200).empty());
}

// A walk that already holds many candidates stops entering folders (earlier candidates stand in for a
// history of tens of thousands of files), but finishes the folder it is in.
TEST_F(HarnessFiles, TheWalkStopsAtItsCandidateLimits) {
  put("deep/sub/one.jsonl", "");
  for (int i = 0; i < 5; ++i) put("flat/f" + std::to_string(i) + ".jsonl", "");
  struct Case {
    std::string_view dir;
    std::size_t held;
    std::size_t want;
  };
  for (const auto& c : {
           Case{"deep", WALK_ENTER_LIMIT, WALK_ENTER_LIMIT + 1},
           Case{"deep", WALK_ENTER_LIMIT + 1, WALK_ENTER_LIMIT + 1},
           Case{"flat", WALK_ENTER_LIMIT, WALK_ENTER_LIMIT + 5},
       }) {
    std::vector<HistoryCandidate> out(c.held, HistoryCandidate{home() / "earlier.jsonl", std::nullopt});
    collect_files(home() / c.dir, any_jsonl, out, 0);
    EXPECT_EQ(out.size(), c.want) << c.dir << " holding " << c.held;
  }
}

TEST(TomlLines, SectionsAndValuesAsTheLineReaderSeesThem) {
  const std::string toml =
      "# model = \"commented\"\n"
      "model = \"gpt-5\"\r\n"
      "model_reasoning_effort = high\n"
      "quoted = 'x'\n"
      "comment = \"v\" # trailing\n"
      "  spaced   =   \"\"two\"\"  \n"
      "[projects.\"/Users/ann/app\"]\n"
      "trust_level = \"trusted\"\n"
      "[broken\n"
      "still = \"in projects\"\n"
      "[[models]]\n"
      "model = \"not the default\"\n"
      "[ mcp_servers.docs ]\n"
      "[mcp_servers.docs.env]\n"
      "TOKEN = \"planted\"\n";
  EXPECT_EQ(toml_sections(toml), (std::vector<std::string>{"projects.\"/Users/ann/app\"", "models",
                                                           "mcp_servers.docs", "mcp_servers.docs.env"}));
  struct Case {
    std::string_view section, key;
    std::optional<std::string> value;
  };
  for (const auto& [section, key, value] : {
           Case{"", "model", "gpt-5"},
           Case{"", "model_reasoning_effort", "high"},
           Case{"", "quoted", "'x'"},
           Case{"", "comment", "v\" # trailing"},
           Case{"", "spaced", "two"},
           Case{"", "trust_level", no_text()},
           Case{"projects.\"/Users/ann/app\"", "still", "in projects"},
           Case{"models", "model", "not the default"},
           Case{"mcp_servers.docs.env", "TOKEN", "planted"},
           Case{"", "missing", no_text()},
       })
    EXPECT_EQ(toml_value(toml, section, key), value) << section << " " << key;
}

TEST_F(HarnessFiles, HistoryReadingSkipsBadLinesAndStopsAtBadUtf8) {
  const auto path = put("h.jsonl",
                        "{\"a\":1}\r\n"
                        "not json\n"
                        "\n"
                        "{\"k\":1,\"k\":2}   \n"
                        "{\"b\":\"\xff\"}\n"
                        "{\"c\":3}\n");
  EXPECT_EQ(history_lines(path, 1 << 20), (std::vector<std::string>{"{\"a\":1}", "{\"k\":2}"}));

  const auto deep = put("deep.jsonl", std::string(200, '[') + std::string(200, ']') + "\n{\"d\":4}");
  EXPECT_EQ(history_lines(deep, 1 << 20), (std::vector<std::string>{"{\"d\":4}"}));
}

TEST_F(HarnessFiles, HistoryReadingDropsTheLineTheCapCuts) {
  const std::string line = "{\"n\":\"" + std::string(20, 'x') + "\"}";  // 28 bytes
  struct Case {
    std::string_view name;
    std::string content;
    std::uint64_t cap;
    std::size_t lines;
  };
  for (const auto& [name, content, cap, lines] : {
           Case{"under", line + "\n" + line, 64, 2},
           Case{"crossing", line + "\n" + line + "\n" + line + "\n", 64, 2},
           Case{"cut-without-newline", line + "\n" + "12345678", 32, 1},  // "1234" would parse as a number
           Case{"ends-at-cap", line + "\n" + line, 57, 2},
           Case{"one-long-line", "{\"n\":\"" + std::string(250, 'x') + "\"}\n", 64, 0},
       }) {
    const auto path = put(std::string(name) + ".jsonl", content);
    EXPECT_EQ(history_lines(path, cap).size(), lines) << name;
  }
}

TEST_F(HarnessFiles, HistoryReadingNeverPassesTheCapWhileTheFileGrows) {
  const auto path = put("growing.jsonl", "{\"i\":0}\n");
  std::size_t bytes = 0;
  read_history(path, 64, [&](const json::Node& n) {
    bytes += json::to_value(n).dump().size() + 1;
    std::ofstream(path, std::ios::app)
        << "{\"i\":1}\n{\"i\":2}\n{\"i\":3}\n{\"i\":4}\n{\"i\":5}\n{\"i\":6}\n{\"i\":7}\n{\"i\":8}\n";
  });
  EXPECT_EQ(bytes, 64u);
}

TEST_F(HarnessFiles, HistoryReadingOpensNoLinkFifoOrDeniedFile) {
  put("real.jsonl", "{\"a\":1}\n");
  put("rollout-token.jsonl", "{\"a\":1}\n");
  fs::create_symlink(home() / "real.jsonl", home() / "link.jsonl");
  ASSERT_EQ(::mkfifo((home() / "fifo.jsonl").c_str(), 0600), 0);
  for (auto name : {"link.jsonl", "fifo.jsonl", "rollout-token.jsonl", "missing.jsonl"})
    EXPECT_TRUE(history_lines(home() / name, 1 << 20).empty()) << name;
}

}  // namespace
}  // namespace quillory::harness_scan
