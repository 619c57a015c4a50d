#include "state/auth_base_url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "state/curl_library.h"

namespace quillory::auth {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  return std::string(owned.get());
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// curl reads only URLs of the form "scheme://...", but "mailto:a@b.example" or "data:text/plain,x" have a
// scheme as well, and are refused for it rather than as unparsable. A blank, a control character or a
// backslash anywhere still makes the text unparsable.
std::optional<std::string> scheme_without_authority(std::string_view text) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_scheme_char = [&](char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char))
    return std::nullopt;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\') return std::nullopt;
  std::string scheme = lower(std::string(text.substr(0, colon)));
  if (scheme == "http" || scheme == "https") return std::nullopt;
  return scheme;
}

// The text as a refusal may show it: a user name and password before an "@" in the authority (after
// "://") are replaced, as a URL that failed to parse may still carry them.
std::string without_userinfo(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const std::size_t start = scheme_end + 3;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

// True for the plain shapes a base URL nearly always has, which libcurl's parser accepts with the same
// outcome: "https://" + a host name + an optional port + an optional simple path, or the same over "http"
// to 127.0.0.1 or localhost. Every state read checks the stored base URL, and this spares the quick
// commands from loading libcurl for it; anything else, refusals included, goes through libcurl.
bool plainly_acceptable(std::string_view text) {
  std::string_view rest;
  bool https = false;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
    https = true;
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return false;
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  std::string_view host = authority;
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
  }
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::string host_lower = lower(std::string(host));
  if (!https) {
    if (host_lower != "127.0.0.1" && host_lower != "localhost") return false;
  } else if (host_lower != "127.0.0.1") {
    // Dot-separated labels of letters, digits and inner hyphens, the last starting with a letter so that
    // the name cannot be read as an IPv4 address in any of its forms.
    std::size_t start = 0;
    std::string_view last;
    while (true) {
      const std::size_t dot = host.find('.', start);
      const std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (label.empty() || label.front() == '-' || label.back() == '-') return false;
      for (char c : label)
        if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
      last = label;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (!is_alpha(last.front())) return false;
  }
  for (char c : path)
    if (!is_alpha(c) && !is_digit(c) && c != '/' && c != '-' && c != '.' && c != '_' && c != '~')
      return false;
  return true;
}

}  // namespace

std::optional<std::string> validate_base_url(std::string_view text, bool insecure) {
  if (plainly_acceptable(text)) return std::nullopt;
  if (auto loaded = curl_library::load(); !loaded) return loaded.error();
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  const std::string owned(text);
  // Every scheme must parse so that a foreign one is reported as such rather than as unparsable.
  if (!url || owned.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    if (auto scheme = scheme_without_authority(text))
      return fmt::format("unsupported URL scheme {}", text::quoted(*scheme));
    return fmt::format("invalid base URL {}", text::quoted(without_userinfo(text)));
  }

  auto user = part(url.get(), CURLUPART_USER);
  auto password = part(url.get(), CURLUPART_PASSWORD);
  if ((user && !user->empty()) || (password && !password->empty()))
    return "base URL must not embed credentials";

  const std::string scheme = lower(part(url.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme == "https") return std::nullopt;
  if (scheme == "http") {
    const std::string host = lower(part(url.get(), CURLUPART_HOST).value_or(""));
    if (insecure || host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]")
      return std::nullopt;
    return fmt::format(
        "refusing non-HTTPS base URL {} (use https://, or http:// on 127.0.0.1, localhost or ::1, such as "
        "an ssh -L forward)",
        text::quoted(text));
  }
  return fmt::format("unsupported URL scheme {}", text::quoted(scheme));
}

}  // namespace quillory::auth
