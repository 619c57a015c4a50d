#include "state/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <thread>

#include "base/crypto.h"
#include "base/platform_words.h"
#include "base/test_support.h"
#include "state/config_test_support.h"
#include "state/file_lock.h"

namespace quillory::secret {
namespace {

using test_support::ScopedEnv;
using ::testing::ElementsAre;

const std::string_view UNAVAILABLE_TAIL = platform_words::adapt_fixed(
    ". Enable your OS credential store (macOS Keychain, Windows Credential Manager, or FreeDesktop Secret "
    "Service on Linux). Plaintext secret files are not supported.");
const std::string FILE_REFUSAL =
    "secure secret storage is unavailable: QUILLORY_DESKTOP_SECRETS=file is not supported; use the OS "
    "credential store (or QUILLORY_DESKTOP_SECRETS=memory for tests only)" +
    std::string(UNAVAILABLE_TAIL);

using testing_support::RecordingStore;

TEST(SecretError, Texts) {
  EXPECT_EQ(SecretError::not_found().text(), "secret not found");
  EXPECT_EQ(SecretError::io("disk").text(), "io: disk");
  EXPECT_EQ(SecretError::json("bad").text(), "json: bad");
  EXPECT_EQ(SecretError::credential_store("denied").text(), "keyring: denied");
  EXPECT_EQ(SecretError::unavailable("no bus").text(),
            "secure secret storage is unavailable: no bus" + std::string(UNAVAILABLE_TAIL));
}

TEST(StoreSelection, FollowsQuilloryDesktopSecrets) {
  enum Kind { Memory, Refused, FailClosed };
  struct Case {
    const char* value;
    Kind want;
  };
  for (auto [value, want] :
       {Case{"memory", Memory}, Case{"MEMORY", Memory}, Case{"MeMoRy", Memory}, Case{" memory", FailClosed},
        Case{"keychain", FailClosed}, Case{"1", FailClosed}, Case{"", FailClosed}, Case{nullptr, FailClosed},
        Case{"file", Refused}, Case{"FILE", Refused}, Case{"Off", Refused}, Case{"0", Refused}}) {
    ScopedEnv env("QUILLORY_DESKTOP_SECRETS", value);
    StoreHandle store = default_store();
    const char* shown = value ? value : "(unset)";
    switch (want) {
      case Memory:
        EXPECT_NE(dynamic_cast<MemoryStore*>(store.get()), nullptr) << shown;
        break;
      case Refused:
        EXPECT_NE(dynamic_cast<RejectedFileBackend*>(store.get()), nullptr) << shown;
        break;
      case FailClosed:
        EXPECT_NE(dynamic_cast<FailClosedKeyring*>(store.get()), nullptr) << shown;
        break;
    }
  }
}

TEST(StoreSelection, EveryMemorySelectionIsANewEmptyStoreUnlessTheSlotHoldsOne) {
  ScopedEnv env("QUILLORY_DESKTOP_SECRETS", "memory");
  TOKEN_STORE.clear();
  ASSERT_TRUE(get_token_store()->set(ACCESS_TOKEN_KEY, "a1"));
  EXPECT_TRUE(get_token_store()->get(ACCESS_TOKEN_KEY).error().is_not_found());

  auto shared = std::make_shared<MemoryStore>();
  TOKEN_STORE.put(shared);
  ASSERT_TRUE(get_token_store()->set(ACCESS_TOKEN_KEY, "a2"));
  EXPECT_EQ(get_token_store()->get(ACCESS_TOKEN_KEY).value(), "a2");
  EXPECT_EQ(get_token_store(), shared);
  TOKEN_STORE.clear();
}

TEST(RejectedFileBackend, RefusesReadsAndWritesNamingTheFileChoiceButDeletes) {
  for (const char* value : {"file", "off", "0"}) {
    ScopedEnv env("QUILLORY_DESKTOP_SECRETS", value);
    StoreHandle store = default_store();
    auto got = store->get(ACCESS_TOKEN_KEY);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, SecretError::Kind::Unavailable);
    EXPECT_EQ(got.error().text(), FILE_REFUSAL) << value;
    EXPECT_EQ(store->set(ACCESS_TOKEN_KEY, "t").error().text(), FILE_REFUSAL) << value;
    EXPECT_EQ(store->set(ACCESS_TOKEN_KEY, "").error().text(), FILE_REFUSAL) << value;
    EXPECT_TRUE(store->remove(ACCESS_TOKEN_KEY).has_value()) << value;
    // The check made before a sign-in names the same refusal.
    auto obstacle = store->obstacle();
    ASSERT_TRUE(obstacle.has_value()) << value;
    EXPECT_EQ(obstacle->line(),
              "QUILLORY_DESKTOP_SECRETS=file is not supported; use the OS credential store (or "
              "QUILLORY_DESKTOP_SECRETS=memory for tests only)")
        << value;
  }
}

// A line for each obstacle says what is wrong and, where there is one, the command that mends it.
TEST(Obstacle, TheLineNamesTheFix) {
  struct Case {
    Obstacle obstacle;
    std::string want;
  };
  const std::string fix(UNLOCK_COMMAND);
  for (const auto& c : {
           Case{{Obstacle::Kind::Locked, "the keyring is locked", fix},
                "the keyring is locked; unlock it in this session (over SSH: " + fix + ")"},
           Case{{Obstacle::Kind::NoKeyring, "this session has no default keyring", fix},
                "this session has no default keyring; create one in this session (over SSH: " + fix + ")"},
           Case{{Obstacle::Kind::Unreachable, "no bus", fix},
                "no bus; run this in your desktop session, or start a keyring in this one (over SSH: " + fix +
                    ")"},
           Case{{Obstacle::Kind::Unreachable, "refused", ""}, "refused"},
       })
    EXPECT_EQ(c.obstacle.line(), c.want);
  EXPECT_FALSE(MemoryStore().obstacle().has_value());
}

TEST(MemoryStore, EmptyValuesMeanNoToken) {
  MemoryStore store;
  EXPECT_TRUE(store.get("k").error().is_not_found());
  ASSERT_TRUE(store.set("k", "v"));
  EXPECT_EQ(store.get("k").value(), "v");
  ASSERT_TRUE(store.set("k", "w"));
  EXPECT_EQ(store.get("k").value(), "w");
  ASSERT_TRUE(store.set("k", ""));
  EXPECT_TRUE(store.get("k").error().is_not_found());
  EXPECT_TRUE(store.remove("k").has_value());
  EXPECT_TRUE(store.remove("absent").has_value());
}

// ---- service name ----

class ServiceNameTest : public testing_support::StateHomeTest {
 protected:
  std::filesystem::path user_home() const { return root_ / "user"; }
  void SetUp() override {
    StateHomeTest::SetUp();
    std::filesystem::create_directories(user_home() / ".quillory-desktop");
    home_var_.emplace("HOME", user_home().c_str());
  }
  void TearDown() override {
    home_var_.reset();
    StateHomeTest::TearDown();
  }
  static std::string hashed(const std::filesystem::path& dir) {
    auto digest = crypto::sha256(dir.string());
    return "app.quillory.desktop.h" +
           crypto::hex_encode(std::string(reinterpret_cast<char*>(digest.data()), 8));
  }

