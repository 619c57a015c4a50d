// `status`, the update notice, `update` and `setup` as a user runs them: the built programs in their own
// processes with a private HOME and state directory. Each test serves the update feed on a port of its own
// and names it to the programs it starts (QUILLORY_TEST_FEED_BASE, honoured by test builds only), so it
// counts their requests alone, whatever else runs the same programs. Update checks are on in these states
// (the default).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/datetime.h"
#include "base/fsutil.h"
#include "base/process.h"
#include "base/test_support.h"
#include "base/time_limits.h"
#include "build_config.h"
#include "service/ipc.h"
#include "state/config.h"
#include "state/daemon.h"
#include "state/secret.h"
#include "testing/fake_cloud.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using Words = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

const fs::path DESKTOP = QUILLORY_DESKTOP_PROGRAM;
const fs::path STANDALONE = QUILLORY_PROGRAM;
const fs::path SOURCE_DIR = QUILLORY_SOURCE_DIR;
constexpr std::string_view FEED_PATH = "/downloads/desktop/feed-cli-linux-x86_64.json";
constexpr std::string_view NOTICE =
    "A new release of quillory is available: 0.1.18 → 0.2.0\n  Run `quillory update` to upgrade.\n";

// The whole file; empty when it cannot be read.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The test programs are sanitizer builds of well over 100 MB, too large to read back after each run: a
// program counts as unchanged while the same file, untouched, stands at its path (an update renames a new
// file over it; a write in place changes its size or time).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::map<std::string, std::string> fields_of(const std::string& report) {
  std::map<std::string, std::string> fields;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 20 && line[19] == ' ') {
      const auto colon = line.find(':');
      fields[line.substr(0, colon)] = line.substr(20);
    }
  }
  return fields;
}

class CliUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!build::TEST_ENDPOINTS) GTEST_SKIP() << "this build lets no test name its feed";
    home_ = dir_.path() / "home";
    state_ = dir_.path() / "state";
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
    env_.set("QUILLORY_DESKTOP_HOME", state_.string());
    env_.set("QUILLORY_DESKTOP_KEYRING_SERVICE", "quillory-update-test-" + dir_.path().filename().string());
    if (has_keyring()) {
      env_.unset("QUILLORY_DESKTOP_SECRETS");
    } else {
      env_.set("QUILLORY_DESKTOP_SECRETS", "memory");
    }
    env_.unset("XDG_CONFIG_HOME");
    secret::TOKEN_STORE.clear();
    feed_ = std::make_unique<fake_cloud::FakeCloud>();
    env_.set("QUILLORY_TEST_FEED_BASE", downloads_base());
    archive_ = make_archive("new program");
    announce("0.2.0");
  }

  void TearDown() override {
    if (has_keyring()) (void)config::clear_session();
  }

  static bool has_keyring() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

  std::string make_archive(const std::string& program) {
    const fs::path src = dir_.path() / ("src-" + crypto::uuid_v4());
    fs::create_directories(src);
    EXPECT_TRUE(fsutil::replace_file(src / "quillory", program, {.mode = 0755}));
    auto out = process::run({.program = "tar", .args = {"-czf", "-", "-C", src.string(), "quillory"}}, 20s);
    EXPECT_TRUE(out && out->status == 0);
    return out ? out->out : "";
  }

  static std::string sign(const std::string& message) {
    auto key = SOURCE_DIR / "testing/keys/feed_test.key";
    auto out = process::run({.program = "openssl", .args = {"dgst", "-sha256", "-sign", key.string()}}, 20s,
                            message);
    return out ? crypto::hex_encode(out->out) : "";
  }

  // Serves a signed feed announcing `version` of the archive at `url`, and the archive itself.
  void announce(const std::string& version, std::string url = "", std::string sig = "",
                std::chrono::milliseconds delay = 0ms) {
    if (url.empty()) url = archive_url();
    const std::string sha = crypto::sha256_hex(archive_);
    if (sig.empty()) sig = sign(version + "\n" + url + "\n" + sha + "\n");
    const nlohmann::json doc = {{"version", version},
                                {"url", url},
                                {"sha256", sha},
                                {"notes_url", "https://example.test/notes/" + version},
                                {"sig", sig}};
    feed_->route("GET", std::string(FEED_PATH),
                 [doc, delay](const httplib::Request&, httplib::Response& res) {
                   std::this_thread::sleep_for(delay);
                   res.set_content(doc.dump(), "application/json");
                 });
    feed_->route("GET", "/files/.*", [bytes = archive_](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, "application/gzip");
    });
  }

  std::size_t feed_requests() const { return feed_->requests("GET", FEED_PATH).size(); }

  process::Output run(const fs::path& program, const Words& args, Env extra = {}) const {
    Env env = test_support::environment_now("QUILLORY_DESKTOP_IPC_ADDR");
    env.insert(env.end(), extra.begin(), extra.end());
    auto out = process::run({.program = program.string(), .args = args, .env = env, .cwd = dir_.path()}, 90s);
    EXPECT_TRUE(out) << (out ? "" : out.error().text);
    EXPECT_FALSE(out && out->timed_out) << program << " " << testing::PrintToString(args);
    return out ? *out : process::Output{};
  }

  config::State stored() const {
    auto state = config::load();
    EXPECT_TRUE(state) << (state ? "" : state.error().text());
    return state ? *state : config::State{};
  }

  void seed(const std::function<void(config::State&)>& change) { ASSERT_TRUE(config::update(change)); }

  std::string downloads_base() const { return feed_->base_url() + "/downloads/desktop"; }
  std::string archive_url() const { return feed_->base_url() + "/files/quillory.tar.gz"; }

  updater::PendingUpdate pending(std::string version) const {
    return {std::move(version), "", archive_url(), std::string(64, 'a'), std::nullopt};
  }

  test_support::TempDir dir_{"quillory-update"};
  test_support::EnvOverrides env_;
  fs::path home_, state_;
  std::unique_ptr<fake_cloud::FakeCloud> feed_;
  std::string archive_;
};

