// Generated inputs for what a user can type or edit in the state layer: the cloud base URL and the state
// file itself.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "base/json.h"
#include "base/property_support.h"
#include "base/text.h"
#include "state/auth_base_url.h"
#include "state/config.h"
#include "state/config_test_support.h"

namespace quillory {
namespace {

namespace ps = property_support;
using Json = nlohmann::json;

// ---- the base URL rule ----

// URLs put together from parts a user might type, some of them wrong.
std::string typed_url() {
  std::string url =
      ps::any_case(*rc::gen::element<std::string>("https", "http", "ftp", "file", "mailto", "data", "h"));
  url += *rc::gen::weightedElement<std::string>({{8, "://"}, {1, ":"}, {1, ":/"}, {1, ":///"}});
  if (*rc::gen::weightedElement<int>({{6, 0}, {1, 1}}))
    url += *rc::gen::element<std::string>("user@", "user:pw@", ":pw@", "@", "a%40b@");
  url += ps::any_case(*rc::gen::element<std::string>(
      "localhost", "127.0.0.1", "[::1]", "::1", "app.example.com", "xn--bcher-kva.example", "10.0.0.1",
      "[fe80::1%25eth0]", "", "h_st", "127.0.0.1.nip.io", "0x7f.1", "localhost."));
  if (*rc::gen::arbitrary<bool>()) url += ":" + std::to_string(*rc::gen::inRange(0, 70000));
  const auto segments = *rc::gen::inRange(0, 3);
  for (int i = 0; i < segments; ++i)
    url += "/" + *rc::gen::element<std::string>("", "api", "mcp", "%2F", "..", "é");
  url += *rc::gen::element<std::string>("", "/", "//", "?q=1", "#f", "/?", " ", "\t");
  return url;
}

RC_GTEST_PROP(BaseUrlProperty, AnyTextIsAcceptedOrRefusedOnOneLine, ()) {
  const std::string text =
      *rc::gen::oneOf(rc::gen::exec(typed_url), ps::any_bytes(), ps::damaged(typed_url()));
  const bool insecure = *rc::gen::arbitrary<bool>();
  const auto refusal = auth::validate_base_url(text, insecure);
  if (refusal) {
    RC_ASSERT(text::is_valid_utf8(*refusal));
    for (char c : *refusal) RC_ASSERT(static_cast<unsigned char>(c) >= 0x20);
    // Neither the password nor anything after it is shown back.
    if (text.find("pw@") != std::string::npos) RC_ASSERT(refusal->find("pw@") == std::string::npos);
  }
}

// Found by the property above: a URL that failed to parse was shown whole, password included.
TEST(BaseUrlExamples, ARefusedUrlNeverShowsItsPassword) {
  EXPECT_EQ(auth::validate_base_url(" data://:pw@[::1]//", false),
            "invalid base URL \" data://***@[::1]//\"");
  EXPECT_EQ(auth::validate_base_url("https://user:secret@exa mple.com/x", true),
            "invalid base URL \"https://***@exa mple.com/x\"");
}

// What a user may set as the base must keep working where it is used: stored without trailing slashes,
// and as the base of the MCP endpoint, which is checked again with "/mcp" taken off.
RC_GTEST_PROP(BaseUrlProperty, AnAcceptedBaseIsAcceptedWhereverItIsUsed, ()) {
  const std::string text = *rc::gen::oneOf(rc::gen::exec(typed_url), ps::damaged(typed_url()));
  const bool insecure = *rc::gen::arbitrary<bool>();
  if (auth::validate_base_url(text, insecure)) return;
  RC_LOG() << text::quoted(text) << "\n";
  RC_ASSERT_FALSE(auth::validate_base_url(text, true).has_value());
  std::string_view stored = text;
  while (!stored.empty() && stored.back() == '/') stored.remove_suffix(1);
  RC_ASSERT_FALSE(auth::validate_base_url(stored, insecure).has_value());
  // Nothing that names a user or a password passes.
  RC_ASSERT(text.find("pw@") == std::string::npos);
  RC_ASSERT(text.find("user@") == std::string::npos);
}

// ---- the state file ----

// A fresh state directory and memory token store for every generated case.
class StateFile : public testing_support::StateHomeTest {};

// A state file as a user might leave it after editing: every key with a value of its type or of another,
// tokens from before they moved to the token store, unknown keys.
std::string edited_state(std::string& access, std::string& refresh) {
  Json state = Json::object();
  auto maybe = [&](const std::string& key, const Json& value) {
    if (*rc::gen::arbitrary<bool>()) state[key] = value;
  };
  maybe("base_url", *rc::gen::element<std::string>("https://app.example.com", "http://127.0.0.1:8080/", "",
                                                   "http://example.com", "https://u:p@h"));
  maybe("client_id", *ps::utf8_text());
  maybe("runtime_id",
        *rc::gen::element<std::string>("rt_1", "", "../x", "3f2b6a0e-8d1c-4b8f-9a5e-0c1d2e3f4a5b"));
  maybe("token_type", "Bearer");
  maybe("expires_at",
        *rc::gen::element<std::string>("2030-01-01T00:00:00Z", "1999-01-01T00:00:00+01:00", "x"));
  maybe("updated_at", "2024-05-01T10:00:00Z");
  maybe("worker_heartbeat_at", "2024-05-01T10:00:00Z");
  maybe("task_active", *rc::gen::arbitrary<bool>());
  maybe("discovery_enabled", *rc::gen::arbitrary<bool>());
  maybe("default_workspace_roots", Json::array({"/tmp", *ps::utf8_text(), "relative/root"}));
  maybe("agents_user", Json::array({{{"id", *ps::utf8_text()},
                                     {"name", "n"},
                                     {"command", "/bin/true"},
                                     {"acp_args", Json::array({*ps::utf8_text()})}}}));
  maybe("agents_overrides", {{"codex", {{"enabled", false}, {"command", *ps::utf8_text()}}}});
  maybe("agents_cache", Json::array({{{"id", "codex"}, {"name", "Codex"}, {"status", "ready"}}}));
  maybe(*ps::utf8_text(), *ps::json_value(2));
  access = *rc::gen::element<std::string>("", "qy_at_" + *rc::gen::nonEmpty(ps::utf8_text()));
  refresh = *rc::gen::element<std::string>("", "qy_rt_" + *rc::gen::nonEmpty(ps::utf8_text()));
  if (!access.empty()) state["access_token"] = access;
  if (!refresh.empty()) state["refresh_token"] = refresh;
  return *rc::gen::arbitrary<bool>() ? json::to_pretty(state) : json::to_wire(state);
}

RC_GTEST_FIXTURE_PROP(StateFile, LoadingAnyFileNeverLeavesATokenInItOrChangesItOtherwise, ()) {
  // One token store for the whole case, as the credential store is to every process.
  secret::TOKEN_STORE.put(std::make_shared<secret::MemoryStore>());
  std::string access, refresh;
  const std::string good = edited_state(access, refresh);
  const std::string text = *rc::gen::weightedOneOf<std::string>(
      {{4, rc::gen::just(good)}, {2, ps::damaged(good)}, {1, ps::any_bytes()}});
  write_state(text);
  auto loaded = config::load();
  const std::string after = read_state();
  RC_LOG() << text::quoted(text) << "\n";
  if (!loaded) {
    RC_ASSERT(after == text);
    RC_ASSERT(loaded.error().text().find('\n') == std::string::npos);
    return;
  }
  // A token found in the file moves to the token store; the file is written again without it.
  for (const auto& [token, loaded_token] :
       {std::pair{access, loaded->access_token}, {refresh, loaded->refresh_token}})
    if (!token.empty() && loaded_token == token)
      RC_ASSERT(after.find(json::to_wire(Json(token))) == std::string::npos);
  // Nothing else makes a load write.
  if (text.find("access_token") == std::string::npos && text.find("refresh_token") == std::string::npos)
    RC_ASSERT(after == text);
  if (after != text) {
    RC_ASSERT(after.find("access_token") == std::string::npos);
    RC_ASSERT(after.find("refresh_token") == std::string::npos);
  }
  // What was loaded is stored and read back the same.
  auto saved = config::update([](config::State&) {});
  RC_ASSERT(saved.has_value());
  auto again = config::load();
  RC_ASSERT(again.has_value());
  auto without_stamp = [](const config::State& s) {
    auto j = config::to_json(s);
    j.erase("updated_at");
    return json::to_wire(Json(j));
  };
  RC_ASSERT(without_stamp(*again) == without_stamp(*loaded));
  RC_ASSERT(again->access_token == loaded->access_token);
  RC_ASSERT(again->refresh_token == loaded->refresh_token);
}

}  // namespace
}  // namespace quillory
