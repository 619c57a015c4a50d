// The transactions on `state.json`: lock, read, change, keep the token store in step, write.
#include <sys/stat.h>

#include <cerrno>

#include "state/config.h"
#include "state/config_ids.h"
#include "state/file_lock.h"

namespace quillory::config {
namespace {

ConfigError from_secret(const secret::SecretError& e) {
  return ConfigError::secret(e.text());
}

Result<file_lock::FileLock> lock_state() {
  auto file = path();
  if (!file) return std::unexpected(file.error());
  auto lock = file_lock::FileLock::exclusive(*file);
  if (!lock) return std::unexpected(ConfigError::io(lock.error().text));
  return std::move(*lock);
}

bool has_plain_tokens(const State& s) {
  return !s.access_token.empty() || !s.refresh_token.empty();
}

// Tokens an older version left in the file go to the store (overwriting it: the file is what the user
// last signed in with there); the next write then leaves them out.
Result<void> move_plain_tokens(secret::Store& store, const State& s) {
  if (!s.access_token.empty())
    if (auto r = store.set(secret::ACCESS_TOKEN_KEY, s.access_token); !r)
      return std::unexpected(from_secret(r.error()));
  if (!s.refresh_token.empty())
    if (auto r = store.set(secret::REFRESH_TOKEN_KEY, s.refresh_token); !r)
      return std::unexpected(from_secret(r.error()));
  return {};
}

Result<State> hydrate_from(secret::Store& store, State s) {
  auto tokens = secret::load_tokens(store);
  if (!tokens) return std::unexpected(from_secret(tokens.error()));
  if (tokens->access_token) s.access_token = std::move(*tokens->access_token);
  if (tokens->refresh_token) s.refresh_token = std::move(*tokens->refresh_token);
  return s;
}

Result<void> persist_tokens(secret::Store& store, const State& s) {
  if (auto r = secret::save_tokens(store, s.access_token, s.refresh_token); !r)
    return std::unexpected(from_secret(r.error()));
  return {};
}

using Change = std::function<Result<void>(State&, secret::Store&)>;

// A locked keyring asks for its password while no lock is held, so that a dialog left open holds up no
// other process; a read it refuses or a stop that closes it fails the transaction before it starts.
Result<void> ask_before_locking() {
  if (!secret::may_ask()) return {};
  secret::StoreHandle store = get_token_store();
  if (auto obstacle = store->obstacle(); !obstacle || obstacle->kind != secret::Obstacle::Kind::Locked)
    return {};
  if (auto read = secret::load_tokens(*store); !read) return std::unexpected(from_secret(read.error()));
  return {};
}

// Whether a read under the lock failed only because the keyring is locked while this thread could have
// asked before the lock: the keyring was found open, or could not be told apart, just before, or was
// locked in between. Asking again outside the lock, once, then gives the dialog its chance.
bool ask_again_outside(bool could_ask) {
  if (!could_ask) return false;
  auto obstacle = get_token_store()->obstacle();
  return obstacle && obstacle->kind == secret::Obstacle::Kind::Locked;
}

// Under the transaction's lock, the state read: the change, the token store kept in step, the file.
Result<State> change_and_write(const Change& change, secret::Store& store, State state) {
  const std::string access_before = state.access_token;
  const std::string refresh_before = state.refresh_token;
  if (auto changed = change(state, store); !changed) return std::unexpected(changed.error());
  if (state.access_token != access_before || state.refresh_token != refresh_before)
    if (auto r = persist_tokens(store, state); !r) return std::unexpected(r.error());
  if (auto saved = save_json_unlocked(state); !saved) return std::unexpected(saved.error());
  return state;
}

// Under the state's lock: the file and its tokens. Tokens an older version left in the file go to the
// store, and with `keep_moved` the file is written without them at once. A keyring that locked between
// the look before the lock and the read under it is asked once more outside the lock.
struct LockedState {
  file_lock::FileLock lock;
  secret::StoreHandle store;  // one for the whole transaction, so that a memory store sees its own writes
  State state;
};
Result<LockedState> read_locked(bool keep_moved) {
  const bool could_ask = secret::may_ask();
  for (int attempt = 0;; ++attempt) {
    if (auto asked = ask_before_locking(); !asked) return std::unexpected(asked.error());
    // Under the lock the keyring only answers (file_lock.h): it never waits on its dialog there.
    auto lock = lock_state();
    if (!lock) return std::unexpected(lock.error());
    auto read = load_json_unlocked();
    if (!read) return std::unexpected(read.error());
    secret::StoreHandle store = get_token_store();
    if (has_plain_tokens(*read)) {
      if (auto moved = move_plain_tokens(*store, *read); !moved) return std::unexpected(moved.error());
      if (keep_moved)
        if (auto saved = save_json_unlocked(*read); !saved) return std::unexpected(saved.error());
    }
    auto state = hydrate_from(*store, std::move(*read));
    if (state) return LockedState{std::move(*lock), std::move(store), std::move(*state)};
    { const file_lock::FileLock let_go = std::move(*lock); }  // never ask under it
    if (attempt > 0 || !ask_again_outside(could_ask)) return std::unexpected(state.error());
  }
}

// The one read-modify-write every transaction is. The lock is held from before the read until after the
// token store and the file are written, and released on every path by the lock's destructor.
Result<State> transact(const Change& change) {
  auto locked = read_locked(false);
  if (!locked) return std::unexpected(locked.error());
  return change_and_write(change, *locked->store, std::move(locked->state));
}

}  // namespace

secret::StoreHandle get_token_store() {
  return secret::get_token_store();
}

Result<State> hydrate_tokens(State state) {
  secret::StoreHandle store = get_token_store();
  return hydrate_from(*store, std::move(state));
}

Result<State> load() {
  (void)secret::migrate_legacy_if_present();  // a failed migration is retried at the next load

  // The file and the tokens are read under the lock: a transaction stores its tokens before it writes
  // the file, so an unlocked reader could pair one service's address with another's token.
  auto d = dir();
  if (!d) return std::unexpected(d.error());
  struct stat st {};
  if (::stat(d->c_str(), &st) != 0 && errno == ENOENT) {
    // Nothing to lock and nothing to create yet. The first transaction makes the directory (taking its
    // lock) before it stores a token, so tokens read while the directory is still missing afterwards
    // cannot be that transaction's.
    auto defaults = load_json_unlocked();
    if (!defaults) return std::unexpected(defaults.error());
    auto hydrated = hydrate_tokens(std::move(*defaults));
    if (::stat(d->c_str(), &st) != 0 && errno == ENOENT) return hydrated;
  }

  auto locked = read_locked(true);
  if (!locked) return std::unexpected(locked.error());
  return std::move(locked->state);
}

Result<State> load_without_asking() {
  secret::AskScope answer_only(false);
  return load();
}

Result<State> update(const std::function<void(State&)>& change) {
  return transact([&](State& s, secret::Store&) -> Result<void> {
    change(s);
    return {};
  });
}

Result<State> update_file_only(const std::function<void(State&)>& change) {
  return update_file_only_if([&](State& s) {
    change(s);
    return true;
  });
}

Result<State> update_file_only_if(const std::function<bool(State&)>& change) {
  {
    auto lock = lock_state();
    if (!lock) return std::unexpected(lock.error());
    auto state = load_json_unlocked();
    if (!state) return std::unexpected(state.error());
    if (!has_plain_tokens(*state)) {
      if (!change(*state)) return state;
      if (auto saved = save_json_unlocked(*state); !saved) return std::unexpected(saved.error());
      return state;
    }
  }
  // Written as it is, the file would lose the tokens it still holds; moving them is a change of its own.
  auto state = update([&](State& s) { (void)change(s); });
  if (!state) return state;
  state->access_token.clear();
  state->refresh_token.clear();
  return state;
}

Result<State> load_file_only() {
  auto state = load_json_unlocked();
  if (!state) return state;
  state->access_token.clear();
  state->refresh_token.clear();
  return state;
}

namespace {

void take_tokens_of(State& s, const State& from) {
  s.access_token = from.access_token;
  s.refresh_token = from.refresh_token;
  s.token_type = from.token_type;
  s.expires_at = from.expires_at;
}

void clear_session_of(State& s) {
  s.access_token.clear();
  s.refresh_token.clear();
  s.token_type.clear();
  s.client_id.clear();
  s.expires_at.reset();
}

// The change, made only while the stored refresh token is still `expected`.
Result<SessionChange> change_session_of(std::string_view expected,
                                        const std::function<void(State&)>& change) {
  bool done = false;
  auto state = update([&](State& s) {
    if (expected.empty() || s.refresh_token != expected) return;
    change(s);
    done = true;
  });
  if (!state) return std::unexpected(state.error());
  return SessionChange{std::move(*state), done};
}

}  // namespace

Result<State> merge_auth_session(const State& session) {
  if (!session.client_id.empty() && !valid_client_id(session.client_id))
    return std::unexpected(ConfigError::message("the cloud returned an invalid client id"));
  return update([&](State& s) {
    take_tokens_of(s, session);
    if (!session.client_id.empty()) s.client_id = session.client_id;
    auto without_slashes = [](std::string_view url) {
      while (!url.empty() && url.back() == '/') url.remove_suffix(1);
      return url;
    };
    // A sign-in to another service: this machine's registration belongs to the old one.
    if (!session.base_url.empty() && without_slashes(session.base_url) != without_slashes(s.base_url))
      s.runtime_id.clear();
    if (!session.base_url.empty()) s.base_url = session.base_url;
    if (!session.resource.empty()) s.resource = session.resource;
  });
}

Result<State> merge_runtime_id(std::string_view runtime_id) {
  if (!valid_runtime_id(runtime_id))
    return std::unexpected(ConfigError::message("the cloud returned an invalid runtime id"));
  return update([&](State& s) { s.runtime_id = std::string(runtime_id); });
}

Result<State> set_base_url(std::string_view base_url) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return transact([&](State& s, secret::Store& store) -> Result<void> {
    std::string_view stored = s.base_url;
    while (!stored.empty() && stored.back() == '/') stored.remove_suffix(1);
    if (!s.base_url.empty() && stored != base) {
      // The sign-in belongs to another service.
      s.access_token.clear();
      s.refresh_token.clear();
      s.token_type.clear();
      s.client_id.clear();
      s.runtime_id.clear();
      s.resource.clear();
      s.expires_at.reset();
      if (auto r = persist_tokens(store, s); !r) return r;
    }
    s.base_url = std::string(base);
    s.resource = s.base_url + "/mcp";
    return {};
  });
}

