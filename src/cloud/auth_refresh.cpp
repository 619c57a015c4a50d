// Keeping the access token fresh with the refresh-token grant.
#include <fmt/format.h>

#include "cloud/auth.h"
#include "cloud/auth_internal.h"

namespace quillory::auth {

namespace {

constexpr std::string_view NOT_LOGGED_IN = "not logged in; run: quillory-desktop login";

std::string token_endpoint(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/oauth/token", base);
}

void take_tokens(config::State& state, const TokenResponse& token) {
  state.access_token = token.access_token.value_or("");
  if (token.refresh_token && !token.refresh_token->empty()) state.refresh_token = *token.refresh_token;
  state.token_type = token.token_type.value_or("Bearer");
  state.expires_at = expiry_after(token.expires_in);
}

// Another process of ours may have refreshed with the same refresh token a moment earlier; a server that
// rotates refresh tokens then refuses ours. Its newer tokens are in the store by now (or about to be), so
// before signing the user out, look.
enum class Stored { Same, Newer, Foreign };
Stored look_at_stored(const config::State& state, config::State& newer) {
  auto stored = config::load();
  if (!stored || stored->refresh_token.empty() || stored->refresh_token == state.refresh_token)
    return Stored::Same;
  if (stored->client_id != state.client_id || stored->base_url != state.base_url) return Stored::Foreign;
  newer = std::move(*stored);
  return Stored::Newer;
}

std::expected<config::State, AuthError> refresh_now(config::State state, bool may_adopt) {
  if (state.refresh_token.empty())
    return std::unexpected(AuthError::message(state.access_token.empty()
                                                  ? std::string(NOT_LOGGED_IN)
                                                  : "no refresh token stored; run: quillory-desktop login"));
  if (state.client_id.empty())
    return std::unexpected(AuthError::message("missing OAuth client_id; run: quillory-desktop login"));
  if (state.base_url.empty()) state.base_url = config::default_base_url();

  auto token = refresh(state);
  if (token) {
    take_tokens(state, *token);
    return state;
  }

  const AuthError& error = token.error();
  const bool client_refused = is_invalid_client(error);
  if (!client_refused && !is_invalid_grant(error))
    return std::unexpected(AuthError::message(fmt::format("refresh token: {}", error.text())));

  if (!client_refused && may_adopt) {
    config::State newer;
    switch (look_at_stored(state, newer)) {
      case Stored::Same:
        break;
      case Stored::Foreign:
        // Someone signed in afresh meanwhile; that session is not ours to clear.
        return std::unexpected(AuthError::message(fmt::format("refresh token: {}", error.text())));
      case Stored::Newer:
        state.access_token = newer.access_token;
        state.refresh_token = newer.refresh_token;
        state.token_type = newer.token_type;
        state.expires_at = newer.expires_at;
        if (!state.access_token.empty() && !state.access_expired()) return state;
        return refresh_now(std::move(state), false);
    }
  }

  if (auto cleared = config::clear_session(); !cleared)
    return std::unexpected(AuthError::message(
        fmt::format("{}; also failed to clear local secrets: {}", error.text(), cleared.error().text())));
  return std::unexpected(
      AuthError::message(fmt::format("{}; local session cleared — run login again", error.text())));
}

}  // namespace

bool is_invalid_grant(const AuthError& error) {
  return error.text().find("invalid_grant") != std::string::npos;
}
bool is_invalid_client(const AuthError& error) {
  return error.text().find("invalid_client") != std::string::npos;
}

std::expected<TokenResponse, AuthError> refresh(const config::State& state) {
  FormFields form{{"grant_type", "refresh_token"},
                  {"client_id", state.client_id},
                  {"refresh_token", state.refresh_token}};
  if (std::string resource = state.resource_audience(); !resource.empty())
    form.emplace_back("resource", resource);
  return token_post(token_endpoint(state.base_url.empty() ? config::default_base_url() : state.base_url),
                    form);
}

std::expected<config::State, AuthError> force_refresh(config::State state) {
  return refresh_now(std::move(state), true);
}

std::expected<config::State, AuthError> ensure_access(config::State state) {
  if (state.access_token.empty() && state.refresh_token.empty())
    return std::unexpected(AuthError::message(std::string(NOT_LOGGED_IN)));
  if (state.access_expired()) return force_refresh(std::move(state));
  if (!state.access_token.empty()) return state;
  return force_refresh(std::move(state));
}

}  // namespace quillory::auth
