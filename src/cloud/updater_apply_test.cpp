#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/fsutil.h"
#include "base/process.h"
#include "base/test_support.h"
#include "build_config.h"
#include "cloud/updater.h"
#include "testing/fake_cloud.h"

namespace quillory::updater {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  return fsutil::read_file(p).value().value_or("<missing>");
}

// Each test serves the feed on a port of its own and names it as the feed base (test builds only).
class ApplyCliUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!build::TEST_ENDPOINTS) GTEST_SKIP() << "this build lets no test name its feed";
    cloud = std::make_unique<fake_cloud::FakeCloud>();
    env.set("QUILLORY_TEST_FEED_BASE", cloud->base_url() + "/downloads/desktop");
    dir = fs::temp_directory_path() / ("apply-" + crypto::uuid_v4());
    fs::create_directories(dir / "bin");
    installed = dir / "bin/quillory-real";
    ASSERT_TRUE(fsutil::replace_file(installed, "old program", {.mode = 0755}));
    fs::create_symlink(installed, dir / "quillory");
  }
  void TearDown() override { fs::remove_all(dir); }

  // A tar.gz holding `files` (name -> content) at its top level or in the given sub folder.
  std::string archive(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path src = dir / ("src-" + crypto::uuid_v4());
    fs::create_directories(src);
    std::vector<std::string> args = {"-czf", "-", "-C", src.string()};
    for (const auto& [name, content] : files) {
      fs::create_directories((src / name).parent_path());
      EXPECT_TRUE(fsutil::replace_file(src / name, content, {.mode = 0755}));
      args.push_back(name);
    }
    auto out = process::run({.program = "tar", .args = args}, std::chrono::seconds(20));
    EXPECT_TRUE(out && out->status == 0);
    return out ? out->out : "";
  }

  static std::string sign(const std::string& message) {
    auto key = fs::path(QUILLORY_SOURCE_DIR) / "testing/keys/feed_test.key";
    auto out = process::run({.program = "openssl", .args = {"dgst", "-sha256", "-sign", key.string()}},
                            std::chrono::seconds(20), message);
    return out ? crypto::hex_encode(out->out) : "";
  }

  // Serves a signed feed for `feed` and the archive bytes at its url.
  void publish(const PendingUpdate& feed, const std::string& bytes, std::string sig = "") {
    if (sig.empty()) sig = sign(feed.version + "\n" + feed.url + "\n" + feed.sha256 + "\n");
    nlohmann::json doc = {
        {"version", feed.version}, {"url", feed.url}, {"sha256", feed.sha256}, {"sig", sig}};
    cloud->route("GET", "/downloads/desktop/feed-cli-.*\\.json",
                 [doc](const httplib::Request&, httplib::Response& res) {
                   res.set_content(doc.dump(), "application/json");
                 });
    cloud->route("GET", "/files/.*", [bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, "application/gzip");
    });
  }

  std::unique_ptr<fake_cloud::FakeCloud> cloud;
  test_support::EnvOverrides env;
  fs::path dir, installed;
};

TEST_F(ApplyCliUpdate, ReplacesTheLinkTargetWithTheVerifiedBinary) {
  const std::string bytes = archive({{"quillory", "new program"}});
  PendingUpdate p{"9.9.9", "", cloud->base_url() + "/files/q.tar.gz", crypto::sha256_hex(bytes),
                  std::nullopt};
  publish(p, bytes);
  auto r = apply_cli_update_to(p, dir / "quillory");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, fs::canonical(installed));
  EXPECT_EQ(read(installed), "new program");
  EXPECT_TRUE(fs::is_symlink(dir / "quillory"));
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  for (const auto& e : fs::directory_iterator(dir / "bin")) EXPECT_EQ(e.path(), installed);
}