 private:
  std::optional<ScopedEnv> home_var_;
};

TEST_F(ServiceNameTest, TheDefaultDirectoryGetsThePlainName) {
  const auto default_dir = user_home() / ".quillory-desktop";
  std::filesystem::create_directory_symlink(default_dir, root_ / "link");
  struct Case {
    const char* home;
  };
  for (auto [home] : {Case{nullptr}, Case{"   "}, Case{""}}) {
    ScopedEnv env("QUILLORY_DESKTOP_HOME", home);
    EXPECT_EQ(default_state_dir(), default_dir);
    EXPECT_EQ(keyring_service(), "app.quillory.desktop") << (home ? home : "(unset)");
  }
  for (auto dir : {default_dir, root_ / "link", std::filesystem::path(default_dir.string() + "/")}) {
    ScopedEnv env("QUILLORY_DESKTOP_HOME", dir.c_str());
    EXPECT_EQ(keyring_service(), "app.quillory.desktop") << dir;
  }
}

TEST_F(ServiceNameTest, AnyOtherDirectoryGetsItsOwnStableName) {
  // The fixture points QUILLORY_DESKTOP_HOME at its own directory.
  const std::string name = keyring_service();
  EXPECT_EQ(name, hashed(std::filesystem::canonical(home_)));
  EXPECT_THAT(name, ::testing::MatchesRegex("app\\.quillory\\.desktop\\.h[0-9a-f]{16}"));
  EXPECT_EQ(keyring_service(), name);

  // Surrounding spaces are trimmed from the directory before it is hashed.
  {
    ScopedEnv env("QUILLORY_DESKTOP_HOME", ("  " + home_.string() + "\n").c_str());
    EXPECT_EQ(state_dir(), home_);
    EXPECT_EQ(keyring_service(), name);
  }
  // A directory that does not exist is hashed as given.
  ScopedEnv env("QUILLORY_DESKTOP_HOME", "/no/such/quillory/dir");
  EXPECT_EQ(keyring_service(), hashed("/no/such/quillory/dir"));
}

TEST_F(ServiceNameTest, AnExplicitServiceNameWinsWhenNotBlank) {
  {
    ScopedEnv env("QUILLORY_DESKTOP_KEYRING_SERVICE", "  my.service  ");
    EXPECT_EQ(keyring_service(), "my.service");
  }
  ScopedEnv env("QUILLORY_DESKTOP_KEYRING_SERVICE", " \t ");
  EXPECT_EQ(keyring_service(), hashed(std::filesystem::canonical(home_)));
}

// ---- the two tokens ----

TEST(Tokens, PersistWritesOnlyAChange) {
  RecordingStore store;
  ASSERT_TRUE(persist_token_if_changed(store, ACCESS_TOKEN_KEY, ""));  // nothing stored, nothing to delete
  ASSERT_TRUE(persist_token_if_changed(store, ACCESS_TOKEN_KEY, "a1"));
  ASSERT_TRUE(persist_token_if_changed(store, ACCESS_TOKEN_KEY, "a1"));  // equal: no write
  ASSERT_TRUE(persist_token_if_changed(store, ACCESS_TOKEN_KEY, "a2"));
  ASSERT_TRUE(persist_token_if_changed(store, ACCESS_TOKEN_KEY, ""));
  EXPECT_THAT(store.calls, ElementsAre("get access_token", "get access_token", "set access_token=a1",
                                       "get access_token", "get access_token", "set access_token=a2",
                                       "get access_token", "delete access_token"));

  store.failing_get = "refresh_token";
  auto failed = persist_token_if_changed(store, REFRESH_TOKEN_KEY, "r");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "keyring: locked");
}

