// Transactions on the state: locking across processes, keeping tokens out of the file and in the store,
// and the named changes.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "base/test_support.h"
#include "state/config.h"
#include "state/config_test_support.h"

namespace quillory::config {
namespace {

using std::chrono::seconds;
using test_support::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::RecordingStore;

// Each test runs with a recording token store installed in the process-wide `TOKEN_STORE`. Tests
// prepare and inspect tokens through `store_->inner`, which the recording does not see, so
// `store_->calls` holds just what the code under test asked for.
class TxnTest : public testing_support::StateHomeTest {
 protected:
  // The base class prepares the state directory first. The store is new for each test, so neither
  // tokens nor recorded calls carry over.
  void SetUp() override {
    StateHomeTest::SetUp();
    store_ = std::make_shared<RecordingStore>();
    secret::TOKEN_STORE.put(store_);
  }

  // Reads past the recording layer, so the look adds nothing to `calls` and is not stopped by an
  // injected failure. Any error becomes nullopt, which the tests read as "no such token".
  std::optional<std::string> stored(std::string_view key) {
    auto v = store_->inner.get(key);
    if (!v) return std::nullopt;
    return *v;
  }

  // Identifies the file itself rather than its content: a replaced file has another number even
  // when its bytes are equal. If the stat fails, the zeroed struct makes this 0.
  ino_t inode() const {
    struct stat st {};
    ::stat(state_file().c_str(), &st);
    return st.st_ino;
  }

  std::shared_ptr<RecordingStore> store_;
};

// Builds a user agent that differs from others by id and, where a test needs it, by command. The
// default command is an absolute path, which the command check accepts.
discover::UserAgentSpec agent(std::string id, std::string command = "/opt/agent") {
  return discover::UserAgentSpec{std::move(id), "Agent", std::move(command), {}, true, true, ""};
}

// ---- tokens ----

TEST_F(TxnTest, ANewTokenGoesToTheStoreNeverToTheFile) {
  // The callback edits the state in memory. The returned state still carries the tokens, although
  // the file written from it must not.
  auto s = update([](State& st) {
    st.access_token = "access-secret";
    st.refresh_token = "refresh-secret";
  });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->access_token, "access-secret");
  EXPECT_EQ(stored("access_token"), "access-secret");
  EXPECT_EQ(stored("refresh_token"), "refresh-secret");
  // Both token values contain "secret", so one substring check covers both.
  EXPECT_THAT(read_state(), Not(HasSubstr("secret")));

  // A fresh load has to join the two places again: the fields from the file and the tokens from
  // the store.
  auto again = load();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->access_token, "access-secret");
  EXPECT_EQ(again->refresh_token, "refresh-secret");
}

TEST_F(TxnTest, AnUpdateThatChangesNothingStillStampsTheFileButLeavesTheStore) {
  ASSERT_TRUE(update([](State& st) { st.access_token = "a"; }).has_value());
  const auto first = nlohmann::json::parse(read_state())["updated_at"].get<std::string>();
  // Forget the calls of the first update, so that `writes()` below speaks only for the empty one.
  store_->calls.clear();
  ASSERT_TRUE(update([](State&) {}).has_value());
  const auto second = nlohmann::json::parse(read_state())["updated_at"].get<std::string>();
  // Strictly later, so the stamp must be fine enough to tell two updates in quick succession
  // apart.
  EXPECT_GT(*datetime::parse_rfc3339(second), *datetime::parse_rfc3339(first));
  EXPECT_THAT(store_->writes(), IsEmpty());
}

TEST_F(TxnTest, PlainTokensOfAnOlderVersionMoveToTheStoreOnLoad) {
  // The store already holds another value, so the test shows which side wins when both have an
  // access token.
  ASSERT_TRUE(store_->inner.set("access_token", "older-in-store"));
  write_state(R"({"access_token": "plain-a", "refresh_token": "plain-r", "client_id": "client-1234"})");
  auto s = load();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->access_token, "plain-a");
  EXPECT_EQ(s->refresh_token, "plain-r");
  EXPECT_EQ(stored("access_token"), "plain-a");  // the file's token overwrites the store's
  EXPECT_EQ(stored("refresh_token"), "plain-r");
  const std::string text = read_state();
  EXPECT_THAT(text, Not(HasSubstr("plain-")));
  EXPECT_THAT(text, HasSubstr("client-1234"));

  // Nothing left to move: the next load does not write.
  const ino_t before = inode();
  store_->calls.clear();
  ASSERT_TRUE(load().has_value());
  // The same inode means that no new file was renamed into place; equal text alone would also pass
  // after a rewrite with the same content.
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(read_state(), text);
  EXPECT_THAT(store_->writes(), IsEmpty());
}

