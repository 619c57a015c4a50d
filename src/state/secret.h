// The token store: where the signed-in user's access and refresh tokens live instead of `state.json`.
// By default that is the operating system's credential store (here the Secret Service; the Keychain on
// macOS), addressed by a service name per state directory and the token's key as the account; it fails
// closed and never falls back to a file. QUILLORY_DESKTOP_SECRETS=memory selects a store in process
// memory for tests. Also moves tokens out of the plaintext `secrets.json` that older versions wrote.
#pragma once
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::secret {

inline constexpr std::string_view ACCESS_TOKEN_KEY = "access_token";
inline constexpr std::string_view REFRESH_TOKEN_KEY = "refresh_token";
inline constexpr std::string_view DEFAULT_SERVICE = "app.quillory.desktop";

struct SecretError {
  enum class Kind { NotFound, Io, Json, CredentialStore, Unavailable };
  Kind kind = Kind::NotFound;
  std::string detail;  // empty for NotFound

  static SecretError not_found() { return {Kind::NotFound, {}}; }
  static SecretError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static SecretError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static SecretError credential_store(std::string text) { return {Kind::CredentialStore, std::move(text)}; }
  static SecretError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }

  bool is_not_found() const { return kind == Kind::NotFound; }
  // One line: "secret not found", "io: {}", "json: {}", "keyring: {}", or the unavailable message.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, SecretError>;

// What keeps a store from holding tokens right now, told so that the user can mend it.
struct Obstacle {
  enum class Kind { Locked, NoKeyring, Unreachable };
  Kind kind = Kind::Unreachable;
  std::string what;  // "the keyring is locked", ...
  std::string fix;   // a command that mends it; empty when there is none to give

  // One line: what is wrong, then the command.
  [[nodiscard]] std::string line() const;
};

// The command that unlocks the login keyring of this session, or creates it when there is none: also over
// SSH, where no prompt can ask for the password.
inline constexpr std::string_view UNLOCK_COMMAND =
    "read -rs PW; printf %s \"$PW\" | gnome-keyring-daemon --replace --unlock";

// Whether the keyring may show its unlock dialog. A locked keyring then asks for its password and the
// call waits for the answer; otherwise the call fails at once as "the keyring is locked". It is decided
// where a host starts and where a quit begins, not by the caller of a read:
// - the process: yes unless its host said otherwise (the tray: only the thread that waits for the sign-in
//   asks, in an AskScope of its own);
// - never while the calling thread holds a file lock (file_lock.h), so a dialog holds up no other process;
// - never once a quit has begun (never_ask_again), so a quit ends within its bound;
// - never for a read that only reports or looks (config::load_without_asking).
// A call waiting on the dialog is never cancelled: gnome-keyring aborts when a caller dismisses an unlock
// dialog it is showing, taking every program's keyring down. A caller that quits leaves the dialog, and
// the password typed there later still unlocks the keyring.
void set_process_may_ask(bool may_ask);
// A quit has begun: from here on no call of this process asks, whatever a thread's AskScope says. There
// is no going back; the process is ending.
void never_ask_again();
[[nodiscard]] bool may_ask();

// The calling thread's choice while it lives, within what the rules above allow.
class AskScope {
 public:
  explicit AskScope(bool may_ask);
  ~AskScope();
  AskScope(const AskScope&) = delete;
  AskScope& operator=(const AskScope&) = delete;

 private:
  bool may_ask_;
  const bool* previous_;
};

// A key-value store of token texts, shared between threads. A key without a value (or with an empty one)
// reads as NotFound; setting an empty value deletes; deleting an absent key succeeds.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::string> get(std::string_view key) = 0;
  virtual Result<void> set(std::string_view key, std::string_view value) = 0;
  virtual Result<void> remove(std::string_view key) = 0;
  // Why a token could not be stored now; nothing when it could. Asks no one for a password. A missing
  // keyring counts only without a display: on a desktop the Secret Service offers to create one.
  virtual std::optional<Obstacle> obstacle() { return std::nullopt; }
};

using StoreHandle = std::shared_ptr<Store>;

// The OS credential store: service from keyring_service() at every operation, account = key. A read that
// finds nothing while the keyring is locked fails (as "the keyring is locked") rather than reading as no
// token: what a locked keyring holds is unknown.
class KeyringStore final : public Store {
 public:
  Result<std::string> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;
  std::optional<Obstacle> obstacle() override;
};

// KeyringStore whose failures (other than a missing entry) become Unavailable; nothing else is tried.
class FailClosedKeyring final : public Store {
 public:
  Result<std::string> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;
  std::optional<Obstacle> obstacle() override;

 private:
  KeyringStore inner_;
};

// Stands where a plaintext file store was asked for: refuses reads and writes; deletes succeed so that
// signing out still works.
class RejectedFileBackend final : public Store {
 public:
  Result<std::string> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;
  std::optional<Obstacle> obstacle() override;
};

// Process memory only, starting empty; for tests.
class MemoryStore final : public Store {
 public:
  Result<std::string> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

// A process-wide substitute for the store selection: while it holds a store, get_token_store() and the
// legacy migration use that store. The system never fills it; tests and embedders may.
class TokenStoreSlot {
 public:
  void put(StoreHandle store);
  void clear();
  [[nodiscard]] StoreHandle get() const;

 private:
  mutable std::mutex mutex_;
  StoreHandle store_;
};

extern TokenStoreSlot TOKEN_STORE;

// QUILLORY_DESKTOP_HOME trimmed (not made absolute) when it is not blank, else default_state_dir().
[[nodiscard]] std::filesystem::path state_dir();
// ~/.quillory-desktop, or the relative ".quillory-desktop" when there is no home directory.
[[nodiscard]] std::filesystem::path default_state_dir();
// QUILLORY_DESKTOP_KEYRING_SERVICE trimmed when not blank; else "app.quillory.desktop" for the default
// state directory and "app.quillory.desktop.h" + 16 hex digits of the directory's SHA-256 for any other.
[[nodiscard]] std::string keyring_service();

// A new store chosen by QUILLORY_DESKTOP_SECRETS: "memory" (any case) a MemoryStore; "file", "off", "0"
// (any case) the RejectedFileBackend; anything else, or unset, the FailClosedKeyring.
[[nodiscard]] StoreHandle default_store();
// The store in TOKEN_STORE when it holds one, else a new default_store().
[[nodiscard]] StoreHandle get_token_store();

struct TokenPair {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

// Both tokens; a missing entry is absent, any other failure fails the whole read.
[[nodiscard]] Result<TokenPair> load_tokens(Store& store);
// Writes only a change: nothing when the stored text equals value (a missing entry counts as empty);
// otherwise set, or delete when value is empty.
[[nodiscard]] Result<void> persist_token_if_changed(Store& store, std::string_view key,
                                                    std::string_view value);
// The access token, then (only when that worked) the refresh token; empty means none.
[[nodiscard]] Result<void> save_tokens(Store& store, std::string_view access_token,
                                       std::string_view refresh_token);

// Moves the tokens of `<state_dir>/secrets.json` into the store (a token already stored wins), then
// overwrites the file with zero bytes and deletes it. False when there is no such file. On a failure the
// file stays for the next attempt.
[[nodiscard]] Result<bool> migrate_legacy_secrets_file(Store& store, const std::filesystem::path& state_dir);
// The same with TOKEN_STORE's store or a new default_store(), and state_dir().
[[nodiscard]] Result<bool> migrate_legacy_if_present();

}  // namespace quillory::secret