TEST_F(ApplyCliUpdate, EveryRefusalLeavesTheProgramAlone) {
  const std::string good = archive({{"quillory", "new program"}});
  const std::string nested = archive({{"sub/quillory", "x"}});
  const std::string empty = archive({{"quillory", ""}});
  const std::string url = cloud->base_url() + "/files/q.tar.gz";
  struct Case {
    std::string name;
    PendingUpdate pending;
    PendingUpdate feed;
    std::string bytes, sig, want;
  };
  auto pending = [&](std::string version, std::string u, const std::string& b) {
    return PendingUpdate{version, "", u, crypto::sha256_hex(b), std::nullopt};
  };
  std::vector<Case> cases = {
      {"not allow-listed",
       pending("9", "https://evil.example/q.tar.gz", good),
       {},
       good,
       "",
       "refusing to apply update from non-allowlisted URL: https://evil.example/q.tar.gz"},
      {"no pending update", pending("", url, good), {}, good, "", "no pending update"},
      {"feed moved on", pending("9", url, good), pending("10", url, good), good, "",
       "pending update no longer matches signed feed"},
      {"bad signature", pending("9", url, good), pending("9", url, good), good, "3006020101020101",
       "feed signature verification failed"},
      {"wrong digest", PendingUpdate{"9", "", url, std::string(64, 'a'), {}},
       PendingUpdate{"9", "", url, std::string(64, 'a'), {}}, good, "",
       "sha256 mismatch: expected " + std::string(64, 'a') + ", got " + crypto::sha256_hex(good)},
      {"nested binary", pending("9", url, nested), pending("9", url, nested), nested, "",
       "CLI archive did not contain an quillory binary"},
      {"empty binary", pending("9", url, empty), pending("9", url, empty), empty, "",
       "extracted quillory binary is empty"},
  };
  for (const auto& c : cases) {
    cloud->clear_log();
    publish(c.feed.version.empty() ? c.pending : c.feed, c.bytes, c.sig);
    auto r = apply_cli_update_to(c.pending, dir / "quillory");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(read(installed), "old program") << c.name;
    if (c.name == "not allow-listed" || c.name == "no pending update") {
      EXPECT_TRUE(cloud->requests().empty()) << c.name;
    }
  }
  cloud->route("GET", "/downloads/desktop/feed-cli-.*\\.json",
               [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  EXPECT_EQ(apply_cli_update_to(pending("9", url, good), dir / "quillory").error().text(),
            "http: feed HTTP 404 Not Found");
}

TEST(CheckRemote, MissingFeedsAndOldVersionsAreNoUpdate) {
  fake_cloud::FakeCloud cloud;
  auto serve = [&](int status, std::string body) {
    cloud.route("GET", "/feed.json", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  };
  const std::string url = cloud.base_url() + "/feed.json";
  auto text_of = [&](const std::expected<CheckOutcome, UpdateError>& r) -> std::string {
    if (!r) return r.error().text();
    if (auto* p = std::get_if<PendingUpdate>(&*r)) return "available " + p->version + " url=" + p->url;
    return "no update";
  };
  struct Case {
    int status;
    std::string body, want;
  };
  for (const auto& c : std::vector<Case>{
           {404, "", "no update"},
           {503, "", "http: HTTP 503 Service Unavailable"},
           {200, R"({"version":"0.1.18"})", "no update"},
           {200, R"({"version":"v0.1.18.0"})", "no update"},
           {200, R"({"version":"0.2.0"})", "available 0.2.0 url="},
           {200, R"({"version":"0.2.0","sig":null})",
            "json: invalid type: null, expected a string at line 1 column 29"},
           // A feed is one object; its values in a list are no update.
           {200, R"(["9.9.9","https://x/q.tar.gz"])",
            "json: invalid type: sequence, expected struct FeedEntry at line 1 column 1"},
       }) {
    serve(c.status, c.body);
    EXPECT_EQ(text_of(check_remote(url, "0.1.18")), c.want) << c.body;
  }
}

TEST(CliUpdateUrlAllowed, OnlyTheServiceDomainsAndLoopback) {
  EXPECT_TRUE(cli_update_url_allowed("http://127.0.0.1:9/x"));
  EXPECT_TRUE(cli_update_url_allowed("https://LOCALHOST/x"));
  EXPECT_FALSE(cli_update_url_allowed("http://[::1]/x"));
  EXPECT_FALSE(cli_update_url_allowed("ftp://127.0.0.1/x"));
  EXPECT_FALSE(cli_update_url_allowed("not a url"));
  EXPECT_FALSE(cli_update_url_allowed("https://evil.example/x"));
}

TEST(VerifySha256, AcceptsCaseAndBlanksButNotOtherDigests) {
  const std::string digest = crypto::sha256_hex("abc");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_sha256("abc", " " + upper + " "));
  EXPECT_EQ(verify_sha256("abc", "").error().text(), "refusing to apply update without sha256 in feed");
  EXPECT_EQ(verify_sha256("abc", digest + "0").error().text(),
            "sha256 mismatch: expected " + digest + "0, got " + digest);
}

}  // namespace
}  // namespace quillory::updater