TEST_F(TxnTest, EveryTransactionMovesPlainTokensInsteadOfDroppingThem) {
  // The callback below touches an unrelated field. The tokens must still be taken out of the file
  // and stored, because the rewritten file no longer has room for them.
  write_state(R"({"access_token": "plain-a", "refresh_token": "plain-r"})");
  auto s = update([](State& st) { st.discovery_enabled = true; });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(stored("access_token"), "plain-a");
  EXPECT_EQ(stored("refresh_token"), "plain-r");
  EXPECT_THAT(read_state(), Not(HasSubstr("plain-")));
  EXPECT_EQ(load()->access_token, "plain-a");
}

TEST_F(TxnTest, FileOnlyTransactionsLeaveTheStoreAloneAndNeverDropPlainTokens) {
  ASSERT_TRUE(update([](State& st) { st.access_token = "a"; }).has_value());
  // From here until the check on `calls`, even a read of the store would be recorded and fail the
  // test.
  store_->calls.clear();
  auto changed = update_file_only([](State& st) { st.discovery_enabled = true; });
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  // The token is in the store, but a file-only transaction does not ask for it, so its state shows
  // an empty one.
  EXPECT_TRUE(changed->access_token.empty());
  auto read = load_file_only();
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_TRUE(read->discovery_enabled);
  EXPECT_TRUE(read->access_token.empty());
  EXPECT_THAT(store_->calls, IsEmpty());
  // The empty token seen by the file-only change was not taken as a request to delete: a full load
  // still finds "a".
  EXPECT_EQ(load()->access_token, "a");

  write_state(R"({"access_token": "plain-a", "refresh_token": "plain-r"})");
  // Plain tokens in the file are the exception to leaving the store alone. This write would
  // otherwise remove the only copy of them.
  ASSERT_TRUE(update_file_only([](State& st) { st.task_active = true; }).has_value());
  EXPECT_EQ(stored("access_token"), "plain-a");
  EXPECT_EQ(stored("refresh_token"), "plain-r");
  EXPECT_THAT(read_state(), Not(HasSubstr("plain-")));
  // Even right after the move, a file-only read reports no token.
  EXPECT_EQ(load_file_only()->access_token, "");
}

TEST_F(TxnTest, AFileOnlyChangeThatChangesNothingLeavesTheFileAsItWas) {
  // What the file holds, whether the change says it changed anything, and whether the file is replaced.
  struct Case {
    const char* what;
    const char* file;
    bool changed, replaced;
  };
  const Case cases[] = {
      {"nothing to change", R"({"discovery_enabled": false})", false, false},
      {"a change", R"({"discovery_enabled": false})", true, true},
      {"nothing to change, but plain tokens to move", R"({"access_token": "plain-a"})", false, true},
  };
  for (const auto& c : cases) {
    write_state(c.file);
    // Every write replaces the file by a rename, so a rewritten file is a new one.
    const auto inode = [&] {
      struct stat st {};
      return ::stat(state_file().c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const ino_t before = inode();
    // The callback sets the field in all three cases, and only its return value says whether that
    // counts. In the first case the field becomes true in memory, false is returned, and the file
    // must keep its old bytes. In the third, false is returned too, but the token to move forces a
    // write.
    const auto after = update_file_only_if([&](State& st) {
      st.discovery_enabled = true;
      return c.changed;
    });
    ASSERT_TRUE(after.has_value()) << c.what << ": " << after.error().text();
    // The old file still exists while its replacement is being written, so the two cannot share an
    // inode number.
    EXPECT_EQ(inode() != before, c.replaced) << c.what;
    EXPECT_THAT(read_state(), Not(HasSubstr("plain-"))) << c.what;
    if (!c.replaced) {
      EXPECT_EQ(read_state(), c.file) << c.what;
    }
    if (c.changed) {
      EXPECT_TRUE(load_file_only()->discovery_enabled) << c.what;
    }
  }
}

TEST_F(TxnTest, TheAttestationSettingIsReadFromTheFileWithoutTheTokenStore) {
  // A locked token store must neither decide the setting nor be asked at all: a task asks it twice.
  store_->failing_get = std::string(secret::ACCESS_TOKEN_KEY);
  for (const bool on : {false, true}) {
    write_state(on ? R"({"require_mcp_attestation": true})" : R"({"require_mcp_attestation": false})");
    store_->calls.clear();
    EXPECT_EQ(require_mcp_attestation(), on);
    EXPECT_THAT(store_->calls, IsEmpty()) << on;
  }
  // A file that cannot be parsed gives no answer, and the strict answer is taken.
  write_state("{ not json");
  EXPECT_TRUE(require_mcp_attestation()) << "an unreadable state still counts as on";
}

TEST_F(TxnTest, AStoreThatRefusesTokensFailsTheTransactionBeforeTheFileIsWritten) {
  const std::string plain = R"({"access_token": "plain-a"})";
  secret::TOKEN_STORE.put(std::make_shared<secret::RejectedFileBackend>());
  const std::string refused =
      "secret: secure secret storage is unavailable: QUILLORY_DESKTOP_SECRETS=file is not supported";
  // The unary plus turns each lambda into a plain function pointer. Both then have one type and
  // can stand in the same braced list.
  for (auto run : {+[] { return load(); }, +[] { return update([](State&) {}); }}) {
    // Written anew for each round, so that `update` also starts with a plain token to move.
    write_state(plain);
    auto s = run();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, ConfigError::Kind::Secret);
    EXPECT_THAT(s.error().text(), ::testing::StartsWith(refused));
    // The token stays readable in the file. Had the file been rewritten before the store refused,
    // the token would be lost from both places.
    EXPECT_EQ(read_state(), plain);
  }

  // A failed read of the refresh token fails even with the access token found; a failed write likewise.
  secret::TOKEN_STORE.put(store_);
  // No tokens in the file, so the failures below come from the ordinary read and write of the
  // store and not from a move.
  write_state("{}");
  store_->failing_get = "refresh_token";
  EXPECT_EQ(update([](State&) {}).error().text(), "secret: keyring: locked");
  // Reads must work again, or the next update would stop with "locked" before it reached the
  // write. The two error texts tell which step failed.
  store_->failing_get.clear();
  store_->fail_writes = true;
  EXPECT_EQ(update([](State& st) { st.access_token = "new"; }).error().text(), "secret: keyring: read-only");
  // Neither failed update wrote the file; even the time stamp that a successful empty update adds
  // is absent.
  EXPECT_EQ(read_state(), "{}");
}

TEST_F(TxnTest, TheLegacySecretsFileIsMigratedByLoad) {
  write_file(home_ / "secrets.json", R"({"access_token": "legacy-a", "refresh_token": "legacy-r"})");
  auto s = load();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->access_token, "legacy-a");
  EXPECT_EQ(s->refresh_token, "legacy-r");
  // The old file is removed once its tokens have been taken over, so a later load cannot bring
  // them back.
  EXPECT_FALSE(std::filesystem::exists(home_ / "secrets.json"));

  // A broken legacy file does not stop a load, and stays for a later try.
  write_file(home_ / "secrets.json", "{");
  EXPECT_TRUE(load().has_value());
  EXPECT_TRUE(std::filesystem::exists(home_ / "secrets.json"));
}