TEST(Tokens, LoadFailsWhenEitherReadFails) {
  RecordingStore store;
  ASSERT_TRUE(store.inner.set(ACCESS_TOKEN_KEY, "a"));
  auto pair = load_tokens(store);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->access_token, "a");
  EXPECT_EQ(pair->refresh_token, std::nullopt);

  store.failing_get = "refresh_token";
  auto failed = load_tokens(store);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "keyring: locked");
}

TEST(Tokens, SaveStopsAtTheFirstFailure) {
  RecordingStore store;
  store.fail_writes = true;
  auto r = save_tokens(store, "a", "r");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(store.calls, ElementsAre("get access_token", "set access_token=a"));

  store.fail_writes = false;
  store.calls.clear();
  ASSERT_TRUE(save_tokens(store, "a", "r"));
  EXPECT_THAT(store.calls, ElementsAre("get access_token", "set access_token=a", "get refresh_token",
                                       "set refresh_token=r"));
}

// ---- legacy secrets.json ----

using LegacyTest = testing_support::StateHomeTest;

TEST_F(LegacyTest, MovesTokensThatTheStoreLacksAndRemovesTheFile) {
  struct Case {
    std::string file;
    std::optional<std::string> stored_access;
    std::optional<std::string> want_access, want_refresh;
  };
  const Case cases[] = {
      {"{}", std::nullopt, std::nullopt, std::nullopt},
      {R"({"access_token": "", "refresh_token": "r-old"})", std::nullopt, std::nullopt, "r-old"},
      {R"({"access_token": "a-old", "refresh_token": "r-old", "client": "x"})", std::nullopt, "a-old",
       "r-old"},
      {R"({"access_token": "a-old"})", "a-new", "a-new", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto file = home_ / "secrets.json";
    write_file(file, c.file);
    MemoryStore store;
    if (c.stored_access) {
      ASSERT_TRUE(store.set(ACCESS_TOKEN_KEY, *c.stored_access));
    }
    auto migrated = migrate_legacy_secrets_file(store, home_);
    ASSERT_TRUE(migrated.has_value()) << c.file << ": " << migrated.error().text();
    EXPECT_TRUE(*migrated) << c.file;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.file;
    auto pair = load_tokens(store);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->access_token, c.want_access) << c.file;
    EXPECT_EQ(pair->refresh_token, c.want_refresh) << c.file;
  }
}