TEST_F(CliUpdate, StatusOfAFreshHomeAndAStaleLock) {
  auto first = run(STANDALONE, {"status", "ignored"});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto f = fields_of(first.out);
  const std::string base(build::DEFAULT_BASE_URL);
  EXPECT_EQ(f.at("base_url"), base);
  EXPECT_EQ(f.at("mcp_url"), base + "/mcp");
  EXPECT_EQ(f.at("state_file"), (state_ / "state.json").string());
  EXPECT_EQ(f.at("client_id"), "-");
  EXPECT_EQ(f.at("runtime_id"), "-");
  EXPECT_EQ(f.at("connected"), "false");
  EXPECT_EQ(f.at("status"), "Sign in needed");
  EXPECT_EQ(f.at("signed_in"), "false");
  EXPECT_EQ(f.at("cloud_reachable"), "false");
  EXPECT_EQ(f.at("auto_update"), "true");
  EXPECT_EQ(f.at("pending_update"), "0.2.0 (" + archive_url() + ")");
  EXPECT_EQ(f.at("daemon_running"), "false");
  EXPECT_EQ(f.at("recovery"), "Sign in (run: quillory login)");
  EXPECT_TRUE(f.contains("agents"));
  // The notice ran first: its check is what the report shows.
  EXPECT_THAT(f.at("last_update_check"), MatchesRegex("20[0-9-]+T[0-9:.]+Z"));
  EXPECT_EQ(first.err, NOTICE);
  EXPECT_EQ(feed_requests(), 1u);
  const auto lines = std::count(first.out.begin(), first.out.end(), '\n');
  EXPECT_EQ(lines, 20);

  // A lock left by a process that is gone is no running service; the check is not due again.
  ASSERT_TRUE(fsutil::replace_file(
      state_ / "daemon.lock",
      "{\"pid\":2147483646,\"addr\":\"127.0.0.1:1\",\"started_at\":\"2024-05-01T10:00:00+00:00\"}",
      {.mode = 0600}));
  auto second = run(STANDALONE, {"status"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(fields_of(second.out).at("daemon_running"), "false");
  EXPECT_EQ(feed_requests(), 1u);
  EXPECT_EQ(second.err, NOTICE);

  seed([](config::State& s) {
    s.auto_update_checks = false;
    s.last_update_check_at.reset();
    s.pending_update.reset();
  });
  auto off = run(DESKTOP, {"status"});
  const auto o = fields_of(off.out);
  EXPECT_EQ(o.at("auto_update"), "false");
  EXPECT_EQ(o.at("last_update_check"), "-");
  EXPECT_EQ(o.at("pending_update"), "-");
  EXPECT_EQ(feed_requests(), 1u);
}

// Someone uses the test build's programs by hand while an update test runs: fresh homes, checks on, no
// feed named. Their checks fail quietly instead of reaching this test's stand-in, whose count stays exact.
TEST_F(CliUpdate, ProgramsUsedByHandNeverReachATestsFeed) {
  for (const fs::path& program : {STANDALONE, DESKTOP}) {
    SCOPED_TRACE(program.filename());
    const fs::path other = dir_.path() / ("by-hand-" + program.filename().string());
    fs::create_directories(other / "home");
    Env env;
    for (auto& [name, value] : test_support::environment_now("QUILLORY_DESKTOP_IPC_ADDR")) {
      if (name != "HOME" && name != "QUILLORY_DESKTOP_HOME" && !name.starts_with("QUILLORY_TEST_"))
        env.emplace_back(name, value);
    }
    env.emplace_back("HOME", (other / "home").string());
    env.emplace_back("QUILLORY_DESKTOP_HOME", (other / "state").string());
    auto out = process::run({.program = program.string(), .args = {"status"}, .env = env, .cwd = other}, 90s);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->status, 0) << out->err;
    EXPECT_EQ(out->err, "");
    // The check ran (and failed) all the same: a by-hand program is not kept quiet by skipping it.
    const auto f = fields_of(out->out);
    EXPECT_THAT(f.at("last_update_check"), MatchesRegex("20[0-9-]+T[0-9:.]+Z"));
    EXPECT_EQ(f.at("pending_update"), "-");
    EXPECT_EQ(feed_requests(), 0u);
  }
}

TEST_F(CliUpdate, StatusProbesTheCloudWithTheStoredSignIn) {
  if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
  auto cloud = std::make_unique<fake_cloud::FakeCloud>();
  auto session = cloud->make_session(cloud->base_url() + "/mcp");
  config::State s;
  s.base_url = cloud->base_url() + "/";
  s.client_id = session.client_id;
  s.access_token = session.access_token;
  s.refresh_token = session.refresh_token;
  s.token_type = "Bearer";
  s.expires_at = datetime::now() + 1h;
  s.resource = cloud->base_url() + "/mcp";
  ASSERT_TRUE(config::merge_auth_session(s));
  ASSERT_TRUE(config::merge_runtime_id(cloud->add_runtime()));
  seed([](config::State& st) { st.last_update_check_at = datetime::now(); });

  auto up = run(STANDALONE, {"status"});
  ASSERT_EQ(up.status, 0) << up.err;
  auto f = fields_of(up.out);
  EXPECT_EQ(f.at("signed_in"), "true");
  EXPECT_EQ(f.at("cloud_reachable"), "true");
  EXPECT_EQ(f.at("runtime_paired"), "true");
  EXPECT_EQ(cloud->requests("POST", "/mcp").empty(), false);
  EXPECT_THAT(up.out + up.err, Not(HasSubstr(session.access_token)));

  cloud.reset();
  auto down = run(STANDALONE, {"status"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(fields_of(down.out).at("cloud_reachable"), "false");
}

// Over SSH or on a server no Secret Service answers: the report still shows every line the state file
// gives, says on the signed-in line that the keyring could not be reached, and the command succeeds.
TEST_F(CliUpdate, StatusWithoutASecretServiceShowsWhatTheStateFileGives) {
  config::State s;
  s.base_url = "http://127.0.0.1:9";
  s.client_id = "client-0123456789";
  s.runtime_id = "rt-headless";
  s.worker_heartbeat_at = datetime::now();
  s.open_at_login = false;
  s.last_update_check_at = datetime::now();
  fs::create_directories(state_);
  ASSERT_TRUE(config::save_json_unlocked(s));
  const fs::path runtime = dir_.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  env_.unset("QUILLORY_DESKTOP_SECRETS");
  env_.unset("DISPLAY");
  env_.set("XDG_RUNTIME_DIR", runtime.string());

  struct Case {
    fs::path program;
    std::optional<std::string> bus;  // unset: D-Bus would have to be autolaunched, which needs X11
  };
  for (const auto& c : {Case{STANDALONE, std::nullopt}, Case{DESKTOP, std::nullopt},
                        Case{STANDALONE, "unix:path=/nonexistent/bus"}}) {
    const std::string what = c.program.filename().string() + " bus " + c.bus.value_or("(unset)");
    if (c.bus)
      env_.set("DBUS_SESSION_BUS_ADDRESS", *c.bus);
    else
      env_.unset("DBUS_SESSION_BUS_ADDRESS");
    auto out = run(c.program, {"status"});
    EXPECT_EQ(out.status, 0) << what << ": " << out.err;
    EXPECT_EQ(out.err, "") << what;
    auto f = fields_of(out.out);
    EXPECT_EQ(f["base_url"], "http://127.0.0.1:9") << what;
    EXPECT_EQ(f["mcp_url"], "http://127.0.0.1:9/mcp") << what;
    EXPECT_EQ(f["state_file"], (state_ / "state.json").string()) << what;
    EXPECT_EQ(f["client_id"], "client-0123456789") << what;
    EXPECT_EQ(f["runtime_id"], "rt-headless") << what;
    EXPECT_THAT(f["signed_in"], StartsWith("unknown: the keyring could not be reached; ")) << what;
    EXPECT_EQ(f["runtime_paired"], "true") << what;
    EXPECT_EQ(f["worker_online"], "true") << what;
    EXPECT_EQ(f["discovery_enabled"], "false") << what;
    EXPECT_EQ(f["open_at_login"], "false") << what;
    EXPECT_EQ(f["auto_update"], "true") << what;
    EXPECT_EQ(f["pending_update"], "-") << what;
    EXPECT_EQ(f["daemon_running"], "false") << what;
    EXPECT_TRUE(f.contains("agents")) << what;
    // What only the sign-in can tell is left out rather than guessed.
    for (const char* unknown : {"connected", "status", "icon", "cloud_reachable", "recovery"})
      EXPECT_FALSE(f.contains(unknown)) << what << ": " << unknown;
    EXPECT_EQ(std::count(out.out.begin(), out.out.end(), '\n'), 15) << what << ": " << out.out;
  }
}

TEST_F(CliUpdate, TheNoticeChecksAtMostDailyAndOnlyBeforeNetworkCommands) {
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> last_check_ago;
    std::optional<std::string> stored;  // pending version in the state
    std::optional<bool> auto_update;
    Words args;
    std::size_t requests;
    bool recorded;  // the check time moved
    std::string err;
  };
  const Case cases[] = {
      {"a day less a minute", 86340s, "0.2.0", {}, {"status"}, 0, false, std::string(NOTICE)},
      {"a whole day", 86400s, {}, {}, {"status"}, 1, true, std::string(NOTICE)},
      {"never checked", {}, {}, {}, {"status"}, 1, true, std::string(NOTICE)},
      {"due before a document command", 90000s, "0.2.0", {}, {"docs", "help"}, 0, false, std::string(NOTICE)},
      {"older stored release", 10s, "0.1.17", {}, {"status"}, 0, false, ""},
      {"checks turned off", {}, "0.2.0", false, {"status"}, 0, false, ""},
      {"help", {}, "0.2.0", {}, {"help"}, 0, false, ""},
      {"version", {}, "0.2.0", {}, {"version"}, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_);
    feed_->clear_log();
    // Each case's own now: on a loaded machine the earlier cases' programs can take longer than the margin.
    const auto now = datetime::now();
    const auto last = c.last_check_ago ? std::optional(now - *c.last_check_ago) : std::nullopt;
    seed([&](config::State& s) {
      s.last_update_check_at = last;
      if (c.stored) s.pending_update = pending(*c.stored);
      s.auto_update_checks = c.auto_update;
    });
    const auto before = stored().last_update_check_at;
    auto out = run(STANDALONE, c.args);
    EXPECT_THAT(out.err, StartsWith(c.err));
    if (c.err.empty()) {
      EXPECT_THAT(out.err, Not(HasSubstr("A new release")));
    }
    EXPECT_EQ(feed_requests(), c.requests);
    const auto after = stored();
    EXPECT_EQ(after.last_update_check_at != before, c.recorded);
    if (c.recorded) {
      ASSERT_TRUE(after.pending_update);
      EXPECT_EQ(after.pending_update->version, "0.2.0");
      EXPECT_EQ(after.pending_update->sha256, crypto::sha256_hex(archive_));
    }
  }
}

// Commands started together while a check is due ask the feed once between them: the first claims the
// day's check, the others find it taken.
TEST_F(CliUpdate, CommandsStartedTogetherCheckTheFeedOnce) {
  // A slow feed: the others start while the first still waits for its answer.
  announce("0.2.0", "", "", 500ms);
  seed([](config::State& s) { s.last_update_check_at.reset(); });
  std::vector<std::future<process::Output>> runs;
  for (int i = 0; i < 6; ++i)
    runs.push_back(std::async(std::launch::async, [this] { return run(STANDALONE, {"status"}); }));
  for (auto& r : runs) EXPECT_EQ(r.get().status, 0);
  EXPECT_EQ(feed_requests(), 1u);
  EXPECT_TRUE(stored().last_update_check_at);
  ASSERT_TRUE(stored().pending_update);
  EXPECT_EQ(stored().pending_update->version, "0.2.0");
}

TEST_F(CliUpdate, FailedFeedsKeepCommandsRunning) {
  // 500: the notice is silent and records the time; `update` fails and records nothing.
  feed_->route("GET", std::string(FEED_PATH), [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{}", "application/json");
  });
  seed([&](config::State& s) { s.pending_update = pending("0.1.17"); });
  auto notice = run(STANDALONE, {"status"});
  EXPECT_EQ(notice.status, 0);
  EXPECT_EQ(notice.err, "");
  auto after = stored();
  EXPECT_TRUE(after.last_update_check_at);
  EXPECT_FALSE(after.pending_update) << "a failed check drops a release that is not newer";

  seed([](config::State& s) { s.last_update_check_at.reset(); });
  auto update = run(STANDALONE, {"update"});
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(update.err, "error: http: HTTP 500 Internal Server Error\n");
  EXPECT_FALSE(stored().last_update_check_at);

  // A feed that never answers: the notice gives up at its limit and the command runs. The feed answers
  // only once the command has ended (or after a minute), so the stand-in's shutdown does not wait it out.
  std::promise<void> command_ended;
  feed_->route("GET", std::string(FEED_PATH),
               [ended = command_ended.get_future().share()](const httplib::Request&, httplib::Response& res) {
                 (void)ended.wait_for(60s);
                 res.status = 404;
               });
  const auto start = std::chrono::steady_clock::now();
  auto slow = run(STANDALONE, {"status"});
  // Well inside the feed's minute: the notice's own limit ended the wait, however slow the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  command_ended.set_value();
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_THAT(slow.out, HasSubstr("base_url:"));
  EXPECT_TRUE(stored().last_update_check_at);

  // 404: up to date, and a stored release is cleared.
  feed_->route("GET", std::string(FEED_PATH),
               [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  seed([&](config::State& s) { s.pending_update = pending("0.2.0"); });
  auto none = run(STANDALONE, {"update"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "feed: " + feed_->base_url() + std::string(FEED_PATH) +
                          "\nauto_update_notify: true\nup to date (0.1.18)\n");
  EXPECT_FALSE(stored().pending_update);
}

TEST_F(CliUpdate, UpdateReportsAndOnlyTheStandaloneProgramInstalls) {
  const std::string head = "feed: " + feed_->base_url() + std::string(FEED_PATH) +
                           "\nauto_update_notify: true\nupdate available: 0.1.18 → 0.2.0\n"
                           "notes: https://example.test/notes/0.2.0\n";
  auto check_only = run(STANDALONE, {"update", "--check-only", "--yes"});
  EXPECT_EQ(check_only.status, 0) << check_only.err;
  EXPECT_EQ(check_only.out, head + "check-only: not installing\n");
  EXPECT_TRUE(feed_->requests("GET", "/files/quillory.tar.gz").empty());
  ASSERT_TRUE(stored().pending_update);

  auto hint = run(STANDALONE, {"update"});
  EXPECT_EQ(hint.out, head +
                          "Re-run with --yes to download and replace this binary:\n  quillory update --yes\n"
                          "Or reinstall:\n  curl -fsSL " +
                          downloads_base() + "/install.sh | bash\n");
  EXPECT_EQ(hint.err, "");

  feed_->clear_log();
  auto bogus = run(STANDALONE, {"update", "--yes", "--bogus"});
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err, "error: unknown update flag \"--bogus\"\n");
  EXPECT_EQ(feed_requests(), 0u);

  // The desktop program refuses under every name, after reporting and recording.
  const fs::path copy_dir = dir_.path() / "bin";
  fs::create_directories(copy_dir);
  fs::copy_file(DESKTOP, copy_dir / "quillory-desktop");
  fs::create_symlink(copy_dir / "quillory-desktop", copy_dir / "quillory");
  for (const fs::path& program : {DESKTOP, copy_dir / "quillory-desktop", copy_dir / "quillory"}) {
    SCOPED_TRACE(program);
    const auto before = identity_of(copy_dir / "quillory-desktop");
    auto refused = run(program, {"update", "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, head);
    EXPECT_EQ(
        refused.err,
        "error: self-update only applies to the standalone `quillory` CLI binary; install or upgrade with "
        "`curl -fsSL " +
            downloads_base() +
            "/install.sh | bash`, or run: quillory update "
            "--yes\n");
    EXPECT_TRUE(identity_of(copy_dir / "quillory-desktop") == before) << "the desktop program was changed";
  }
  EXPECT_TRUE(feed_->requests("GET", "/files/quillory.tar.gz").empty());
}

TEST_F(CliUpdate, UpdateYesReplacesAVerifiedCopyOrNothing) {
  const fs::path copy_dir = dir_.path() / "bin";
  fs::create_directories(copy_dir);
  const fs::path copy = copy_dir / "quillory";
  fs::copy_file(STANDALONE, copy);
  const auto original = identity_of(copy);

  struct Refusal {
    std::string name;
    std::function<void()> change_feed;  // after the check, before the re-fetch
    std::string err;
  };
  // The pending update comes from the first fetch; the handler then serves what the case wants.
  auto serve_after_first = [this](nlohmann::json second) {
    auto served = std::make_shared<std::atomic<int>>(0);
    const std::string sha = crypto::sha256_hex(archive_);
    const std::string url = archive_url();
    const nlohmann::json first = {{"version", "0.2.0"},
                                  {"url", url},
                                  {"sha256", sha},
                                  {"sig", sign("0.2.0\n" + url + "\n" + sha + "\n")}};
    feed_->route("GET", std::string(FEED_PATH), [=](const httplib::Request&, httplib::Response& res) {
      res.set_content((served->fetch_add(1) == 0 ? first : second).dump(), "application/json");
    });
  };
  const std::string sha = crypto::sha256_hex(archive_);
  const std::string url = archive_url();
  const Refusal cases[] = {
      {"feed moved on",
       [&] {
         serve_after_first({{"version", "0.2.1"},
                            {"url", url},
                            {"sha256", sha},
                            {"sig", sign("0.2.1\n" + url + "\n" + sha + "\n")}});
       },
       "error: pending update no longer matches signed feed\n"},
      {"bad signature",
       [&] {
         serve_after_first(
             {{"version", "0.2.0"}, {"url", url}, {"sha256", sha}, {"sig", "3006020101020101"}});
       },
       "error: feed signature verification failed\n"},
      {"other host", [&] { announce("0.2.0", "https://downloads.evil.test/q.tar.gz"); },
       "error: refusing to apply update from non-allowlisted URL: https://downloads.evil.test/q.tar.gz\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change_feed();
    feed_->clear_log();
    auto refused = run(copy, {"update", "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, c.err);
    EXPECT_TRUE(feed_->requests("GET", "/files/quillory.tar.gz").empty());
    EXPECT_TRUE(identity_of(copy) == original) << "the copy was changed";
  }

  // A damaged download (signed and with the announced digest, so that tar is what finds it out): tar's and
  // gzip's own lines stay out of the terminal and the refusal is one line.
  const std::string good = archive_;
  struct Damaged {
    std::string name, bytes, err;
  };
  for (const auto& d :
       {Damaged{"truncated", good.substr(0, good.size() / 2),
                "error: the downloaded archive is damaged (gzip: stdin: unexpected end of file)\n"},
        Damaged{"not gzip", "plain text, not an archive\n",
                "error: the downloaded archive is damaged (gzip: stdin: not in gzip format)\n"}}) {
    SCOPED_TRACE(d.name);
    archive_ = d.bytes;
    announce("0.2.0");
    auto refused = run(copy, {"update", "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, d.err);
    EXPECT_TRUE(identity_of(copy) == original) << "the copy was changed";
  }
  archive_ = good;

  announce("0.2.0");
  auto updated = run(copy, {"update", "--yes"});
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_THAT(updated.out, HasSubstr("updated to 0.2.0 at " + fs::canonical(copy).string() +
                                     "\nYou may need to re-run your command with the new binary.\n"));
  EXPECT_EQ(slurp(copy), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(stored().pending_update);
}

// What the child wrote until `needle` appeared (or the limit passed).
std::string read_until(int fd, std::string_view needle, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto done = [&] { return text.find(needle) != std::string::npos && text.ends_with('\n'); };
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::string more = test_support::read_first_line(fd, 200ms);
    if (more.empty()) continue;
    text += more;
  }
  return text;
}

TEST_F(CliUpdate, RestartStartsAServiceOrReplacesTheRunningOne) {
  seed([](config::State& s) { s.last_update_check_at = datetime::now(); });
  auto spawn = [&] {
    auto child = process::Child::spawn({.program = STANDALONE.string(),
                                        .args = {"restart", "--addr", "127.0.0.1:0"},
                                        .env = test_support::environment_now("QUILLORY_DESKTOP_IPC_ADDR"),
                                        .cwd = dir_.path()});
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  auto first = spawn();
  const std::string started = read_until(first.stdout_fd(), "Daemon listening on ", 30s);
  EXPECT_THAT(started, HasSubstr("daemon not running\nDaemon listening on http://127.0.0.1:"));

  auto second = spawn();
  const std::string replaced = read_until(second.stdout_fd(), "Daemon listening on ", 30s);
  // Whether stop had to wait first (and said so) is the machine's business, not this case's.
  EXPECT_THAT(replaced, HasSubstr("daemon stopped (127.0.0.1:"));
  EXPECT_THAT(replaced, HasSubstr(")\nDaemon listening on http://127.0.0.1:"));
  EXPECT_EQ(first.wait_for(10s), std::optional<int>(0));

  auto stopped = run(STANDALONE, {"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(second.wait_for(10s), std::optional<int>(0));
  for (auto* child : {&first, &second})
    if (!child->try_wait()) child->kill_group(SIGKILL);
}

// An old service whose quit takes longer than stop's first wait (as a slow going-offline call makes it):
// stop says what it waits for, and the new one gets the lock instead of failing "daemon already running".
TEST_F(CliUpdate, RestartWaitsForAServiceThatIsSlowToStop) {
  seed([](config::State& s) { s.last_update_check_at = datetime::now(); });
  auto lock = daemon::LockGuard::acquire(state_, "127.0.0.1:0");
  ASSERT_TRUE(lock);
  std::atomic<bool> quit_asked = false;
  ipc::Hooks hooks;
  hooks.on_quit = [&] { quit_asked = true; };
  auto old = ipc::start("127.0.0.1:0", std::move(hooks));
  ASSERT_TRUE(old) << old.error();
  ASSERT_TRUE(daemon::republish_addr(state_, old->bound_addr()));
  std::atomic<bool> released = false;
  std::thread slow_exit([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!quit_asked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(4500ms);
    old->shutdown(2s);
    released = true;
    lock->release_now();
  });

  auto child = process::Child::spawn({.program = STANDALONE.string(),
                                      .args = {"restart", "--addr", "127.0.0.1:0"},
                                      .env = test_support::environment_now("QUILLORY_DESKTOP_IPC_ADDR"),
                                      .cwd = dir_.path()});
  ASSERT_TRUE(child);
  const std::string replaced = read_until(child->stdout_fd(), "Daemon listening on ", 40s);
  slow_exit.join();
  EXPECT_TRUE(quit_asked);
  const auto more = std::chrono::ceil<std::chrono::seconds>(quit_limits::STOP_WAIT - quit_limits::STOP_QUIET);
  EXPECT_THAT(replaced, StartsWith("waiting for task results to reach the cloud (at most " +
                                   std::to_string(more.count()) +
                                   " s more)\n"
                                   "daemon stopped (" +
                                   old->bound_addr() + ")\nDaemon listening on "));
  EXPECT_TRUE(released);
  auto info = daemon::read_lock_path(state_ / "daemon.lock");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(child->pid()));

  auto stopped = run(STANDALONE, {"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(child->wait_for(10s), std::optional<int>(0));
  if (!child->try_wait()) child->kill_group(SIGKILL);
}

TEST_F(CliUpdate, SetupSignsInRegistersAndTurnsThePreferencesOn) {
  auto bad = run(STANDALONE, {"setup", "--install-cli", "--x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "error: unknown login flag \"--x\"\n");
  EXPECT_FALSE(stored().open_at_login);

  if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
  fake_cloud::FakeCloud cloud;
  const Env browser{{"BROWSER", (SOURCE_DIR / "testing" / "shims" / "xdg-open").string()},
                    {"QUILLORY_BROWSER_SHIM_LOG", (dir_.path() / "browser.log").string()}};
  cloud.force_reply("POST", "/agent-runtime/v1/runtimes", 500, R"({"error":"boom"})");
  auto linked =
      run(STANDALONE, {"setup", "--install-cli", "--base-url", cloud.base_url(), "--install-cli"}, browser);
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_THAT(linked.out, StartsWith("Quillory setup\n"));
  EXPECT_THAT(linked.out, HasSubstr("Logged in to " + cloud.base_url()));
  EXPECT_THAT(linked.out, HasSubstr("\nregister (optional if already paired): "));
  // The standalone program keeps the preference for quillory-desktop and writes no login item itself.
  EXPECT_THAT(linked.out,
              HasSubstr("\nopen_at_login: saved for quillory-desktop; quillory itself does not start at "
                        "login (for its service: quillory service install --start)\n"
                        "auto_update checks: on\n"));
  EXPECT_FALSE(fs::exists(state_ / "open_at_login.stub"));
  EXPECT_THAT(linked.out, Not(HasSubstr("CLI on PATH")));
  EXPECT_THAT(linked.out,
              testing::EndsWith("Next: quillory start\nThen: quillory status\nTry: quillory whoami\n"));
  auto state = stored();
  EXPECT_EQ(state.open_at_login, true);
  EXPECT_EQ(state.auto_update_checks, true);
  EXPECT_FALSE(state.access_token.empty());
  EXPECT_EQ(state.runtime_id, "");

  auto again = run(DESKTOP, {"setup", "--base-url", cloud.base_url()}, browser);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("Registered runtime "));
  EXPECT_THAT(again.out, HasSubstr("open_at_login: on\nauto_update checks: on\n"
                                   "CLI on PATH (consent): quillory-desktop path-install --yes\n"
                                   "  or re-run: quillory-desktop setup --install-cli\n"
                                   "  or tray: Install CLI on PATH…\n"
                                   "Next: quillory-desktop start\n"));
  EXPECT_NE(stored().runtime_id, "");
  EXPECT_EQ(slurp(state_ / "open_at_login.stub"), fs::canonical(DESKTOP).string() + "\n");

  // A login item that cannot be written is said so; the preference is saved all the same.
  fs::remove(state_ / "open_at_login.stub");
  fs::create_directories(state_ / "open_at_login.stub" / "in-the-way");
  auto blocked = run(DESKTOP, {"setup", "--base-url", cloud.base_url()}, browser);
  ASSERT_EQ(blocked.status, 0) << blocked.err;
  EXPECT_THAT(blocked.out, HasSubstr("\nopen_at_login: saved, but the login item could not be written: "));
  EXPECT_THAT(blocked.out, Not(HasSubstr("open_at_login: on")));
  EXPECT_EQ(stored().open_at_login, true);
}

}  // namespace
}  // namespace quillory