TEST_F(TxnTest, WithTheMemoryChoiceTokensLastOneTransaction) {
  // Takes out the recording store that the fixture installed. The second transaction then no
  // longer finds what the first one stored.
  secret::TOKEN_STORE.clear();
  auto s = update([](State& st) { st.access_token = "a"; });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->access_token, "a");
  EXPECT_EQ(load()->access_token, "");
  // Searched with its quotes, because a bare letter a would match the names of the keys.
  EXPECT_THAT(read_state(), Not(HasSubstr("\"a\"")));
}

// ---- named transactions ----

TEST_F(TxnTest, SetBaseUrlClearsTheSignInOnlyForAnotherService) {
  // Puts the file and both tokens back to a full sign-in, expiring in an hour, since each scenario
  // below may change them. The doubled braces are literal braces to fmt.
  auto signed_in = [&] {
    write_state(fmt::format(
        R"({{"base_url": "https://cloud.example", "client_id": "client-1234", "token_type": "Bearer",
            "expires_at": "{}", "resource": "https://cloud.example/mcp", "runtime_id": "rt-1"}})",
        datetime::format_rfc3339(datetime::now() + std::chrono::hours(1))));
    ASSERT_TRUE(store_->inner.set("access_token", "a"));
    ASSERT_TRUE(store_->inner.set("refresh_token", "r"));
  };

  signed_in();
  // The trailing slash is dropped before the comparison, so this is the stored service and the
  // whole sign-in stays.
  auto same = set_base_url("https://cloud.example/");
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_EQ(same->base_url, "https://cloud.example");
  EXPECT_EQ(same->client_id, "client-1234");
  EXPECT_EQ(same->runtime_id, "rt-1");
  EXPECT_EQ(same->token_type, "Bearer");
  EXPECT_TRUE(same->expires_at.has_value());
  EXPECT_EQ(same->access_token, "a");
  EXPECT_EQ(stored("refresh_token"), "r");

  signed_in();
  auto other = set_base_url("https://other.example//");
  ASSERT_TRUE(other.has_value()) << other.error().text();
  EXPECT_EQ(other->base_url, "https://other.example");
  EXPECT_EQ(other->resource, "https://other.example/mcp");
  EXPECT_EQ(other->client_id, "");
  EXPECT_EQ(other->runtime_id, "");
  EXPECT_EQ(other->token_type, "");
  EXPECT_EQ(other->expires_at, std::nullopt);
  EXPECT_EQ(other->access_token, "");
  // Clearing the fields is not enough. The tokens must leave the store as well, or the next load
  // would pair them with the new address.
  EXPECT_EQ(stored("access_token"), std::nullopt);
  EXPECT_EQ(stored("refresh_token"), std::nullopt);
  auto file = nlohmann::json::parse(read_state());
  EXPECT_EQ(file["base_url"], "https://other.example");
  // Cleared ids are left out of the file rather than written as empty strings.
  EXPECT_FALSE(file.contains("client_id"));
  EXPECT_FALSE(file.contains("runtime_id"));

  // A refused delete leaves everything as it was.
  signed_in();
  const std::string before = read_state();
  // The store refuses to read this key, so the change ends with an error and the file keeps its
  // exact bytes, the old address included.
  store_->failing_get = "access_token";
  EXPECT_EQ(set_base_url("https://third.example").error().text(), "secret: keyring: locked");
  EXPECT_EQ(read_state(), before);
}

