#include "desktop/gtk/nav_policy.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

namespace quillory::nav_policy {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
    return p == (t >= 'A' && t <= 'Z' ? static_cast<char>(t - 'A' + 'a') : t);
  });
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

// A part of the URL, or nothing when the URL has none.
bool has_part(CURLU* url, CURLUPart part, std::string* out = nullptr) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
  std::unique_ptr<char, TextFree> text(raw);
  if (out) *out = text.get();
  return true;
}

bool is_web_url(std::string_view url) {
  // The parser would read "http:///x" as host "x"; a browser given it may read it otherwise.
  const auto authority = url.find("://") + 3;
  if (authority >= url.size() || url[authority] == '/' || url[authority] == '\\') return false;
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed) return false;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  std::string host;
  if (!has_part(parsed.get(), CURLUPART_HOST, &host) || host.empty()) return false;
  return !has_part(parsed.get(), CURLUPART_USER) && !has_part(parsed.get(), CURLUPART_PASSWORD);
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(APP_PREFIX);
}

bool is_external_url(std::string_view url) {
  if (url.empty() || url.size() > MAX_EXTERNAL_URL) return false;
  for (const unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  if (starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://")) return is_web_url(url);
  return starts_with_nocase(url, "mailto:") || starts_with_nocase(url, "tel:");
}

Action decide(std::string_view uri, Kind kind) {
  switch (kind) {
    case Kind::Load:
      return is_app_uri(uri) ? Action::Allow : Action::Drop;
    case Kind::LinkClick:
      if (is_app_uri(uri)) return Action::Allow;
      return is_external_url(uri) ? Action::OpenExternal : Action::Drop;
    case Kind::NewWindow:
      // The one window is the only view: even an app address asked for in a new window opens nothing.
      return is_external_url(uri) ? Action::OpenExternal : Action::Drop;
  }
  return Action::Drop;
}

}  // namespace quillory::nav_policy