TEST_F(LegacyTest, NoFileIsNoMigration) {
  MemoryStore store;
  auto migrated = migrate_legacy_secrets_file(store, home_);
  ASSERT_TRUE(migrated.has_value());
  EXPECT_FALSE(*migrated);
}

TEST_F(LegacyTest, AFileThatIsNotAnObjectOfStringsStays) {
  for (std::string text : {"", "not json", "[\"a\"]", R"({"access_token": 5})", "{} {}"}) {
    const auto file = home_ / "secrets.json";
    write_file(file, text);
    MemoryStore store;
    auto migrated = migrate_legacy_secrets_file(store, home_);
    ASSERT_FALSE(migrated.has_value()) << text;
    EXPECT_EQ(migrated.error().kind, SecretError::Kind::Json) << text;
    EXPECT_EQ(read_file(file), text);
  }
}

TEST_F(LegacyTest, AStoreFailureKeepsTheFileAndWhatWasMoved) {
  const auto file = home_ / "secrets.json";
  const std::string text = R"({"access_token": "a", "refresh_token": "r"})";
  write_file(file, text);
  RecordingStore store;
  store.failing_get = "refresh_token";
  auto migrated = migrate_legacy_secrets_file(store, home_);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().text(), "keyring: locked");
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(store.inner.get(ACCESS_TOKEN_KEY).value(), "a");
}

TEST_F(LegacyTest, TheSlotStoreAndTheStateDirectoryAreUsed) {
  write_file(home_ / "secrets.json", R"({"refresh_token": "r"})");
  auto shared = std::make_shared<MemoryStore>();
  TOKEN_STORE.put(shared);
  auto migrated = migrate_legacy_if_present();
  ASSERT_TRUE(migrated.has_value());
  EXPECT_TRUE(*migrated);
  EXPECT_EQ(shared->get(REFRESH_TOKEN_KEY).value(), "r");
}

// ---- who may ask for the password ----