// Empty fields of a session follow two rules. An empty base, client id or resource means "not
// given" and keeps the stored value, while an empty refresh token replaces the stored one and so
// deletes it.
TEST_F(TxnTest, MergeAuthSessionKeepsWhatTheSessionLeavesEmpty) {
  write_state(R"({"base_url": "https://cloud.example", "client_id": "client-1234", "resource": "res"})");
  ASSERT_TRUE(store_->inner.set("refresh_token", "old-r"));
  State session;
  session.base_url = "";
  session.access_token = "new-a";
  session.token_type = "Bearer";
  session.expires_at = datetime::now() + seconds(3600);
  auto s = merge_auth_session(session);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->base_url, "https://cloud.example");
  EXPECT_EQ(s->client_id, "client-1234");
  EXPECT_EQ(s->resource, "res");
  EXPECT_EQ(s->token_type, "Bearer");
  EXPECT_EQ(stored("access_token"), "new-a");
  EXPECT_EQ(stored("refresh_token"), std::nullopt);  // the empty refresh token deleted the stored one

  // The other half of the rule: values that are given replace the stored ones.
  session.client_id = "client-5678";
  session.base_url = "https://next.example";
  session.resource = "res2";
  s = merge_auth_session(session);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->client_id, "client-5678");
  EXPECT_EQ(s->base_url, "https://next.example");
  EXPECT_EQ(s->resource, "res2");
}

