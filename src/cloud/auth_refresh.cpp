// Keeping the access token fresh with the refresh-token grant.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <variant>

#include "base/process.h"
#include "base/time_limits.h"
#include "cloud/auth.h"
#include "cloud/auth_internal.h"
#include "state/file_lock.h"

namespace quillory::auth {

namespace {

constexpr std::string_view NOT_LOGGED_IN = "not logged in; run: quillory-desktop login";

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string token_endpoint(std::string_view base) {
  return fmt::format("{}/oauth/token", without_trailing_slashes(base));
}

// A stored base URL the rule refuses is kept by the state reader so that it can be mended; no token goes
// there.
std::optional<AuthError> refused_base(const config::State& state) {
  const std::string base = state.base_url.empty() ? config::default_base_url() : state.base_url;
  if (auto refusal = validate_base_url(base, false))
    return AuthError::message(
        fmt::format("stored base_url: {}; change it with: quillory config set base_url=URL", *refusal));
  return std::nullopt;
}

std::string base_of(const config::State& state) {
  return std::string(
      without_trailing_slashes(state.base_url.empty() ? config::default_base_url() : state.base_url));
}

bool same_session(const config::State& a, const config::State& b) {
  return a.client_id == b.client_id && base_of(a) == base_of(b);
}

void take_tokens(config::State& state, const TokenResponse& token) {
  state.access_token = token.access_token.value_or("");
  if (token.refresh_token && !token.refresh_token->empty()) state.refresh_token = *token.refresh_token;
  state.token_type = token.token_type.value_or("Bearer");
  state.expires_at = expiry_after(token.expires_in);
}

// Takes the tokens of the stored session; true when its access token can be used as it is.
bool adopt_tokens(config::State& state, const config::State& stored) {
  state.access_token = stored.access_token;
  state.refresh_token = stored.refresh_token;
  state.token_type = stored.token_type;
  state.expires_at = stored.expires_at;
  return !state.access_token.empty() && !state.access_expired();
}

AuthError signed_out_meanwhile() {
  return AuthError::message(std::string(NOT_LOGGED_IN));
}

// Usable for a request: not yet past its expiry, even when a refresh is due by the margin.
bool still_usable(const config::State& state) {
  return !state.access_token.empty() && (!state.expires_at || datetime::now() < *state.expires_at);
}

// A caller that gets no refresh of its own (another program holds the refresh, or the one that just ran
// failed) goes on with the access token stored now while it is still usable; otherwise it is told why not.
// A caller that asked for a new token (its own was refused, or the user asked) takes only another one.
std::expected<config::State, AuthError> without_refresh(config::State state, bool forced, std::string why) {
  if (auto stored = config::load()) {
    if (stored->access_token.empty() && stored->refresh_token.empty())
      return std::unexpected(signed_out_meanwhile());
    if (same_session(*stored, state) && still_usable(*stored) &&
        !(forced && stored->access_token == state.access_token)) {
      (void)adopt_tokens(state, *stored);
      return state;
    }
  }
  return std::unexpected(AuthError::message(std::move(why)));
}

constexpr std::string_view REFRESHING_ELSEWHERE = " is refreshing the sign-in";

// Who holds the refresh past this caller's wait: a stopped one is told how to resume, since ending it
// would lose the refresh it sent; a running one is only slow.
std::string held_by_another(const file_lock::FileLock::NotTaken& holder) {
  const std::string who = holder.holder ? fmt::format("another program (pid {})", *holder.holder)
                                        : std::string("another program");
  if (holder.stopped)
    return fmt::format("{}{} but is stopped; resume it (fg in its terminal, or: kill -CONT {})", who,
                       REFRESHING_ELSEWHERE, holder.holder.value_or(0));
  return fmt::format("{}{}; try again in a moment", who, REFRESHING_ELSEWHERE);
}

// The machine's monotonic clock, which every process reads alike: a note's stamp and a waiter's start are
// ordered even when they fall in one millisecond.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A refresh that failed without a refusal leaves "failed <monotonic ns> <why>" in the lock file, so that
// the programs that waited for it go on at once instead of each sending the request again, one after the
// other, to a token route that may not answer at all. Only a failure stamped after a caller began waiting
// is that caller's: one that began later sends its own.
void note_failure(const file_lock::FileLock& lock, std::string_view why) {
  lock.set_note(fmt::format("failed {} {}", monotonic_ns(), why));
}
std::optional<std::string> failed_since(const file_lock::FileLock& lock, std::int64_t since_ns) {
  const std::string note = lock.note();
  constexpr std::string_view tag = "failed ";
  if (!note.starts_with(tag)) return std::nullopt;
  const char* first = note.data() + tag.size();
  const char* last = note.data() + note.size();
  std::int64_t at = 0;
  auto [end, ec] = std::from_chars(first, last, at);
  if (ec != std::errc() || end == last || *end != ' ' || at <= since_ns) return std::nullopt;
  return std::string(end + 1, last);
}

// What another process stored while this one's refresh was out, which stands: signed out, the same session
// with newer tokens (taken, as the cloud may have revoked the ones this refresh holds), or another sign-in,
// which this caller's work does not belong to (it keeps what its own refresh got, unstored).
std::expected<config::State, AuthError> what_stands(config::State state, const config::State& stored) {
  if (stored.refresh_token.empty()) return std::unexpected(signed_out_meanwhile());
  if (same_session(stored, state)) (void)adopt_tokens(state, stored);
  return state;
}

std::expected<config::State, AuthError> refresh_now(config::State state, bool forced) {
  if (state.refresh_token.empty())
    return std::unexpected(AuthError::message(state.access_token.empty()
                                                  ? std::string(NOT_LOGGED_IN)
                                                  : "no refresh token stored; run: quillory-desktop login"));
  if (state.client_id.empty())
    return std::unexpected(AuthError::message("missing OAuth client_id; run: quillory-desktop login"));
  if (state.base_url.empty()) state.base_url = config::default_base_url();
  if (auto refused = refused_base(state)) return std::unexpected(*refused);

  // A service that rotates refresh tokens revokes the whole grant when a rotated-out one comes back, so
  // the processes sharing this state directory refresh one at a time, each after looking at what the
  // one before it stored, and the lock is held until what the refresh got is stored. The wait follows its
  // holder: while it runs, up to the longest a refresh holds the lock; a stopped one is not waited for.
  auto state_dir = config::dir();
  if (!state_dir) return std::unexpected(AuthError::message("refresh token: " + state_dir.error().text()));
  const auto refresh_lock = *state_dir / "refresh";
  const std::int64_t waiting_since = monotonic_ns();
  // What needed asking the keyring was read by the caller: under the lock it only answers (file_lock.h),
  // so that a dialog nobody answers holds up no other process's refresh.
  auto taken = file_lock::FileLock::exclusive_following(refresh_lock, sign_in_limits::REFRESH_HOLD);
  if (!taken) return std::unexpected(AuthError::message("refresh token: " + taken.error().text));
  if (auto* not_taken = std::get_if<file_lock::FileLock::NotTaken>(&*taken))
    return without_refresh(std::move(state), forced, held_by_another(*not_taken));
  const file_lock::FileLock& lock = std::get<file_lock::FileLock>(*taken);
  if (auto failed = failed_since(lock, waiting_since))
    return without_refresh(std::move(state), forced, "refresh token: " + *failed);

  // The caller's copy may be old: a sign-out since then stands, and a newer refresh token of the same
  // session is the one to use. A token store that cannot be read now could not keep a rotated refresh
  // token either, and the one it holds would be revoked by this refresh: nothing is refreshed.
  auto stored = config::load();
  if (!stored && stored.error().kind == config::ConfigError::Kind::Secret)
    return std::unexpected(AuthError::message("refresh token: " + stored.error().text()));
  if (stored) {
    if (stored->refresh_token.empty()) return std::unexpected(signed_out_meanwhile());
    if (same_session(*stored, state) && stored->refresh_token != state.refresh_token &&
        adopt_tokens(state, *stored))
      return state;
  }

  for (bool may_adopt = true;; may_adopt = false) {
    const std::string spent = state.refresh_token;
    // From here the cloud may rotate the refresh token whether this program hears its answer or not: a
    // quit lets the answer arrive and be stored first.
    const auto carried = process::CarriedWork::begin(
        "the sign-in's refresh", "the sign-in may need a new login (quillory-desktop login)",
        sign_in_limits::REFRESH_HOLD);
    if (!carried) return std::unexpected(AuthError::message("refresh token: this program is ending"));
    auto token = refresh(state);
    if (token) {
      take_tokens(state, *token);
      lock.set_note({});
      // Stored only over the token this refresh spent, before the lock goes: the next process refreshes
      // with the new one. Not stored, the new refresh token is lost and the spent one would come back;
      // this caller still has the only live tokens, and uses them.
      auto saved = config::store_refreshed_tokens(spent, state);
      if (!saved) {
        std::fprintf(stderr,
                     "auth: the refreshed sign-in could not be kept (%s); this program goes on with it, and "
                     "the next refresh may ask you to run: quillory-desktop login\n",
                     saved.error().text().c_str());
        return state;
      }
      if (saved->done) {
        if (!saved->file_not_written.empty())
          std::fprintf(stderr,
                       "auth: the refreshed sign-in is kept in the keyring, but the state file could not be "
                       "written (%s)\n",
                       saved->file_not_written.c_str());
        return state;
      }
      return what_stands(std::move(state), saved->state);
    }

    const AuthError& error = token.error();
    const bool client_refused = is_invalid_client(error);
    if (!client_refused && !is_invalid_grant(error)) {
      note_failure(lock, error.text());
      return std::unexpected(AuthError::message(fmt::format("refresh token: {}", error.text())));
    }
    lock.set_note({});

    // Signed out only when what is stored is still what the cloud refused: a sign-in, or a refresh of a
    // process that does not take this lock, may have stored a newer session meanwhile.
    auto cleared = config::clear_refused_session(spent);
    if (!cleared)
      return std::unexpected(AuthError::message(
          fmt::format("{}; also failed to clear local secrets: {}", error.text(), cleared.error().text())));
    if (cleared->done)
      return std::unexpected(
          AuthError::message(fmt::format("{}; local session cleared — run login again", error.text())));
    const config::State& now = cleared->state;
    if (now.refresh_token.empty()) return std::unexpected(signed_out_meanwhile());
    if (client_refused || !may_adopt || !same_session(now, state))
      return std::unexpected(AuthError::message(fmt::format("refresh token: {}", error.text())));
    if (adopt_tokens(state, now)) return state;
  }
}

}  // namespace

bool refreshing_elsewhere(std::string_view error_text) {
  return error_text.find(REFRESHING_ELSEWHERE) != std::string_view::npos;
}

bool is_invalid_grant(const AuthError& error) {
  return error.text().find("invalid_grant") != std::string::npos;
}
bool is_invalid_client(const AuthError& error) {
  return error.text().find("invalid_client") != std::string::npos;
}

std::expected<TokenResponse, AuthError> refresh(const config::State& state) {
  if (auto refused = refused_base(state)) return std::unexpected(*refused);
  FormFields form{{"grant_type", "refresh_token"},
                  {"client_id", state.client_id},
                  {"refresh_token", state.refresh_token}};
  if (std::string resource = state.resource_audience(); !resource.empty())
    form.emplace_back("resource", resource);
  return token_post(token_endpoint(state.base_url.empty() ? config::default_base_url() : state.base_url),
                    form, sign_in_limits::TOKEN_REQUEST);
}

std::expected<config::State, AuthError> force_refresh(config::State state) {
  return refresh_now(std::move(state), true);
}

std::expected<config::State, AuthError> ensure_access(config::State state) {
  if (state.access_token.empty() && state.refresh_token.empty())
    return std::unexpected(AuthError::message(std::string(NOT_LOGGED_IN)));
  if (auto refused = refused_base(state)) return std::unexpected(*refused);
  if (!state.access_expired() && !state.access_token.empty()) return state;
  return refresh_now(std::move(state), false);
}

}  // namespace quillory::auth