// The host's choice and a thread's scope within it, but never on a thread that holds a file lock and
// never again once a quit has begun. Run in a fresh process: the choices are the process's.
TEST(Asking, NeverUnderAFileLockNorOnceAQuitBegan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string dir = (std::filesystem::temp_directory_path() / "quillory-asking-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::_Exit(2);
        bool right = true;
        auto expect = [&](bool asks, const char* when) {
          if (may_ask() == asks) return;
          std::fprintf(stderr, "%s: %s\n", when, asks ? "does not ask" : "asks");
          right = false;
        };
        expect(true, "a host that said nothing");
        set_process_may_ask(false);
        expect(false, "a host that said no");
        {
          AskScope waiting_for_the_password(true);
          expect(true, "the thread of such a host that waits for the password");
          {
            auto lock = file_lock::FileLock::exclusive(std::filesystem::path(dir) / "store");
            if (!lock) std::_Exit(2);
            expect(false, "under a file lock");
            bool beside = false;
            std::thread([&] {
              AskScope other(true);
              beside = may_ask();
            }).join();
            if (!beside) std::fprintf(stderr, "another thread beside the lock: does not ask\n");
            right = right && beside;
            auto moved = std::move(*lock);
            expect(false, "under a file lock moved on this thread");
          }
          expect(true, "once the lock is let go");
          never_ask_again();
          expect(false, "once a quit began, whatever the thread's scope");
        }
        set_process_may_ask(true);
        expect(false, "once a quit began, whatever the host says after");
        std::filesystem::remove_all(dir);
        std::_Exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the real credential store ----

// Without any session bus the default store must fail closed. Run in a fresh process: the D-Bus connection
// of this one may already be up from another test.
TEST(CredentialStore, FailsClosedWithoutASessionBus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string runtime = (std::filesystem::temp_directory_path() / "quillory-no-bus-XXXXXX").string();
        if (!::mkdtemp(runtime.data())) std::_Exit(2);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        ::unsetenv("QUILLORY_DESKTOP_SECRETS");
        StoreHandle store = default_store();
        auto got = store->get(ACCESS_TOKEN_KEY);
        auto set = store->set(ACCESS_TOKEN_KEY, "t");
        ::rmdir(runtime.c_str());
        bool closed = !got && got.error().kind == SecretError::Kind::Unavailable && !set &&
                      set.error().kind == SecretError::Kind::Unavailable;
        std::fprintf(stderr, "%s\n", (got ? std::string("got a value") : got.error().text()).c_str());
        std::_Exit(closed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "secure secret storage is unavailable: .*Plaintext secret files are not supported");
}

using KeyringTest = testing_support::StateHomeTest;

TEST_F(KeyringTest, RealSecretServiceStoresReadsAndDeletes) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session bus";
  ScopedEnv secrets("QUILLORY_DESKTOP_SECRETS", nullptr);
  // The fixture's own directory gives a service name no real sign-in uses.
  ASSERT_NE(keyring_service(), "app.quillory.desktop");
  StoreHandle store = default_store();
  // An unlocked keyring is no obstacle to a sign-in.
  auto obstacle = store->obstacle();
  EXPECT_FALSE(obstacle.has_value()) << obstacle->line();
  ASSERT_TRUE(store->remove(ACCESS_TOKEN_KEY).has_value());
  EXPECT_TRUE(store->get(ACCESS_TOKEN_KEY).error().is_not_found());
  auto set = store->set(ACCESS_TOKEN_KEY, "access-secret-1");
  ASSERT_TRUE(set.has_value()) << set.error().text();
  EXPECT_EQ(store->get(ACCESS_TOKEN_KEY).value(), "access-secret-1");
  ASSERT_TRUE(store->set(ACCESS_TOKEN_KEY, "access-secret-2").has_value());
  EXPECT_EQ(store->get(ACCESS_TOKEN_KEY).value(), "access-secret-2");

  // Another state directory is another service: it does not see the token.
  {
    ScopedEnv other("QUILLORY_DESKTOP_HOME", (root_ / "other").c_str());
    EXPECT_TRUE(default_store()->get(ACCESS_TOKEN_KEY).error().is_not_found());
  }

  ASSERT_TRUE(store->set(ACCESS_TOKEN_KEY, "").has_value());  // an empty value deletes
  EXPECT_TRUE(store->get(ACCESS_TOKEN_KEY).error().is_not_found());
  EXPECT_TRUE(store->remove(ACCESS_TOKEN_KEY).has_value());
}

}  // namespace
}  // namespace quillory::secret