TEST_F(TxnTest, IdsTheLoaderWouldClearAreRefusedBeforeAnythingIsStored) {
  write_state(R"({"base_url": "https://cloud.example", "client_id": "client-1234", "runtime_id": "rt-1"})");
  const std::string before = read_state();
  // Each is refused for its characters or its emptiness: escape sequences, a space with a line
  // break, nothing at all, and slashes. "rt-1" and "rt-42" show the accepted form.
  for (std::string_view bad : {std::string_view("rt\x1b]0;pwned\x07"), std::string_view("rt 2\nx"),
                               std::string_view(""), std::string_view("rt/../x")}) {
    auto s = merge_runtime_id(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    // The message is a fixed text and does not repeat the refused id, whose control characters
    // would otherwise reach a terminal or log.
    EXPECT_EQ(s.error().text(), "the cloud returned an invalid runtime id");
  }
  State session;
  session.access_token = "new-a";
  // One has an escape character, one is just five letters, and one has a dot where the accepted
  // "client-1234" has a hyphen.
  for (std::string_view bad : {"client\x1b[2J", "short", "client.12345"}) {
    session.client_id = std::string(bad);
    auto s = merge_auth_session(session);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().text(), "the cloud returned an invalid client id");
  }
  EXPECT_EQ(read_state(), before);
  // The session carried a valid access token all along. It is not in the store, so the id is
  // checked before any token is written.
  EXPECT_EQ(stored("access_token"), std::nullopt);
}

TEST_F(TxnTest, SetBaseUrlIgnoresATrailingSlashInTheStoredBase) {
  // Here the slash is on the stored side. Both sides have to be normalized before they are
  // compared, or the ids of the same service would be cleared.
  write_state(R"({"base_url": "https://cloud.example/", "client_id": "client-1234", "runtime_id": "rt-1"})");
  auto s = set_base_url("https://cloud.example");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->client_id, "client-1234");
  EXPECT_EQ(s->runtime_id, "rt-1");
}

TEST_F(TxnTest, MergeAuthSessionForAnotherServiceDropsTheRuntimeId) {
  write_state(R"({"base_url": "https://cloud.example/", "runtime_id": "rt-1"})");
  State session;
  // Equal to the stored base once its slash is dropped, so the runtime id stays.
  session.base_url = "https://cloud.example";
  auto same = merge_auth_session(session);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_EQ(same->runtime_id, "rt-1");
  // A runtime id belongs to the service that gave it out, so another address drops it even though
  // the session says nothing about it.
  session.base_url = "https://other.example";
  auto other = merge_auth_session(session);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->runtime_id, "");
}

TEST_F(TxnTest, ClearSessionTouchesTheStoreOnlyWhenItHeldTokens) {
  write_state(
      R"({"client_id": "client-1234", "runtime_id": "rt-1", "resource": "res", "token_type": "Bearer"})");
  auto s = clear_session();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // With no tokens found, no delete is sent to the store.
  EXPECT_THAT(store_->writes(), IsEmpty());
  EXPECT_EQ(s->client_id, "");
  EXPECT_EQ(s->token_type, "");
  // Signing out ends the session but keeps the runtime id and the resource, unlike a change to
  // another service.
  EXPECT_EQ(s->runtime_id, "rt-1");
  EXPECT_EQ(s->resource, "res");
  // The file names no base, so the default one is filled in.
  EXPECT_EQ(s->base_url, default_base_url());

  ASSERT_TRUE(store_->inner.set("access_token", "a"));
  ASSERT_TRUE(store_->inner.set("refresh_token", "r"));
  ASSERT_TRUE(clear_session().has_value());
  // Now both tokens exist: exactly two deletes, the access token first, and no set.
  EXPECT_THAT(store_->writes(), ElementsAre("delete access_token", "delete refresh_token"));
}

// A refresh's tokens and a refused session's clearing are changes to what is stored at that moment: made
// only while the stored refresh token is the one they were about, never over a sign-out or a newer session.
TEST_F(TxnTest, ARefreshStoresAndARefusalClearsOnlyOverTheRefreshTokenTheyWereAbout) {
  // It has no client id, so the first case also shows that a refresh keeps the stored one.
  State refreshed;
  refreshed.access_token = "access-2";
  refreshed.refresh_token = "refresh-2";
  refreshed.token_type = "Bearer";
  struct Case {
    std::string name;
    std::string stored_refresh;  // empty: signed out
    bool clear;
    // Whether the change should be made. When the stored refresh token is another one, that is a
    // normal outcome with `done` false, not an error.
    bool want_done;
    std::string want_access, want_refresh, want_client;
  };
  for (const auto& c : {
           Case{"refresh over its own token", "refresh-1", false, true, "access-2", "refresh-2",
                "client-1234"},
           Case{"refresh after another's", "refresh-9", false, false, "access-1", "refresh-9", "client-1234"},
           Case{"refresh after a sign-out", "", false, false, "", "", ""},
           Case{"clear over its own token", "refresh-1", true, true, "", "", ""},
           Case{"clear after another's", "refresh-9", true, false, "access-1", "refresh-9", "client-1234"},
           Case{"clear after a sign-out", "", true, false, "", "", ""},
       }) {
    // Every case starts from a full sign-in, whatever the one before it left behind.
    ASSERT_TRUE(update([&](State& st) {
      st.client_id = "client-1234";
      st.access_token = "access-1";
      st.refresh_token = c.stored_refresh;
    }));
    // A real sign-out, which also removes the access token and the client id; the update above
    // only left the refresh token empty.
    if (c.stored_refresh.empty()) ASSERT_TRUE(clear_session());
    // Both calls name "refresh-1" as the token they are about. With "refresh-9" or nothing stored
    // they must leave things alone.
    auto r = c.clear ? clear_refused_session("refresh-1") : store_refreshed_tokens("refresh-1", refreshed);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->done, c.want_done) << c.name;
    auto now = load();
    ASSERT_TRUE(now) << c.name;
    // The returned state and a fresh load have to agree. A call that changed nothing thus hands
    // back what is stored now, not the caller's outdated view.
    for (const State* st : {&r->state, &*now}) {
      EXPECT_EQ(st->access_token, c.want_access) << c.name;
      EXPECT_EQ(st->refresh_token, c.want_refresh) << c.name;
      EXPECT_EQ(st->client_id, c.want_client) << c.name;
    }
  }
}

