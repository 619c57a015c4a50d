/*
 * Keeps the access and refresh tokens in the OS credential store, reached through libsecret, and
 * picks which store a process uses. Callers get a store from get_token_store and work through
 * load_tokens and save_tokens; by default the calls pass through FailClosedKeyring to
 * KeyringStore, which loads the library on first use. Before touching the keyring, an operation
 * that may not ask the user for a password checks for a locked keyring and fails instead. That
 * permission comes from state shared by the process, a per-thread scope and the file lock. A
 * missing token is an ordinary result of its own kind, and callers depend on it being distinct
 * from a failing store. Tokens from an old plaintext file are moved into the store before the file
 * is erased.
 */
#include "state/secret.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

#include "base/crypto.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/platform_words.h"
#include "base/shared_library.h"
#include "base/text.h"
#include "state/file_lock.h"

namespace quillory::secret {

TokenStoreSlot TOKEN_STORE;

// The NotFound text is fixed and ignores detail; the other kinds put detail behind a prefix or
// into a sentence.
std::string SecretError::text() const {
  switch (kind) {
    case Kind::NotFound:
      return "secret not found";
    case Kind::Io:
      return "io: " + detail;
    case Kind::Json:
      return "json: " + detail;
    case Kind::CredentialStore:
      return "keyring: " + detail;
    case Kind::Unavailable:
      // The format string comes out of a call at run time, so fmt cannot check it while compiling;
      // fmt::runtime says so.
      return fmt::format(
          fmt::runtime(platform_words::adapt_fixed(
              "secure secret storage is unavailable: {}. Enable your OS credential store (macOS "
              "Keychain, Windows Credential Manager, or FreeDesktop Secret Service on Linux). "
              "Plaintext secret files are not supported.")),
          detail);
  }
  return detail;
}

// With a fix, the line joins the problem, the remedy for a desktop session and the command for
// SSH. A locked keyring gives "the keyring is locked; unlock it in this session (over SSH: ...)".
// Without a fix only the problem is shown.
std::string Obstacle::line() const {
  if (fix.empty()) return what;
  std::string_view mend = "run this in your desktop session, or start a keyring in this one";
  if (kind == Kind::Locked) mend = "unlock it in this session";
  if (kind == Kind::NoKeyring) mend = "create one in this session";
  return fmt::format("{}; {} (over SSH: {})", what, mend, fix);
}

namespace {

constexpr std::string_view FILE_REFUSED =
    "QUILLORY_DESKTOP_SECRETS=file is not supported; use the OS credential store (or "
    "QUILLORY_DESKTOP_SECRETS=memory for tests only)";

// The environment variable when it is set, valid UTF-8 and not blank, trimmed.
std::optional<std::string> trimmed_env(const char* name) {
  // Unset, malformed and blank values all give nullopt, so callers have a single case to fall back
  // on.
  const char* value = std::getenv(name);
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The Secret Service library, opened on first use so that commands which never touch a token do not load
// it (and GLib) at start.
struct SecretLibrary {
  // Taking the types from the header with decltype keeps the pointers in step with the
  // declarations without linking against the library.
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
  decltype(&g_error_free) free_error = nullptr;
  decltype(&secret_service_get_sync) service_get = nullptr;
  decltype(&secret_collection_for_alias_sync) collection_for_alias = nullptr;
  decltype(&secret_collection_get_locked) collection_locked = nullptr;
  decltype(&secret_service_disconnect) disconnect = nullptr;
  decltype(&g_object_unref) unref = nullptr;
};

// Both statics are set up once, on the first call, and a failure is kept as well: later calls
// return the same error until the process restarts. The pointer handed out stays valid because the
// table lives as long as the process.
std::expected<const SecretLibrary*, SecretError> secret_library() {
  static shared_library::Library library("libsecret-1.so.0", "libsecret-1-0");
  static const std::expected<SecretLibrary, std::string> loaded =
      []() -> std::expected<SecretLibrary, std::string> {
    SecretLibrary api;
    auto bind = [&](auto& slot, const char* name) -> std::expected<void, std::string> {
      auto address = library.symbol(name);
      if (!address) return std::unexpected(address.error());
      // The symbol arrives untyped, and the cast takes its type from the slot. Name and slot must
      // therefore match in the list below, as the compiler cannot notice a mix-up.
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(*address);
      return {};
    };
    // All the symbols are looked up before the loop starts, and the first error in list order is
    // reported. A table with a gap is never returned, so callers need no null checks.
    for (auto r :
         {bind(api.lookup, "secret_password_lookup_sync"), bind(api.store, "secret_password_store_sync"),
          bind(api.clear, "secret_password_clear_sync"), bind(api.free_password, "secret_password_free"),
          bind(api.free_error, "g_error_free"), bind(api.service_get, "secret_service_get_sync"),
          bind(api.collection_for_alias, "secret_collection_for_alias_sync"),
          bind(api.collection_locked, "secret_collection_get_locked"),
          bind(api.disconnect, "secret_service_disconnect"), bind(api.unref, "g_object_unref")})
      if (!r) return std::unexpected(r.error());
    return api;
  }();
  if (!loaded) return std::unexpected(SecretError::credential_store(loaded.error()));
  return &*loaded;
}

// Entries are addressed by service and account alone, as Keychain generic passwords are, so the
// schema name is not part of the match.
const SecretSchema* token_schema() {
  // Built once and kept, so the pointer passed to the library stays valid.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.quillory.desktop.Token";
    // Makes lookups ignore the schema name, which is otherwise part of the match.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The entry with a null name ends the attribute list.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Takes ownership of the GError.
std::string take_error_text(const SecretLibrary& api, GError* error) {
  // A call can fail without setting an error, so a null error gives a general text and is not
  // freed.
  std::string message = error && error->message ? error->message : "unknown credential store failure";
  if (error) api.free_error(error);
  // The store's texts may span lines; ours are one line.
  std::replace(message.begin(), message.end(), '\n', ' ');
  return message;
}

// The decision rests on the message text, ignoring case: "No Entry" counts as missing.
// KeyringStore's get then reports not found, and remove reports success.
bool means_missing_entry(std::string_view message) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("not found") != std::string::npos || lower.find("no entry") != std::string::npos;
}

// Changes only A to Z, so the result does not depend on the locale and the bytes of other UTF-8
// characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Canonical when possible, else as given; a trailing separator does not make a different directory.
std::filesystem::path comparable(const std::filesystem::path& p) {
  // The error code overload reports a missing directory through ec instead of throwing.
  std::error_code ec;
  std::filesystem::path out = std::filesystem::canonical(p, ec);
  // A path ending in a separator has no file name, so "/a/b/" is cut to "/a/b". The test for a
  // relative part stops the loop at the root, which has no file name either.
  if (ec) out = p;
  while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// The library keeps one connection to the Secret Service for the whole process. After a failure it is
// dropped, so that the next operation reaches the service that answers now: a keyring daemon replaced to
// unlock it over SSH has another bus name than the one this process first spoke to.
void forget_service(const SecretLibrary& api) {
  api.disconnect();
}

// On a desktop the Secret Service asks the user to create a keyring when the first token is stored; over
// SSH nothing can ask.
bool graphical_session() {
  // A variable set to an empty string counts as no display.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  return false;
}

// Asks, without prompting, whether the default keyring is there and unlocked.
std::optional<Obstacle> keyring_obstacle(const SecretLibrary& api) {
  // One error variable serves both calls. That works because the second call is reached only when
  // the first left it null.
  GError* error = nullptr;
  SecretService* service = api.service_get(SECRET_SERVICE_NONE, nullptr, &error);
  std::optional<Obstacle> found;
  if (service == nullptr || error != nullptr) {
    found = Obstacle{Obstacle::Kind::Unreachable,
                     "the keyring could not be reached: " + take_error_text(api, error),
                     std::string(UNLOCK_COMMAND)};
  } else {
    // A null collection without an error means that no keyring carries the default alias, which is
    // different from a failed call.
    SecretCollection* collection =
        api.collection_for_alias(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr)
      found = Obstacle{Obstacle::Kind::Unreachable,
                       "the keyring could not be reached: " + take_error_text(api, error),
                       std::string(UNLOCK_COMMAND)};
    else if (collection == nullptr && !graphical_session())
      found = Obstacle{Obstacle::Kind::NoKeyring, "this session has no default keyring",
                       std::string(UNLOCK_COMMAND)};
    else if (api.collection_locked(collection))
      found = Obstacle{Obstacle::Kind::Locked, "the keyring is locked", std::string(UNLOCK_COMMAND)};
    // Both objects come with a reference owned by this function, so each is released here once,
    // whichever branch was taken.
    if (collection != nullptr) api.unref(collection);
  }
  if (service != nullptr) api.unref(service);
  // Dropping the connection on any obstacle lets a keyring unlocked or started in the meantime be
  // seen by the next call.
  if (found) forget_service(api);
  return found;
}

// Whether this thread's keyring calls may ask for the password: never after a quit began or under a file
// lock; else its innermost AskScope, else the process's.
std::atomic<bool> process_asks{true};
// Goes from false to true once and is not set back.
std::atomic<bool> quit_begun{false};
// Points into the innermost AskScope alive on this thread; null means there is none and the
// process setting applies.
thread_local const bool* thread_ask = nullptr;

// Without asking, a locked keyring fails the call before the library could raise its dialog.
std::optional<SecretError> refuse_locked(const SecretLibrary& api) {
  // When asking is allowed the check is skipped altogether, which saves the extra calls to the
  // service.
  if (may_ask()) return std::nullopt;
  // Only a locked keyring is refused here. With another obstacle the operation goes ahead and
  // reports its own error.
  if (auto obstacle = keyring_obstacle(api); obstacle && obstacle->kind == Obstacle::Kind::Locked)
    return SecretError::credential_store(obstacle->line());
  return std::nullopt;
}

// Turns a credential store failure into Unavailable, whose text tells the user what to enable.
// Other kinds pass unchanged, so not found keeps its meaning.
Result<void> fail_closed(Result<void> r) {
  if (!r && r.error().kind == SecretError::Kind::CredentialStore)
    return std::unexpected(SecretError::unavailable(r.error().detail));
  return r;
}

}  // namespace

// ---- asking for the password ----

void set_process_may_ask(bool may_ask) {
  process_asks = may_ask;
}

void never_ask_again() {
  quit_begun = true;
}

// The order is the rule: quit and file lock come first and no scope can override them. With the
// process set to true, an outer scope of false and an inner one of true, the answer is true; take
// a file lock on this thread and it is false.
bool may_ask() {
  if (quit_begun.load() || file_lock::held_on_this_thread()) return false;
  return thread_ask ? *thread_ask : process_asks.load();
}

// The thread's pointer refers to this object's own member, so a scope must stay in place while it
// lives, end on the thread that made it, and end in the reverse order of creation.
AskScope::AskScope(bool may_ask) : may_ask_(may_ask), previous_(thread_ask) {
  thread_ask = &may_ask_;
}

AskScope::~AskScope() {
  // Brings back the enclosing scope's answer, or null when this was the outermost one.
  thread_ask = previous_;
}

// ---- credential store ----

Result<std::string> KeyringStore::get(std::string_view key) {
  auto api = secret_library();
  if (!api) return std::unexpected(api.error());
  // Has to come before the lookup, which could otherwise raise the password dialog.
  if (auto refused = refuse_locked(**api)) return std::unexpected(*refused);
  const std::string service = keyring_service();
  const std::string account(key);
  GError* error = nullptr;
  // The attributes are name and value pairs closed by a null, and their names must match the
  // schema. A returned string belongs to the caller and is released with free_password.
  gchar* value = (*api)->lookup(token_schema(), nullptr, &error, "service", service.c_str(), "account",
                                account.c_str(), nullptr);
  if (error) {
    std::string message = take_error_text(**api, error);
    if (value) (*api)->free_password(value);
    // A missing entry is a normal answer from a working service, so the connection is kept; only
    // real failures drop it.
    if (means_missing_entry(message)) return std::unexpected(SecretError::not_found());
    forget_service(**api);
    return std::unexpected(SecretError::credential_store(std::move(message)));
  }
  if (!value) {
    // A locked keyring answers a lookup with nothing at all, as if no token were stored.
    if (auto obstacle = keyring_obstacle(**api); obstacle && obstacle->kind == Obstacle::Kind::Locked)
      return std::unexpected(SecretError::credential_store(obstacle->line()));
    return std::unexpected(SecretError::not_found());
  }
  // The copy is made before the library's buffer is released, as value cannot be used after that.
  std::string out(value);
  (*api)->free_password(value);
  // An empty entry counts as no token, in line with set, which removes the entry when given an
  // empty value.
  if (out.empty()) return std::unexpected(SecretError::not_found());
  return out;
}

Result<void> KeyringStore::set(std::string_view key, std::string_view value) {
  // Storing nothing means deleting, so no empty entry is created.
  if (value.empty()) return remove(key);
  auto api = secret_library();
  if (!api) return std::unexpected(api.error());
  const std::string service = keyring_service();
  const std::string account(key);
  // A string_view need not end in a null byte, which the C interface requires, hence the copies of
  // account and value.
  const std::string secret_text(value);
  const std::string label = fmt::format("{} {}", service, account);
  if (auto refused = refuse_locked(**api)) return std::unexpected(*refused);
  GError* error = nullptr;
  gboolean stored =
      (*api)->store(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret_text.c_str(), nullptr,
                    &error, "service", service.c_str(), "account", account.c_str(), nullptr);
  // A false result without an error is a failure too; take_error_text then supplies the general
  // text.
  if (error || !stored) {
    std::string message = take_error_text(**api, error);
    forget_service(**api);
    return std::unexpected(SecretError::credential_store(std::move(message)));
  }
  return {};
}

// Removing an entry that is not there succeeds, so callers can repeat it without checking first.
Result<void> KeyringStore::remove(std::string_view key) {
  auto api = secret_library();
  if (!api) return std::unexpected(api.error());
  const std::string service = keyring_service();
  const std::string account(key);
  if (auto refused = refuse_locked(**api)) return std::unexpected(*refused);
  GError* error = nullptr;
  // False without an error means there was nothing to remove.
  (*api)->clear(token_schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                nullptr);
  if (error) {
    std::string message = take_error_text(**api, error);
    if (means_missing_entry(message)) return {};
    forget_service(**api);
    return std::unexpected(SecretError::credential_store(std::move(message)));
  }
  return {};
}

std::optional<Obstacle> KeyringStore::obstacle() {
  auto api = secret_library();
  // The fix stays empty because unlocking a keyring does not help when the library cannot be
  // loaded, so line() shows only the cause.
  if (!api) return Obstacle{Obstacle::Kind::Unreachable, api.error().detail, ""};
  return keyring_obstacle(**api);
}

Result<std::string> FailClosedKeyring::get(std::string_view key) {
  auto r = inner_.get(key);
  // The same conversion as fail_closed, written out because that helper takes a result without a
  // value.
  if (!r && r.error().kind == SecretError::Kind::CredentialStore)
    return std::unexpected(SecretError::unavailable(r.error().detail));
  return r;
}

Result<void> FailClosedKeyring::set(std::string_view key, std::string_view value) {
  return fail_closed(inner_.set(key, value));
}

Result<void> FailClosedKeyring::remove(std::string_view key) {
  return fail_closed(inner_.remove(key));
}

std::optional<Obstacle> FailClosedKeyring::obstacle() {
  return inner_.obstacle();
}

// ---- refused file store ----

Result<std::string> RejectedFileBackend::get(std::string_view) {
  return std::unexpected(SecretError::unavailable(std::string(FILE_REFUSED)));
}

Result<void> RejectedFileBackend::set(std::string_view, std::string_view) {
  return std::unexpected(SecretError::unavailable(std::string(FILE_REFUSED)));
}

// Succeeds because this backend never holds anything, so there is nothing left to remove.
Result<void> RejectedFileBackend::remove(std::string_view) {
  return {};
}

std::optional<Obstacle> RejectedFileBackend::obstacle() {
  return Obstacle{Obstacle::Kind::Unreachable, std::string(FILE_REFUSED), ""};
}

// ---- memory ----

Result<std::string> MemoryStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return std::unexpected(SecretError::not_found());
  return it->second;
}

Result<void> MemoryStore::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  // An empty value erases the key, and erasing an absent key is no error; remove relies on both.
  if (value.empty()) {
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  } else {
    values_.insert_or_assign(std::string(key), std::string(value));
  }
  return {};
}

Result<void> MemoryStore::remove(std::string_view key) {
  return set(key, {});
}

// ---- selection ----

void TokenStoreSlot::put(StoreHandle store) {
  std::lock_guard lock(mutex_);
  store_ = std::move(store);
}

void TokenStoreSlot::clear() {
  put(nullptr);
}

// The lock covers only the copying of the handle. Calls on the store run outside it, so a slow
// keyring does not block put or clear.
StoreHandle TokenStoreSlot::get() const {
  std::lock_guard lock(mutex_);
  return store_;
}

std::filesystem::path default_state_dir() {
  if (auto home = fsutil::home_dir()) return *home / ".quillory-desktop";
  // Without a home directory the path is relative and depends on the working directory.
  return ".quillory-desktop";
}

std::filesystem::path state_dir() {
  if (auto value = trimmed_env("QUILLORY_DESKTOP_HOME")) return std::filesystem::path(*value);
  return default_state_dir();
}

// Gives each state directory its own keyring entries. An explicit service name wins; the default
// directory uses DEFAULT_SERVICE; another directory adds ".h" and the first 8 bytes of its path's
// SHA-256 as 16 hex digits. Changing this derivation makes stored tokens unreachable.
std::string keyring_service() {
  if (auto value = trimmed_env("QUILLORY_DESKTOP_KEYRING_SERVICE")) return *value;
  const std::filesystem::path dir = comparable(state_dir());
  if (dir == comparable(default_state_dir())) return std::string(DEFAULT_SERVICE);
  // A path may hold bytes that are not UTF-8, so it is converted before hashing.
  const crypto::Digest digest = crypto::sha256(text::to_valid_utf8(dir.native()));
  const std::string first8(reinterpret_cast<const char*>(digest.data()), 8);
  return fmt::format("{}.h{}", DEFAULT_SERVICE, crypto::hex_encode(first8));
}

StoreHandle default_store() {
  const char* value = std::getenv("QUILLORY_DESKTOP_SECRETS");
  // A missing or malformed setting leads to the real keyring, as does an unknown word further
  // down, so a typing error cannot switch to another store.
  if (!value || !text::is_valid_utf8(value)) return std::make_shared<FailClosedKeyring>();
  // Only the case is normalised, so "Memory" selects the memory store, while a value with blanks
  // around it matches none of the words.
  const std::string choice = ascii_lower(value);
  if (choice == "memory") return std::make_shared<MemoryStore>();
  if (choice == "file" || choice == "0" || choice == "off") return std::make_shared<RejectedFileBackend>();
  return std::make_shared<FailClosedKeyring>();
}

StoreHandle get_token_store() {
  // A store placed in the slot takes precedence over the environment. Without one a new default
  // store is built on each call, and it is not put into the slot.
  if (auto store = TOKEN_STORE.get()) return store;
  return default_store();
}

// ---- the two tokens ----

Result<TokenPair> load_tokens(Store& store) {
  TokenPair pair;
  // Each key is paired with the field it fills. A token that is not found leaves its field as it
  // was, so one token alone is a valid result; any other error ends the load.
  for (auto [key, slot] :
       {std::pair{ACCESS_TOKEN_KEY, &pair.access_token}, std::pair{REFRESH_TOKEN_KEY, &pair.refresh_token}}) {
    auto value = store.get(key);
    if (value) {
      *slot = std::move(*value);
    } else if (!value.error().is_not_found()) {
      return std::unexpected(value.error());
    }
  }
  return pair;
}

// Reads first and writes only on a difference, which spares the keyring a needless change. A
// missing token compares as empty, so saving an empty value over nothing does nothing at all.
Result<void> persist_token_if_changed(Store& store, std::string_view key, std::string_view value) {
  auto stored = store.get(key);
  std::string current;
  if (stored) {
    current = std::move(*stored);
  } else if (!stored.error().is_not_found()) {
    // A store that cannot be read is not written either, as it is unknown what would be replaced.
    return std::unexpected(stored.error());
  }
  if (current == value) return {};
  if (value.empty()) return store.remove(key);
  return store.set(key, value);
}

// The two writes are separate: a failure on the access token leaves the refresh token untouched,
// and a failure on the refresh token leaves the new access token in place.
Result<void> save_tokens(Store& store, std::string_view access_token, std::string_view refresh_token) {
  if (auto r = persist_token_if_changed(store, ACCESS_TOKEN_KEY, access_token); !r) return r;
  return persist_token_if_changed(store, REFRESH_TOKEN_KEY, refresh_token);
}

// ---- legacy plaintext file ----

namespace {

// Best effort: the bytes are gone from the file before its name is, so a copy of the disk taken later
// holds no token under that name.
void shred_and_delete(const std::filesystem::path& file, std::size_t size) {
  // O_NOFOLLOW makes the open fail on a symlink, so zeros are never written through a link to some
  // other file; the unlink below then removes the link itself.
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    const std::vector<char> zeros(std::max<std::size_t>(size, 1), '\0');
    std::size_t done = 0;
    // A write may take only part of the data, so the loop goes on from where it stopped. An
    // interrupted call is repeated, and another failure ends the overwriting but not the deletion.
    while (done < zeros.size()) {
      ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
  }
  ::unlink(file.c_str());
}

}  // namespace

// Returns false when there is no legacy file and true once it has been handled. An error on the
// way returns before the file is touched, so the tokens in it survive and the next call can try
// again.
Result<bool> migrate_legacy_secrets_file(Store& store, const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "secrets.json";
  auto content = fsutil::read_file(file);
  if (!content) return std::unexpected(SecretError::io(content.error().text));
  if (!*content) return false;
  const std::string& text = **content;
  if (!text::is_valid_utf8(text))
    return std::unexpected(SecretError::io(
        fmt::format("cannot read {}: stream did not contain valid UTF-8", text::escaped(file.native()))));
  auto legacy = json::decode<std::map<std::string, std::string>>(text);
  if (!legacy) return std::unexpected(SecretError::json(legacy.error().text));

  // Other keys in the file are not carried over, and an empty token counts as absent.
  for (std::string_view key : {ACCESS_TOKEN_KEY, REFRESH_TOKEN_KEY}) {
    auto it = legacy->find(std::string(key));
    if (it == legacy->end() || it->second.empty()) continue;
    auto stored = store.get(key);
    if (stored) continue;  // what the store holds is newer than the legacy file
    // If the store cannot say whether it holds the token, nothing is written over it and the file
    // stays.
    if (!stored.error().is_not_found()) return std::unexpected(stored.error());
    if (auto r = store.set(key, it->second); !r) return std::unexpected(r.error());
  }
  // Must stay after the loop: until both tokens are dealt with, the file may hold the only copy.
  shred_and_delete(file, text.size());
  return true;
}

Result<bool> migrate_legacy_if_present() {
  // The handle is kept in a local variable so that the store lives through the whole migration.
  StoreHandle store = get_token_store();
  return migrate_legacy_secrets_file(*store, state_dir());
}

}  // namespace quillory::secret