Result<SessionChange> store_refreshed_tokens(std::string_view spent, const State& refreshed) {
  auto locked = read_locked(false);
  if (!locked) return std::unexpected(locked.error());
  SessionChange change{std::move(locked->state), false};
  if (spent.empty() || change.state.refresh_token != spent) return change;
  take_tokens_of(change.state, refreshed);
  if (auto r = persist_tokens(*locked->store, change.state); !r) return std::unexpected(r.error());
  // The token store holds the new refresh token now and the cloud has retired the spent one: reported as
  // not stored, this refresh would leave its caller with the spent one, which the next refresh would
  // present.
  change.done = true;
  if (auto saved = save_json_unlocked(change.state); !saved) change.file_not_written = saved.error().text();
  return change;
}

Result<State> clear_session() {
  return update(clear_session_of);
}

Result<SessionChange> clear_refused_session(std::string_view refused) {
  return change_session_of(refused, clear_session_of);
}

Result<State> clear_client_id() {
  return update([](State& s) { s.client_id.clear(); });
}

Result<State> record_update_check(std::optional<updater::PendingUpdate> pending, datetime::Time checked_at) {
  // No token in it: a locked keyring does not hold up the record of a check.
  return update_file_only([&](State& s) {
    s.pending_update = std::move(pending);
    s.last_update_check_at = checked_at;
  });
}

bool require_mcp_attestation() {
  // A setting, not a token: the file alone answers it, without the token store's round trips.
  auto s = load_file_only();
  return s ? s->require_mcp_attestation : true;
}

}  // namespace quillory::config