TEST_F(TxnTest, SmallerTransactions) {
  auto s = merge_runtime_id("rt-42");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(load()->runtime_id, "rt-42");

  ASSERT_TRUE(update([](State& st) { st.client_id = "client-1234"; }).has_value());
  ASSERT_TRUE(clear_client_id().has_value());
  EXPECT_EQ(load()->client_id, "");

  const auto when = datetime::now();
  updater::PendingUpdate pending{"2.0.0", "https://notes", "https://dl", "abc", std::nullopt};
  ASSERT_TRUE(record_update_check(pending, when).has_value());
  // The pending update and the time must survive the way through the file unchanged, so the time's
  // text has to keep the full precision of `now()`.
  EXPECT_EQ(load()->pending_update, pending);
  EXPECT_EQ(load()->last_update_check_at, when);
  // A check that finds nothing clears the earlier pending update, and its key disappears from the
  // file.
  ASSERT_TRUE(record_update_check(std::nullopt, when + seconds(1)).has_value());
  EXPECT_EQ(load()->pending_update, std::nullopt);
  EXPECT_THAT(read_state(), Not(HasSubstr("pending_update")));
}

TEST_F(TxnTest, AttestationIsRequiredWhenTheStateCannotBeRead) {
  struct Case {
    std::optional<std::string> file;
    mode_t mode;
    bool want;
  };
  // The setting is off only when there is no file or a readable one says so. Mode 0640 makes the
  // file count as unreadable although it says false, and a base of the wrong type spoils the whole
  // state, not just that field.
  for (const auto& [file, mode, want] :
       {Case{std::nullopt, 0600, false}, Case{R"({"require_mcp_attestation": false})", 0600, false},
        Case{R"({"require_mcp_attestation": true})", 0600, true},
        Case{R"({"require_mcp_attestation": false})", 0640, true}, Case{"{", 0600, true},
        Case{R"({"base_url": 5})", 0600, true}}) {
    // Removed first so that the case without a file really has none, and so that no earlier mode
    // lingers.
    std::filesystem::remove(state_file());
    if (file) write_state(*file, mode);
    EXPECT_EQ(require_mcp_attestation(), want) << file.value_or("(no file)") << " mode " << std::oct << mode;
  }
}

// ---- concurrency ----

