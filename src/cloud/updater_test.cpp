#include "cloud/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/fsutil.h"
#include "base/process.h"
#include "build_config.h"

namespace quillory::updater {
namespace {

TEST(FeedUrl, NormalisesBaseAndPlatformWords) {
  EXPECT_EQ(feed_url("https://x.example/downloads/desktop///", "darwin", "arm64"),
            "https://x.example/downloads/desktop/feed-macos-aarch64.json");
  EXPECT_EQ(cli_feed_url("https://x.example/d", "linux", "amd64"),
            "https://x.example/d/feed-cli-linux-x86_64.json");
  EXPECT_EQ(feed_url("b", "DARWIN", "ARM64"), "b/feed-DARWIN-ARM64.json");
  EXPECT_EQ(current_platform_cli_feed_url("b/"),
            std::string("b/feed-cli-") + build::OS_WORD + "-" + build::ARCH_WORD + ".json");
}

TEST(VersionIsNewer, ComparesNumericPartsAndOrdersPreReleasesFirst) {
  struct Case {
    std::string_view a, b;
    bool newer;
  };
  for (auto [a, b, newer] : {
           Case{"v1.10.0", "1.9.7", true},
           Case{"1.9.7", "v1.10.0", false},
           Case{"1.2", "1.2.0", false},
           Case{"1.2.0", "1.2", false},
           Case{" vv0.1.18.0 ", "0.1.18", false},
           Case{"1.2.3-rc.4", "1.2.3", false},
           Case{"1.2.3", "1.2.3-rc.4", true},
           Case{"1.2.3-rc.5", "1.2.3-rc.4", true},
           Case{"1.2.4-rc.1", "1.2.3", true},
           Case{"1.99999999999999999999999.2", "1.2", false},
           Case{"1.99999999999999999999999.3", "1.2", true},
           Case{"abc", "0", false},
           Case{"0.0.1", "abc", true},
       })
    EXPECT_EQ(version_is_newer(a, b), newer) << a << " vs " << b;
}

TEST(EvaluateFeed, OnlyNewerVersionsBecomePending) {
  EXPECT_FALSE(evaluate_feed(FeedEntry{.version = "0.1.18"}, "0.1.18"));
  auto p = evaluate_feed(FeedEntry{.version = "0.2.0", .notes_url = "n", .sig = "ab"}, "0.1.18");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, "0.2.0");
  EXPECT_EQ(p->url, "");
  EXPECT_EQ(p->notes_url, "n");
  EXPECT_TRUE(p->checked_at);
}

TEST(FeedEntry, NullOrMissingFieldsAreJsonErrors) {
  EXPECT_TRUE(json::decode<FeedEntry>(R"({"version":"1"})"));
  EXPECT_FALSE(json::decode<FeedEntry>(R"({"version":"1","sig":null})"));
  EXPECT_FALSE(json::decode<FeedEntry>(R"({"url":"u"})"));
}

TEST(DecodeHex, RefusesOddAndNonHexText) {
  EXPECT_EQ(decode_hex("").value(), "");
  EXPECT_EQ(decode_hex("0aFf").value(), std::string("\x0a\xff", 2));
  EXPECT_EQ(decode_hex("abc").error(), "odd-length hex");
  for (std::string_view bad : {"zz", "+1", "-1", "é", " 1"})
    EXPECT_EQ(decode_hex(bad).error(), "invalid digit found in string") << bad;
}

class FeedSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pinned = fsutil::read_file(key_dir() / "feed_test_public.pem");
    if (!pinned || !*pinned || **pinned != build::FEED_PUBLIC_KEY)
      GTEST_SKIP() << "this build does not pin the test feed key";
  }
  static std::filesystem::path key_dir() {
    return std::filesystem::path(QUILLORY_SOURCE_DIR) / "testing/keys";
  }

  // Signs the message with openssl, as the release process does.
  static std::string sign(const std::string& message) {
    auto out = process::run(
        {.program = "openssl", .args = {"dgst", "-sha256", "-sign", (key_dir() / "feed_test.key").string()}},
        std::chrono::seconds(20), message);
    EXPECT_TRUE(out && out->status == 0);
    return crypto::hex_encode(out ? out->out : "");
  }
};

TEST_F(FeedSignature, VerifiesOnlyTheExactSignedTexts) {
  const std::string sha(64, 'a');
  const std::string sig = sign("1.2.3\nhttps://x.example/q.tar.gz\n" + sha + "\n");
  EXPECT_TRUE(verify_feed_signature("1.2.3", "https://x.example/q.tar.gz", sha, sig));
  EXPECT_TRUE(verify_feed_signature("1.2.3", "https://x.example/q.tar.gz", sha, "  " + sig + "\n"));

  struct Case {
    std::string version, url, sha, sig, want;
  };
  for (const auto& c : std::vector<Case>{
           {"1.2.3", "https://x.example/q.tar.gZ", sha, sig, "feed signature verification failed"},
           {"1.2.4", "https://x.example/q.tar.gz", sha, sig, "feed signature verification failed"},
           {"1.2.3", "https://x.example/q.tar.gz", sha + "b", sig, "feed signature verification failed"},
           {"1.2.3", "u", sha, "   ", "refusing to apply update: feed missing sig"},
           {"1.2.3", "u", sha, "abc", "feed sig: odd-length hex"},
           {"1.2.3", "u", sha, "zz", "feed sig: invalid digit found in string"},
           {"1.2.3", "u", sha, "0102", "feed sig DER: invalid DER"},
       }) {
    auto r = verify_feed_signature(c.version, c.url, c.sha, c.sig);
    ASSERT_FALSE(r) << c.sig;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace quillory::updater
