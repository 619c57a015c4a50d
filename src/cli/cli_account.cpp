// The commands on the sign-in and the machine's registration: login, refresh, register.
#include <cstdlib>

#include "base/crypto.h"
#include "base/datetime.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/doc_cli.h"
#include "cloud/auth.h"
#include "cloud/mcp.h"
#include "cloud/runtimeapi.h"
#include "state/auth_base_url.h"
#include "state/platform.h"

namespace quillory::cli {
namespace {

constexpr std::string_view DEFAULT_RUNTIME_NAME = "Quillory Desktop dogfood";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

struct LoginWords {
  std::string base_url = config::default_base_url();
  bool insecure = false;
  bool force_register = false;
};

std::expected<LoginWords, std::string> read_login_words(Args rest) {
  LoginWords words;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& word = rest[i];
    if (word == "--base-url") {
      if (i + 1 >= rest.size()) return std::unexpected("--base-url requires a value");
      words.base_url = rest[++i];
    } else if (word == "--insecure") {
      words.insecure = true;
    } else if (word == "--force-register") {
      words.force_register = true;
    } else {
      return std::unexpected("unknown login flag " + text::quoted(word));
    }
  }
  // Whatever --insecure says: the runtime API and the document tools refuse plain http off this machine,
  // so a sign-in there could only leave a session nothing can use.
  if (auto refused = auth::validate_base_url(words.base_url, false)) return std::unexpected(*refused);
  return words;
}

// The sign-in texts of the cloud layer name the desktop program; a user of `quillory` is told its name.
std::string for_program(const Program& program, std::string text) {
  constexpr std::string_view DESKTOP_LOGIN = "run: quillory-desktop login";
  if (const auto at = text.find(DESKTOP_LOGIN); at != std::string::npos)
    text.replace(at, DESKTOP_LOGIN.size(), "run: " + program.name + " login");
  return text;
}

std::expected<std::string, std::string> read_register_words(Args rest) {
  std::string name(DEFAULT_RUNTIME_NAME);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != "--name") return std::unexpected("unknown register flag " + text::quoted(rest[i]));
    if (i + 1 >= rest.size()) return std::unexpected("--name requires a value");
    name = rest[++i];
  }
  return name;
}

}  // namespace

Result check_login_words(Args rest) {
  if (auto words = read_login_words(rest); !words) return std::unexpected(words.error());
  return {};
}

Result check_register_words(Args rest) {
  if (auto name = read_register_words(rest); !name) return std::unexpected(name.error());
  return {};
}

std::string token_fingerprint(std::string_view token) {
  if (token.empty()) return "(none)";
  // A hash prefix tells two tokens apart without showing any of either; a token's own first characters
  // would be its (shared) JWT header, or part of the secret.
  return "sha256:" + crypto::sha256_hex(token).substr(0, 12) + "…(len=" + std::to_string(token.size()) + ")";
}

std::string hostname_label() {
  const std::string host = platform::hostname();
  std::optional<std::string> user = env_text("USER");
  if (!user) user = env_text("USERNAME");
  if (user && !user->empty()) return *user + "@" + host;
  return host;
}

std::expected<config::State, std::string> ready_state() {
  auto loaded = config::load();
  if (!loaded) return std::unexpected(loaded.error().text());
  // A refresh stores its own tokens; the rest was read, and is never written back.
  auto fresh = auth::ensure_access(std::move(*loaded));
  if (!fresh) return std::unexpected(fresh.error().text());
  return std::move(*fresh);
}

Result cmd_login(const Program& program, Args rest) {
  auto words = read_login_words(rest);
  if (!words) return std::unexpected(words.error());
  if (words->force_register)
    if (auto cleared = config::clear_client_id(); !cleared) return std::unexpected(cleared.error().text());
  auto loaded = config::load();
  // Over SSH the keyring may be locked or missing, and no prompt can mend that once the user has approved
  // the sign-in in the browser: find out before it opens.
  const auto obstacle = config::get_token_store()->obstacle();
  if (!loaded) {
    const bool mendable = obstacle && obstacle->kind != secret::Obstacle::Kind::Unreachable &&
                          loaded.error().kind == config::ConfigError::Kind::Secret;
    return std::unexpected(mendable ? "cannot keep the sign-in: " + obstacle->line() : loaded.error().text());
  }
  if (obstacle) return std::unexpected("cannot keep the sign-in: " + obstacle->line());
  auto signed_in = auth::login(std::move(*loaded), words->base_url, words->insecure);
  if (!signed_in) return std::unexpected(signed_in.error().text());
  auto merged = config::merge_auth_session(*signed_in);
  if (!merged) return std::unexpected(merged.error().text());
  out("Logged in to " + text::escaped(merged->base_url) + "\n");
  out("State: " + doc_cli::state_path_label() + "\n");
  out("Run `" + program.name + " whoami` to confirm.\n");
  return {};
}

Result cmd_refresh(const Program& program) {
  auto loaded = config::load();
  if (!loaded) return std::unexpected(loaded.error().text());
  const std::string old_access = loaded->access_token;
  const auto old_expiry = loaded->expires_at;
  // Stored by the refresh itself, before its turn ended: a second save here could land over a later one.
  auto merged = auth::force_refresh(std::move(*loaded));
  if (!merged) return std::unexpected(for_program(program, merged.error().text()));

  out("Token refresh OK against " + text::escaped(merged->base_url) + "\n");
  out("access fingerprint: " + token_fingerprint(old_access) + " → " +
      token_fingerprint(merged->access_token) + "\n");
  // Whole tokens are compared: two tokens may share any prefix (JWTs share their header).
  const bool rotated =
      old_access.empty() || merged->access_token.empty() || old_access != merged->access_token;
  out(rotated ? "access token rotated (fingerprint changed)\n"
              : "warning: access token fingerprint unchanged (AS may reuse access token)\n");
  if (old_expiry) out("expires_at was: " + datetime::format_rfc3339(*old_expiry) + "\n");
  if (merged->expires_at) out("expires_at now:  " + datetime::format_rfc3339(*merged->expires_at) + "\n");

  auto client = mcp::Client::make(merged->mcp_url(), merged->access_token);
  if (auto init = client.initialize(); !init)
    return std::unexpected("refresh succeeded but MCP initialize failed: " + init.error().text());
  out("MCP initialize with new access token: OK\n");
  out("Run `" + program.name + " whoami` to confirm.\n");
  return {};
}

Result cmd_register(const Program& program, Args rest) {
  auto name = read_register_words(rest);
  if (!name) return std::unexpected(name.error());
  auto state = ready_state();
  if (!state) return std::unexpected(for_program(program, state.error()));
  const std::string host = hostname_label();
  auto client = runtimeapi::Client::make(state->base_url, state->access_token);
  nlohmann::json body{{"display_name", *name}, {"hostname", host}};
  auto reply = client.do_json<runtimeapi::Runtime>("POST", "/agent-runtime/v1/runtimes", body);
  if (!reply) return std::unexpected(reply.error().text());
  if (!reply->value) return std::unexpected("empty runtime response");
  if (auto stored = config::merge_runtime_id(reply->value->runtime_id); !stored)
    return std::unexpected(stored.error().text());
  out("Registered runtime " + text::escaped(reply->value->runtime_id) + " (" +
      text::escaped(reply->value->hostname) + ")\n");
  return {};
}

}  // namespace quillory::cli