TEST_F(TxnTest, ConcurrentProcessesLoseNoChange) {
  secret::TOKEN_STORE.clear();
  constexpr int PROCESSES = 8;
  constexpr int EACH = 25;
  // A starting gate. Nothing is ever written to it; the children wait in `read` until the last
  // write end is closed.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  // Buffered output is copied by fork, so anything left in the buffers could be printed by several
  // processes.
  std::fflush(nullptr);
  std::cout.flush();
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its own write end, without which the gate would never reach end of file. It
    // leaves through `_exit`, so it runs neither the remaining tests nor the parent's cleanup.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns at end of file: every child starts at once
      for (int i = 0; i < EACH; ++i) {
        // Two kinds of failure: `update` reports trouble with the state or the store, while a
        // refused agent is known only inside the callback and is carried out through this
        // variable.
        std::optional<std::string> refusal;
        auto r = update([&](State& s) { refusal = s.upsert_user_agent(agent(fmt::format("p{}-{}", p, i))); });
        if (!r || refusal) {
          std::fprintf(stderr, "child %d: %s\n", p, r ? refusal->c_str() : r.error().text().c_str());
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    // The parent closes its gate ends only after the loop, when all the children exist.
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  auto s = load();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // 8 processes with 25 agents each must give 200 entries. The set shows that they are also 200
  // different ids, such as "p3-17", and not repeats making up for lost ones.
  std::set<std::string> ids;
  for (const auto& u : s->agents_user) ids.insert(u.id);
  EXPECT_EQ(s->agents_user.size(), std::size_t{PROCESSES * EACH});
  EXPECT_EQ(ids.size(), std::size_t{PROCESSES * EACH});
  // No temporary file is left over from the 200 writes.
  EXPECT_EQ(names_in(home_), (std::set<std::string>{"state.json", "state.json.lock"}));
  EXPECT_EQ(mode_of(state_file()), 0600u);
}

// A sign-in stores its tokens before it writes the file. A process loading meanwhile must still see a
// base and a token of the same sign-in, or it sends one service's token to the other.
TEST_F(TxnTest, ALoadNeverPairsOneServicesAddressWithAnothersToken) {
  // The tokens lie in a directory that both processes use. A store in memory would be copied by
  // fork, and neither process would see the other's tokens.
  secret::TOKEN_STORE.put(std::make_shared<testing_support::DirectoryStore>(root_ / "tokens"));
  struct Session {
    std::string base, token;
  };
  const Session sessions[] = {{"https://a.example", "token-of-a"}, {"https://b.example", "token-of-b"}};
  std::fflush(nullptr);
  std::cout.flush();
  const auto run_for = [](auto body) {
    const auto end = std::chrono::steady_clock::now() + seconds(3);
    while (std::chrono::steady_clock::now() < end) body();
  };

  const pid_t signer = ::fork();
  ASSERT_GE(signer, 0);
  if (signer == 0) {
    // Alternates between the two services, so that almost any moment falls near a switch.
    int i = 0;
    run_for([&] {
      const Session& s = sessions[i++ % 2];
      State session;
      session.base_url = s.base;
      session.access_token = s.token;
      session.refresh_token = s.token + "-refresh";
      if (!merge_auth_session(session)) ::_exit(1);
    });
    ::_exit(0);
  }
  // Created after the first fork, so the signer holds no end of it and cannot keep the read loop
  // below waiting.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t loader = ::fork();
  ASSERT_GE(loader, 0);
  if (loader == 0) {
    ::close(report[0]);
    int loads = 0, mixed = 0, failed = 0;
    run_for([&] {
      auto s = load();
      if (!s) {
        ++failed;
        return;
      }
      ++loads;
      // Counts a load whose base is one service's and whose token is not. An empty token is fine,
      // for example before the first sign-in. The bases differ, so one load counts at most once.
      for (const Session& own : sessions)
        if (s->base_url == own.base && s->access_token != own.token && !s->access_token.empty()) ++mixed;
    });
    const std::string line = fmt::format("{} {} {}", loads, mixed, failed);
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  // At most 63 bytes are read into the zeroed buffer, so the text always ends in a zero for
  // `sscanf`.
  char buffer[64] = {};
  std::size_t got = 0;
  for (ssize_t n;
       got < sizeof buffer - 1 && (n = ::read(report[0], buffer + got, sizeof buffer - 1 - got)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(report[0]);
  for (pid_t pid : {signer, loader}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  int loads = 0, mixed = 0, failed = 0;
  ASSERT_EQ(std::sscanf(buffer, "%d %d %d", &loads, &mixed, &failed), 3) << buffer;
  // Without any successful load, zero mixed pairs would prove nothing.
  EXPECT_GT(loads, 0);
  EXPECT_EQ(mixed, 0) << "of " << loads << " loads";
  EXPECT_EQ(failed, 0);
}

// The lock must also keep threads of one process apart: 4 threads adding 10 agents each have to
// leave 40.
TEST_F(TxnTest, ConcurrentThreadsLoseNoChange) {
  constexpr int THREADS = 4;
  constexpr int EACH = 10;
  std::vector<std::thread> threads;
  // Threads only count failures; the checks are made on the main thread after the join.
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < EACH; ++i)
        if (!update([&](State& s) { (void)s.upsert_user_agent(agent(fmt::format("t{}-{}", t, i))); }))
          ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(load()->agents_user.size(), std::size_t{THREADS * EACH});
}

// ---- questions and edits on a record ----

TEST(StateQuestions, AccessExpiresThirtySecondsEarly) {
  // Without an expiry time the token does not count as expired. The offsets of 31 and 29 seconds
  // lie one second either side of the margin, which leaves some room for a slow run.
  State s;
  EXPECT_FALSE(s.access_expired());
  s.expires_at = datetime::now() + seconds(31);
  EXPECT_FALSE(s.access_expired());
  s.expires_at = datetime::now() + seconds(29);
  EXPECT_TRUE(s.access_expired());
}

TEST(StateQuestions, McpUrlAndAudience) {
  struct Case {
    std::string base, resource, mcp, audience;
  };
  // Trailing slashes go before "/mcp" is added, while a path such as "/x" stays. An empty base
  // means the default one, and an empty resource makes the MCP address the audience.
  for (const auto& c : {Case{"https://a.example//", "", "https://a.example/mcp", "https://a.example/mcp"},
                        Case{"", "", default_base_url() + "/mcp", default_base_url() + "/mcp"},
                        Case{"https://a.example/x", "aud", "https://a.example/x/mcp", "aud"}}) {
    State s;
    s.base_url = c.base;
    s.resource = c.resource;
    EXPECT_EQ(s.mcp_url(), c.mcp) << c.base;
    EXPECT_EQ(s.resource_audience(), c.audience) << c.base;
  }
}

TEST(StateEdits, AgentOverridesAreCheckedThenKeyedByBuiltInId) {
  State s;
  struct Case {
    std::string id;
    discover::AgentOverride o;
    std::optional<std::string> refusal;
  };
  // The second case is wrong in both id and command but reports the command, so the values are
  // checked before the id.
  const Case cases[] = {
      {"nope", {}, "unknown built-in agent id \"nope\""},
      {"nope", {std::nullopt, "a;b", std::nullopt}, "command must not contain shell metacharacters"},
      {"codex",
       {std::nullopt, "bin/codex", std::nullopt},
       "relative multi-component paths are not allowed; use absolute path"},
      {"codex",
       {std::nullopt, std::nullopt, std::vector<std::string>{"ok", "a|b"}},
       "invalid acp arg \"a|b\": shell metacharacters not allowed"},
      {"codex", {false, " /opt/codex ", std::vector<std::string>{"--acp"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(s.set_agent_override(c.id, c.o), c.refusal) << c.id;
  // The four refused overrides left nothing behind.
  ASSERT_EQ(s.agents_overrides.size(), 1u);
  EXPECT_EQ(s.agents_overrides.at("codex").command, "/opt/codex");  // stored as checked

  // A new override replaces the old one whole: the fields it leaves unset do not keep the earlier
  // command or arguments.
  EXPECT_EQ(s.set_agent_override("codex", {true, std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_EQ(s.agents_overrides.at("codex"), (discover::AgentOverride{true, std::nullopt, std::nullopt}));

  EXPECT_TRUE(s.clear_agent_override("codex"));
  EXPECT_FALSE(s.clear_agent_override("codex"));
  // Inserted directly, past the checks of `set_agent_override`.
  s.agents_overrides["legacy"] = {};
  EXPECT_TRUE(s.clear_agent_override("legacy"));  // any id can be removed
}

TEST(StateEdits, UserAgentsKeepTheirPlaceWhenReplaced) {
  State s;
  EXPECT_EQ(s.upsert_user_agent(agent("codex")),
            "id \"codex\" collides with a built-in harness; use an override instead");
  EXPECT_EQ(s.upsert_user_agent(agent("a", "  /opt/a  ")), std::nullopt);
  EXPECT_EQ(s.upsert_user_agent(agent("b")), std::nullopt);
  // The same id again: the entry is replaced where it stands, so "a" stays ahead of "b".
  EXPECT_EQ(s.upsert_user_agent(agent("a", "/opt/a2")), std::nullopt);
  ASSERT_EQ(s.agents_user.size(), 2u);
  EXPECT_EQ(s.agents_user[0].id, "a");
  EXPECT_EQ(s.agents_user[0].command, "/opt/a2");
  EXPECT_EQ(s.agents_user[1].id, "b");

  EXPECT_EQ(s.upsert_user_agent(agent("c", " bin/c")),
            "relative multi-component paths are not allowed; use absolute path");
  // Adds a second "a" directly, since an upsert would have replaced the first. Removal must take
  // both, leaving one of three entries.
  s.agents_user.push_back(agent("a"));
  EXPECT_TRUE(s.remove_user_agent("a"));
  ASSERT_EQ(s.agents_user.size(), 1u);
  EXPECT_EQ(s.agents_user[0].id, "b");
  EXPECT_FALSE(s.remove_user_agent("a"));
}

TEST(StateEdits, UpsertStoresTheTrimmedCommand) {
  State s;
  ASSERT_EQ(s.upsert_user_agent(agent("mine", "\t/opt/mine ")), std::nullopt);
  EXPECT_EQ(s.agents_user.at(0).command, "/opt/mine");
}

TEST(StateQuestions, DiscoverOptionsCarryTheUsersChoices) {
  State s;
  ASSERT_EQ(s.set_agent_override("claude_code", {false, std::nullopt, std::nullopt}), std::nullopt);
  ASSERT_EQ(s.upsert_user_agent(agent("mine")), std::nullopt);
  auto o = s.discover_options();
  // Both lists are passed on as they are, including agents that the user switched off.
  EXPECT_EQ(o.overrides, s.agents_overrides);
  EXPECT_EQ(o.user_agents, s.agents_user);
}

// ---- the real credential store ----

TEST_F(TxnTest, TokensLiveInTheSecretServiceAndNeverInTheFile) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session bus";
  // Without the fixture's store and with the variable unset, tokens go to the system's credential
  // store.
  secret::TOKEN_STORE.clear();
  ScopedEnv real("QUILLORY_DESKTOP_SECRETS", nullptr);
  ASSERT_NE(secret::keyring_service(), "app.quillory.desktop");  // a service of this temp directory only

  State session;
  session.base_url = "";
  session.access_token = "keyring-access-token-value";
  session.refresh_token = "keyring-refresh-token-value";
  auto s = merge_auth_session(session);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_THAT(read_state(), Not(HasSubstr("keyring-")));

  auto again = load();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->access_token, "keyring-access-token-value");
  EXPECT_EQ(again->refresh_token, "keyring-refresh-token-value");

  ASSERT_TRUE(clear_session().has_value());
  auto store = secret::default_store();
  // Asked directly and required to be "not found", because a locked or unreachable store would
  // also give an error.
  EXPECT_TRUE(store->get(secret::ACCESS_TOKEN_KEY).error().is_not_found());
  EXPECT_TRUE(store->get(secret::REFRESH_TOKEN_KEY).error().is_not_found());
  EXPECT_EQ(load()->access_token, "");
}

}  // namespace
}  // namespace quillory::config
