// The OAuth routes of the stand-in cloud: dynamic client registration (RFC 7591), an authorize endpoint
// that approves at once and redirects to the client's loopback callback (RFC 8252: any port), and a token
// endpoint for the authorization-code grant with PKCE S256 (RFC 7636) and the refresh-token grant with
// rotation. Errors are answered the way RFC 6749 words them.
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "testing/fake_cloud.h"

namespace quillory::fake_cloud {

namespace {

void json_reply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void oauth_error(httplib::Response& res, const std::string& code, const std::string& description) {
  nlohmann::json body{{"error", code}};
  if (!description.empty()) body["error_description"] = description;
  json_reply(res, code == "invalid_client" ? 401 : 400, body);
}

std::string value_of(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view key) {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return {};
}

// A loopback redirect URI matches a registered one whatever its port (RFC 8252 section 7.3).
bool redirect_allowed(const std::vector<std::string>& registered, const std::string& given) {
  static const std::regex loopback(R"(http://127\.0\.0\.1(:\d+)?(/[^?#]*))");
  std::smatch g;
  const bool given_loopback = std::regex_match(given, g, loopback);
  for (const auto& r : registered) {
    if (r == given) return true;
    std::smatch m;
    if (given_loopback && std::regex_match(r, m, loopback) && m[2] == g[2]) return true;
  }
  return false;
}

std::string with_query(const std::string& uri,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + encode_form(fields);
}

}  // namespace

void FakeCloud::install_oauth_routes() {
  route("POST", "/oauth/register", [this](const auto& req, auto& res) { oauth_register(req, res); });
  route("GET", "/oauth/authorize", [this](const auto& req, auto& res) { oauth_authorize(req, res); });
  route("POST", "/oauth/token", [this](const auto& req, auto& res) { oauth_token(req, res); });
}

void FakeCloud::set_oauth(const OAuthSettings& settings) {
  {
    std::lock_guard lock(oauth_mu_);
    oauth_settings_ = settings;
  }
  token_release_.notify_all();
}

OAuthSettings FakeCloud::oauth_settings() const {
  std::lock_guard lock(oauth_mu_);
  return oauth_settings_;
}

OAuthRecords FakeCloud::oauth_records() const {
  std::lock_guard lock(oauth_mu_);
  return oauth_;
}

bool FakeCloud::access_token_valid(std::string_view token) const {
  std::lock_guard lock(oauth_mu_);
  const auto live = oauth_.access_tokens.find(std::string(token));
  if (live == oauth_.access_tokens.end()) return false;
  return !live->second.ends_at || std::chrono::steady_clock::now() < *live->second.ends_at;
}

void FakeCloud::expire_access_tokens() {
  std::lock_guard lock(oauth_mu_);
  oauth_.access_tokens.clear();
}

void FakeCloud::revoke_grant_locked(const std::string& family) {
  oauth_.revoked_grants.insert(family);
  std::erase_if(oauth_.refresh_tokens, [&](const auto& entry) { return entry.second.family == family; });
  std::erase_if(oauth_.access_tokens, [&](const auto& entry) { return entry.second.family == family; });
}

FakeCloud::Session FakeCloud::make_session(std::string resource) {
  std::lock_guard lock(oauth_mu_);
  const std::string client_id = "qyc_" + random_hex(12);
  oauth_.clients[client_id] = {"test session", {"http://127.0.0.1/callback"}};
  auto [access, refresh] = issue_tokens_locked(client_id, resource, "quillory:documents", true);
  return {client_id, access, refresh};
}

std::pair<std::string, std::string> FakeCloud::issue_tokens_locked(const std::string& client_id,
                                                                   const std::string& resource,
                                                                   const std::string& scope,
                                                                   bool with_refresh, std::string family) {
  if (family.empty()) family = "grant_" + random_hex(8);
  if (oauth_settings_.newest_access_token_only)
    std::erase_if(oauth_.access_tokens, [&](const auto& entry) { return entry.second.family == family; });
  const std::string access = "qy_at_" + random_hex(24);
  oauth_.access_tokens[access] = {client_id, resource, scope, family};
  if (oauth_settings_.enforce_lifetime && oauth_settings_.expires_in)
    oauth_.access_tokens[access].ends_at =
        std::chrono::steady_clock::now() + std::chrono::seconds(*oauth_settings_.expires_in);
  std::string refresh;
  if (with_refresh) {
    refresh = "qy_rt_" + random_hex(24);
    oauth_.refresh_tokens[refresh] = {client_id, resource, scope, family};
    oauth_.access_for_refresh[refresh] = access;
  }
  return {access, refresh};
}

void FakeCloud::oauth_register(const httplib::Request& req, httplib::Response& res) {
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(req.body);
  } catch (const nlohmann::json::exception&) {
    return oauth_error(res, "invalid_client_metadata", "body is not JSON");
  }
  if (!body.is_object() || !body.contains("redirect_uris") || !body["redirect_uris"].is_array() ||
      body["redirect_uris"].empty())
    return oauth_error(res, "invalid_redirect_uri", "redirect_uris must be a non-empty array");
  OAuthRecords::Client client;
  for (const auto& uri : body["redirect_uris"]) {
    if (!uri.is_string()) return oauth_error(res, "invalid_redirect_uri", "redirect_uris must hold strings");
    client.redirect_uris.push_back(uri.get<std::string>());
  }
  if (body.contains("client_name") && body["client_name"].is_string()) client.name = body["client_name"];

