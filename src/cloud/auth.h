// Signing in to the cloud service and keeping its access token fresh. Sign-in is OAuth 2.0's
// authorization-code grant with PKCE (S256): the user approves in the browser, which is redirected to a
// one-shot listener on 127.0.0.1, and a client is registered dynamically when none is stored for the base
// URL. Refresh uses the refresh-token grant. A sign-in hands back a changed `config::State`, which the
// caller stores with `config::merge_auth_session`, so no state lock is held across a call to the cloud. A
// refresh stores its own outcome, and only over the refresh token it spent; its callers store nothing,
// since what they read may have been replaced by a sign-out or another process's refresh. The other writes
// from here are the clearings the cloud forces (the client id after a refused code exchange, the session
// after a refused refresh, unless a newer one is stored).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "state/auth_base_url.h"
#include "state/config.h"

namespace quillory::auth {

struct AuthError {
  enum class Kind { Message, Io, Http, Json, Cancelled };
  Kind kind = Kind::Message;
  std::string detail;

  static AuthError message(std::string text) { return {Kind::Message, std::move(text)}; }
  static AuthError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AuthError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static AuthError json(std::string text) { return {Kind::Json, std::move(text)}; }

  // One line: the message as it stands, "io: {}", "http: {}", "json: {}" or "cancelled".
  [[nodiscard]] std::string text() const;
};

// A token endpoint's reply. Every field is optional (absent or null); unknown keys are ignored.
struct TokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
json::Status json_read(json::Reader& r, const json::Node& n, TokenResponse& out);

using FormFields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view CLIENT_NAME = "Quillory Desktop (dogfood)";
inline constexpr std::string_view REGISTERED_REDIRECT_URI = "http://127.0.0.1/callback";
inline constexpr std::string_view SCOPE = "quillory:documents";

// What a sign-in does around the protocol, replaceable so that it can run without a terminal or a browser.
struct LoginHooks {
  std::ostream* out = nullptr;                                    // nullptr: standard output
  std::function<void(const std::string& url)> open_browser = {};  // empty: open_in_browser
  std::chrono::milliseconds wait = std::chrono::minutes(5);       // for the browser's callback
  // Ends the sign-in as cancelled, up to the browser's callback: a code that has arrived is exchanged.
  std::stop_token cancel = {};
};

// The interactive sign-in. `base_url` empty means the built-in default; `insecure` allows plain http to
// any host. Prints where to approve, opens the browser and waits for the callback, then returns the state
// with the new session (not saved). Signing in to another base URL than the stored one drops the stored
// client id and runtime id, which belong to the other service.
[[nodiscard]] std::expected<config::State, AuthError> login(config::State state, std::string_view base_url,
                                                            bool insecure, const LoginHooks& hooks = {});

// Registers this program as an OAuth client at "{base}/oauth/register"; returns its client id. `cancel`
// abandons the request.
[[nodiscard]] std::expected<std::string, AuthError> register_client(std::string_view base,
                                                                    std::stop_token cancel = {});

// POSTs the form to a token endpoint; succeeds only with a 2xx reply that carries an access token.
// `limit` replaces the shared client's limit on the whole request.
[[nodiscard]] std::expected<TokenResponse, AuthError> token_post(
    const std::string& url, const FormFields& form,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// n random bytes as base64url without padding.
[[nodiscard]] std::string random_url_string(std::size_t n);

struct Pkce {
  std::string verifier;   // 64 characters
  std::string challenge;  // base64url(SHA-256(verifier)), 43 characters
};
[[nodiscard]] Pkce new_pkce();

// A reply body fit for an error message: "[redacted body]" when it may hold a token, else at most 200
// characters of it.
[[nodiscard]] std::string safe_body(std::string_view body);

// Opens the URL in the user's browser: each program named in $BROWSER (colon-separated), then xdg-open.
// Each is started with the URL as its only argument, never through a shell. False when none started.
bool open_in_browser(const std::string& url);

// The state with a usable access token: unchanged when the token is not within 30 s of its expiry (or
// has no expiry), else refreshed (and stored, as force_refresh does). The caller stores nothing of it.
// Errors are texts to show as they are (kind Message).
[[nodiscard]] std::expected<config::State, AuthError> ensure_access(config::State state);
// Refreshes now, whatever the expiry. Refreshes of one state directory take turns across processes
// (`refresh.lock` beside the state file), each holding its turn from its read of the stored refresh token
// to the durable store of what it got: when the stored session already holds newer tokens than the state
// given, those are used (and refreshed only when they are spent too); a session signed out since the
// caller's read stays signed out ("not logged in"); new tokens are stored only over the refresh token they
// replace. When the service refuses the refresh token or the client, the stored session is cleared, unless
// a newer one has been stored meanwhile. Another program's turn is waited for while that program runs, up
// to the longest a refresh holds it (sign_in_limits::REFRESH_HOLD), and then what it stored is used; a
// failure it left is this caller's only when it came while this caller waited, and is not sent again. A
// stopped holder is not waited for: the caller goes on with the stored access token while it is still
// usable (for force_refresh, only one other than the state's own), else fails saying why ("another program
// (pid N) is refreshing the sign-in but is stopped; resume it ..."). Once the request has gone out, the
// refresh is carried to its end by an ordinary quit (process::CarriedWork). New tokens that reached the
// token store are the caller's even when the state file could not be written, and when even the token
// store refused them the caller still gets them, unkept; either is said in a line on standard error.
[[nodiscard]] std::expected<config::State, AuthError> force_refresh(config::State state);
// The refresh request alone, for the state's client and refresh token, within sign_in_limits::TOKEN_REQUEST.
[[nodiscard]] std::expected<TokenResponse, AuthError> refresh(const config::State& state);

// Whether an error text says that another program's refresh held the sign-in past the wait (it is slow, or
// stopped): a passing failure, which those who keep going (the service, the worker) try again after.
[[nodiscard]] bool refreshing_elsewhere(std::string_view error_text);

[[nodiscard]] bool is_invalid_grant(const AuthError& error);
[[nodiscard]] bool is_invalid_client(const AuthError& error);

}  // namespace quillory::auth
