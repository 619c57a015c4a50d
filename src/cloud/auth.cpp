/*
 * Signs the user in through the browser with the OAuth authorization code flow and PKCE. login
 * binds a local callback listener, registers a client when the state has none, opens the authorize
 * URL and waits for the listener's outcome. The code it yields goes through token_post, and the
 * tokens are put into the State that login returns without storing it. The port, the PKCE verifier
 * and the random state string belong to one login call, so its steps depend on their order. A
 * registration reply quoted in an error passes through safe_body first.
 */
#include "cloud/auth.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <stop_token>
#include <thread>

#include "base/crypto.h"
#include "base/process.h"
#include "base/text.h"
#include "cloud/auth_callback.h"
#include "cloud/auth_internal.h"
#include "cloud/http_util.h"

namespace quillory::auth {

std::string AuthError::text() const {
  switch (kind) {
    case Kind::Message:
      return detail;
    case Kind::Io:
      return "io: " + detail;
    case Kind::Http:
      return "http: " + detail;
    case Kind::Json:
      return "json: " + detail;
    case Kind::Cancelled:
      return "cancelled";
  }
  // Reached only by a kind outside the enumerators, since the cases above all return.
  return detail;
}

// All members are optional so that success and error replies decode into the same type; token_post
// then decides which of the two it got.
json::Status json_read(json::Reader& r, const json::Node& n, TokenResponse& out) {
  return json::Fields("TokenResponse")
      .optional("access_token", out.access_token)
      .optional("refresh_token", out.refresh_token)
      .optional("token_type", out.token_type)
      .optional("expires_in", out.expires_in)
      .optional("error", out.error)
      .optional("error_description", out.error_description)
      .read(r, n);
}

namespace {

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<datetime::Time> expiry_after(std::optional<std::int64_t> expires_in) {
  // No result means that no expiry is recorded, which also covers a lifetime of zero or less.
  if (!expires_in || *expires_in <= 0) return std::nullopt;
  const auto now = datetime::now();
  // A lifetime beyond what a time can hold means the token does not expire in any sense that matters.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(datetime::Time::max() - now).count();
  // Compared before the addition below, which could otherwise overflow the time's range.
  if (*expires_in >= room) return std::nullopt;
  return now + std::chrono::seconds(*expires_in);
}

// Searches the whole body before it is shortened, so one of these markers anywhere, even beyond
// the 200 shown, withholds all of it.
std::string safe_body(std::string_view body) {
  for (std::string_view secret : {"access_token", "refresh_token", "qy_at_", "qy_rt_"})
    if (body.find(secret) != std::string_view::npos) return "[redacted body]";
  return http_util::safe_preview(body, 200);
}

// `n` counts random bytes, not characters. Base64 turns 3 bytes into 4 characters, so 48 bytes
// give 64 and 24 give 32.
std::string random_url_string(std::size_t n) {
  auto bytes = crypto::random_bytes(n);
  if (!bytes) {
    // Without a working secure generator no sign-in can be safe; there is nothing sensible to go on with.
    std::fprintf(stderr, "fatal: %s\n", bytes.error().text.c_str());
    std::abort();
  }
  return crypto::base64url_encode(*bytes);
}

// The challenge is the base64url form of the raw SHA-256 digest, as S256 requires, not of its hex
// text. The verifier stays with login until the code is exchanged.
Pkce new_pkce() {
  Pkce pkce;
  pkce.verifier = random_url_string(48);
  const auto digest = crypto::sha256(pkce.verifier);
  pkce.challenge =
      crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return pkce;
}

// Returns the new client id and leaves storing it to the caller. A stop request on `cancel` is
// passed to the HTTP call.
std::expected<std::string, AuthError> register_client(std::string_view base, std::stop_token cancel) {
  const nlohmann::ordered_json body{
      {"client_name", CLIENT_NAME},
      {"redirect_uris", nlohmann::ordered_json::array({REGISTERED_REDIRECT_URI})}};
  auto reply = http_util::shared_client().send({.method = "POST",
                                                .url = fmt::format("{}/oauth/register", base),
                                                .headers = {{"Content-Type", "application/json"}},
                                                .body = body.dump(),
                                                .stop = std::move(cancel)});
  if (!reply) return std::unexpected(AuthError::http(reply.error().text));
  // Read first, because the reply is moved away on the next line.
  const int status = reply->status();
  auto text = http_util::limited_text(std::move(*reply));
  if (!text) return std::unexpected(AuthError::message(text.error().text));
  if (status != 201)
    return std::unexpected(AuthError::message(
        http_util::one_line(fmt::format("oauth register: status {}: {}", status, safe_body(*text)))));

  auto tree = json::parse(*text);
  if (!tree) return std::unexpected(AuthError::json(tree.error().text));
  const json::Node* client_id = nullptr;
  if (tree->kind == json::Kind::Object)
    for (const auto& member : tree->members)
      if (member.key == "client_id") client_id = &member.value;  // the last one, as a map would keep it
  // An id that is absent, not a string or empty is refused, so a caller gets a non-empty one.
  if (client_id == nullptr || client_id->kind != json::Kind::String || client_id->string.empty())
    return std::unexpected(AuthError::message("oauth register: missing client_id"));
  return client_id->string;
}

// On success the access token is present and non-empty, which login relies on when it dereferences
// it.
std::expected<TokenResponse, AuthError> token_post(const std::string& url, const FormFields& form,
                                                   std::optional<std::chrono::milliseconds> limit) {
  auto reply =
      http_util::shared_client().send({.method = "POST",
                                       .url = url,
                                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                       .body = http_util::form_encode(form),
                                       .timeout = limit});
  if (!reply) return std::unexpected(AuthError::http(reply.error().text));
  const int status = reply->status();
  auto text = http_util::limited_text(std::move(*reply));
  if (!text) return std::unexpected(AuthError::message(text.error().text));
  auto token = json::decode<TokenResponse>(*text);
  if (!token)
    return std::unexpected(AuthError::message(fmt::format("token response not JSON (status {})", status)));
  // A 2xx status alone is not enough: a 200 without a token falls through to the errors below.
  if (status >= 200 && status <= 299 && token->access_token && !token->access_token->empty()) return *token;
  if (token->error)
    return std::unexpected(AuthError::message(http_util::one_line(
        fmt::format("token error {}: {}", *token->error, token->error_description.value_or("")))));
  // Gives the status but not the body.
  return std::unexpected(AuthError::message(fmt::format("token status {}", status)));
}

// True means that an opener was started, not that a page appeared. False means that none of them
// could be started.
bool open_in_browser(const std::string& url) {
  std::vector<std::string> openers;
  // BROWSER is a colon-separated list tried in order, with empty entries skipped: "a::b" tries a,
  // then b, then xdg-open. An entry is used whole as the program name, with the URL as its one
  // argument.
  if (const char* browser = std::getenv("BROWSER")) {
    std::string_view rest(browser);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) openers.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  openers.emplace_back("xdg-open");
  for (const auto& opener : openers) {
    auto child = process::Child::spawn({.program = opener,
                                        .args = {url},
                                        .in = process::Stdio::Null,
                                        .out = process::Stdio::Null,
                                        .err = process::Stdio::Null});
    if (!child) continue;
    // The opener may stay until the browser it started exits; it must neither be killed with the Child
    // object (that would take the browser down with it) nor linger as a zombie, so a thread reaps it.
    std::thread([c = std::move(*child)]() mutable {
      // An hour that runs out just starts the next wait, so the thread lasts as long as the opener
      // does.
      while (!c.wait_for(std::chrono::hours(1))) {
      }
    }).detach();
    return true;
  }
  return false;
}

// Works on its own copy of the state, so a caller's state is unchanged when sign-in fails.
std::expected<config::State, AuthError> login(config::State state, std::string_view base_url_text,
                                              bool insecure, const LoginHooks& hooks) {
  const std::string base =
      base_url_text.empty() ? config::default_base_url() : strip_trailing_slashes(base_url_text);
  // Checked before the listener is opened or a request is sent.
  if (auto refusal = validate_base_url(base, insecure)) return std::unexpected(AuthError::message(*refusal));
  if (hooks.cancel.stop_requested()) return std::unexpected(AuthError{AuthError::Kind::Cancelled, {}});

  // An empty stored base says nothing about an earlier service, so the ids are kept then.
  if (!state.base_url.empty() && state.base_url != base) {
    // The stored client and runtime registrations belong to the other service.
    state.client_id.clear();
    state.runtime_id.clear();
  }
  state.base_url = base;
  state.resource = base + "/mcp";

  // Bound before the browser is sent off, because the port it gets becomes part of the redirect
  // URI.
  CallbackListener listener;
  auto port = listener.bind();
  if (!port) return std::unexpected(AuthError::io(port.error()));
  // The same text goes into the authorize URL and the token request, since OAuth requires the two
  // to match.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", *port);

  const auto cancelled = [] { return std::unexpected(AuthError{AuthError::Kind::Cancelled, {}}); };
  if (state.client_id.empty()) {
    // A quit may come while the service is slow to register us; the user must not be sent to a browser
    // for a sign-in nobody waits for any more.
    auto client_id = register_client(base, hooks.cancel);
    // Tested before the error, so that a registration cut short by the cancel is reported as
    // cancelled and not as an HTTP failure.
    if (hooks.cancel.stop_requested()) return cancelled();
    if (!client_id) return std::unexpected(client_id.error());
    state.client_id = *client_id;
  }

  const Pkce pkce = new_pkce();
  const std::string oauth_state = random_url_string(24);
  // Serving starts before the URL is shown, so even an immediate callback finds the listener
  // ready. It is given the random state that the authorize URL carries.
  auto outcome = listener.serve(oauth_state);

  const std::string url = fmt::format("{}/oauth/authorize?{}", base,
                                      http_util::form_encode({{"client_id", state.client_id},
                                                              {"redirect_uri", redirect_uri},
                                                              {"response_type", "code"},
                                                              {"code_challenge", pkce.challenge},
                                                              {"code_challenge_method", "S256"},
                                                              {"scope", std::string(SCOPE)},
                                                              {"state", oauth_state},
                                                              {"resource", state.resource}}));
  // The block below ends the stop callback's life with the wait. Its destructor waits for a call
  // already running on another thread, so no wake comes after the listener is stopped.
  std::future_status waited = std::future_status::timeout;
  {
    // A cancel ends the listener's serving, which breaks the future and so ends the wait.
    std::stop_callback on_cancel(hooks.cancel, [&listener] { listener.wake(); });
    // Covers a cancel that came before the callback was set up, so that no browser is opened for
    // it.
    if (hooks.cancel.stop_requested()) return cancelled();
    std::ostream& out = hooks.out != nullptr ? *hooks.out : std::cout;
    out << "Open this URL if the browser does not open automatically:\n"
        << url << "\n"
        << "Waiting for browser approval (up to 5 minutes)…\n";
    // Flushed because the wait that follows may be long and the user needs the URL now.
    out.flush();
    if (hooks.open_browser) {
      hooks.open_browser(url);
    } else {
      open_in_browser(url);
    }
    waited = outcome.wait_for(hooks.wait);
  }
  listener.stop();
  // Here the wait ran out. A broken future counts as ready and is dealt with at get() below.
  if (waited != std::future_status::ready) {
    if (hooks.cancel.stop_requested()) return cancelled();
    return std::unexpected(
        AuthError::message("timed out waiting for browser authorization; if the consent page errored, run "
                           "logout then login again "
                           "to re-register the OAuth client"));
  }
  // An outcome that arrived before the cancel stands: the browser has already shown it, "Signed in"
  // included, so a code is exchanged whatever came after it.
  CallbackListener::Outcome result;
  try {
    result = outcome.get();
  } catch (const std::future_error&) {
    // Ending the serving without an outcome makes get() throw, so a cancel has to be told apart
    // from a listener that closed by itself.
    if (hooks.cancel.stop_requested()) return cancelled();
    return std::unexpected(AuthError::message("callback channel closed"));
  }
  if (!result) return std::unexpected(AuthError::message(result.error()));

  // The verifier is sent here for the first time; the browser saw only its hash, which lets the
  // service tie the code to this login.
  FormFields form{{"grant_type", "authorization_code"},
                  {"client_id", state.client_id},
                  {"code", *result},
                  {"redirect_uri", redirect_uri},
                  {"code_verifier", pkce.verifier}};
  if (!state.resource.empty()) form.emplace_back("resource", state.resource);
  auto token = token_post(base + "/oauth/token", form);
  if (!token) {
    // Any other failure keeps the stored client id, so a passing fault does not force a new
    // registration.
    if (!is_invalid_client(token.error())) return std::unexpected(token.error());
    // The service no longer knows our client: forget it so that the next sign-in registers afresh.
    if (auto cleared = config::clear_client_id(); !cleared)
      return std::unexpected(AuthError::message(fmt::format("{}; also failed to clear stored client_id: {}",
                                                            token.error().text(), cleared.error().text())));
    return std::unexpected(AuthError::message(
        fmt::format("{}; cleared stored client_id — run login again", token.error().text())));
  }

  state.access_token = *token->access_token;
  // A reply without a refresh token clears the earlier one, so tokens of two sign-ins are not
  // mixed.
  state.refresh_token = token->refresh_token.value_or("");
  state.token_type = token->token_type.value_or("Bearer");
  state.expires_at = expiry_after(token->expires_in);
  return state;
}

}  // namespace quillory::auth