  const std::string client_id = "qyc_" + random_hex(12);
  {
    std::lock_guard lock(oauth_mu_);
    oauth_.clients[client_id] = client;
  }
  json_reply(res, 201,
             {{"client_id", client_id},
              {"client_name", client.name},
              {"redirect_uris", client.redirect_uris},
              {"token_endpoint_auth_method", "none"},
              {"grant_types", {"authorization_code", "refresh_token"}}});
}

void FakeCloud::oauth_authorize(const httplib::Request& req, httplib::Response& res) {
  const auto q = decode_form(req.target.find('?') == std::string::npos
                                 ? std::string_view{}
                                 : std::string_view(req.target).substr(req.target.find('?') + 1));
  const std::string client_id = value_of(q, "client_id");
  const std::string redirect_uri = value_of(q, "redirect_uri");
  const std::string state = value_of(q, "state");

  std::lock_guard lock(oauth_mu_);
  // Without a known client and an allowed redirect URI there is nowhere safe to send the answer.
  const auto client = oauth_.clients.find(client_id);
  if (client == oauth_.clients.end()) {
    res.status = 400;
    return res.set_content("unknown client", "text/plain");
  }
  if (!redirect_allowed(client->second.redirect_uris, redirect_uri)) {
    res.status = 400;
    return res.set_content("redirect_uri not registered", "text/plain");
  }

  std::vector<std::pair<std::string, std::string>> answer;
  const auto fail = [&](const std::string& code, const std::string& description) {
    answer.emplace_back("error", code);
    if (!description.empty()) answer.emplace_back("error_description", description);
  };
  const std::string challenge = value_of(q, "code_challenge");
  if (oauth_settings_.authorize_error) {
    fail(*oauth_settings_.authorize_error, oauth_settings_.authorize_error_description);
  } else if (value_of(q, "response_type") != "code") {
    fail("unsupported_response_type", "response_type must be code");
  } else if (value_of(q, "code_challenge_method") != "S256" || challenge.size() != 43) {
    fail("invalid_request", "PKCE S256 is required");
  } else {
    const std::string code = random_hex(16);
    oauth_.codes[code] = {client_id, redirect_uri, challenge, value_of(q, "resource"), value_of(q, "scope")};
    answer.emplace_back("code", code);
  }
  if (!state.empty()) answer.emplace_back("state", state);
  if (oauth_settings_.send_iss) answer.emplace_back("iss", "http://127.0.0.1:" + std::to_string(port_));
  res.set_redirect(with_query(redirect_uri, answer), 302);
}

void FakeCloud::oauth_token(const httplib::Request& req, httplib::Response& res) {
  const auto form = decode_form(req.body);
  const std::string grant_type = value_of(form, "grant_type");
  const std::string client_id = value_of(form, "client_id");

  std::unique_lock lock(oauth_mu_);
  token_release_.wait(lock, [&] { return !oauth_settings_.hold_token_requests || stopping_; });
  if (stopping_) return oauth_error(res, "temporarily_unavailable", "the cloud is stopping");
  const OAuthSettings& s = oauth_settings_;
  if (s.token_error) return oauth_error(res, *s.token_error, s.token_error_description);
  if (!oauth_.clients.contains(client_id)) return oauth_error(res, "invalid_client", "client not registered");

  std::string resource;
  std::string scope;
  std::string old_refresh;
  std::string family;
  if (grant_type == "authorization_code") {
    const auto code = oauth_.codes.find(value_of(form, "code"));
    if (code == oauth_.codes.end() || code->second.used || code->second.client_id != client_id)
      return oauth_error(res, "invalid_grant", "unknown or used authorization code");
    code->second.used = true;
    if (code->second.redirect_uri != value_of(form, "redirect_uri"))
      return oauth_error(res, "invalid_grant", "redirect_uri does not match the authorization request");
    const std::string verifier = value_of(form, "code_verifier");
    if (verifier.size() < 43 || verifier.size() > 128 ||
        crypto::base64url_encode(std::string_view(
            reinterpret_cast<const char*>(crypto::sha256(verifier).data()), 32)) != code->second.challenge)
      return oauth_error(res, "invalid_grant", "PKCE verification failed");
    const std::string asked = value_of(form, "resource");
    if (!asked.empty() && asked != code->second.resource)
      return oauth_error(res, "invalid_target", "resource differs from the authorization request");
    resource = code->second.resource;
    scope = code->second.scope;
  } else if (grant_type == "refresh_token") {
    old_refresh = value_of(form, "refresh_token");
    const auto grant = oauth_.refresh_tokens.find(old_refresh);
    if (const auto reused = oauth_.family_of_revoked.find(old_refresh);
        reused != oauth_.family_of_revoked.end() && s.revoke_grant_on_reuse)
      revoke_grant_locked(reused->second);
    if (grant == oauth_.refresh_tokens.end() || grant->second.client_id != client_id)
      return oauth_error(res, "invalid_grant", "refresh token is invalid, expired or revoked");
    family = grant->second.family;
    const std::string asked = value_of(form, "resource");
    if (!asked.empty() && asked != grant->second.resource)
      return oauth_error(res, "invalid_target", "resource differs from the grant");
    resource = grant->second.resource;
    scope = grant->second.scope;
  } else {
    return oauth_error(res, "unsupported_grant_type", "");
  }

  const bool new_refresh = s.send_refresh_token && (old_refresh.empty() || s.rotate_refresh_tokens);
  auto [access, refresh] = issue_tokens_locked(client_id, resource, scope, new_refresh, family);
  if (!old_refresh.empty() && s.reuse_access_token) {
    const auto paired = oauth_.access_for_refresh.find(old_refresh);
    if (paired != oauth_.access_for_refresh.end() && oauth_.access_tokens.contains(paired->second)) {
      oauth_.access_tokens.erase(access);
      access = paired->second;
      if (!refresh.empty()) oauth_.access_for_refresh[refresh] = access;
    }
  }
  if (!old_refresh.empty() && new_refresh) {
    oauth_.refresh_tokens.erase(old_refresh);
    oauth_.revoked_refresh_tokens.insert(old_refresh);
    oauth_.family_of_revoked[old_refresh] = family;
  }
  nlohmann::json body{{"access_token", access}, {"scope", scope}};
  if (!refresh.empty()) body["refresh_token"] = refresh;
  if (s.send_token_type) body["token_type"] = "Bearer";
  if (s.expires_in) body["expires_in"] = *s.expires_in;
  // A slow token route as its client sees it: the cloud has acted, and the answer comes later.
  token_release_.wait_for(lock, s.token_answer_delay, [&] { return stopping_; });
  token_release_.wait(lock, [&] { return !oauth_settings_.hold_token_answers || stopping_; });
  res.set_header("Cache-Control", "no-store");
  json_reply(res, 200, body);
}

}  // namespace quillory::fake_cloud
