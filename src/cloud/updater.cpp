#include "cloud/updater.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/crypto.h"
#include "base/datetime.h"
#include "base/text.h"
#include "build_config.h"

namespace quillory::updater {

json::Status json_read(json::Reader& r, const json::Node& n, FeedEntry& out) {
  return json::Fields("struct FeedEntry")
      .required("version", out.version)
      .optional("url", out.url)
      .optional("sha256", out.sha256)
      .optional("notes_url", out.notes_url)
      .optional("sig", out.sig)
      .read(r, n);
}

namespace {

std::string feed_address(std::string_view base, std::string_view kind, std::string_view os,
                         std::string_view arch) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (os == "darwin") os = "macos";
  if (arch == "amd64") arch = "x86_64";
  if (arch == "arm64") arch = "aarch64";
  return fmt::format("{}/{}{}-{}.json", base, kind, os, arch);
}

std::vector<std::uint64_t> numbers_of(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    std::uint64_t v = 0;
    if (auto [p, ec] = std::from_chars(text.data() + i, text.data() + j, v); ec == std::errc{})
      out.push_back(v);
    i = j;
  }
  return out;
}

// -1, 0 or 1 as a is older than, equal to or newer than b; a missing part counts as 0.
int compare_numbers(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

struct Version {
  std::vector<std::uint64_t> release;
  std::optional<std::vector<std::uint64_t>> pre;
};

Version parse_version(std::string_view text) {
  text = text::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.release = numbers_of(text.substr(0, dash));
    v.pre = numbers_of(text.substr(dash + 1));
  } else {
    v.release = numbers_of(text);
  }
  return v;
}

}  // namespace

std::string feed_url(std::string_view base, std::string_view os, std::string_view arch) {
  return feed_address(base, "feed-", os, arch);
}

std::string cli_feed_url(std::string_view base, std::string_view os, std::string_view arch) {
  return feed_address(base, "feed-cli-", os, arch);
}

std::string current_platform_cli_feed_url(std::string_view base) {
  return cli_feed_url(base, build::OS_WORD, build::ARCH_WORD);
}

std::string feed_base() {
  return build::endpoint("QUILLORY_TEST_FEED_BASE", build::FEED_BASE);
}
std::string current_version() {
  return build::VERSION;
}

bool version_is_newer(std::string_view a, std::string_view b) {
  const Version x = parse_version(a), y = parse_version(b);
  if (int c = compare_numbers(x.release, y.release); c != 0) return c > 0;
  // Same release numbers: the release itself is newer than any of its pre-releases.
  if (x.pre && y.pre) return compare_numbers(*x.pre, *y.pre) > 0;
  return !x.pre && y.pre;
}

std::optional<PendingUpdate> evaluate_feed(const FeedEntry& feed, std::string_view running_version) {
  if (!version_is_newer(feed.version, running_version)) return std::nullopt;
  return PendingUpdate{feed.version, feed.notes_url, feed.url, feed.sha256, datetime::now()};
}

std::expected<std::string, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd-length hex"));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // from_chars accepts a lone digit or a sign-free prefix; a pair must be exactly two hex digits.
    if (ec != std::errc{} || p != text.data() + i + 2)
      return std::unexpected(std::string("invalid digit found in string"));
    out.push_back(static_cast<char>(value));
  }
  return out;
}

std::expected<void, UpdateError> verify_feed_signature(std::string_view version, std::string_view url,
                                                       std::string_view sha256, std::string_view sig) {
  const std::string_view trimmed = text::trim(sig);
  if (trimmed.empty())
    return std::unexpected(UpdateError::message("refusing to apply update: feed missing sig"));
  auto der = decode_hex(trimmed);
  if (!der) return std::unexpected(UpdateError::message("feed sig: " + der.error()));
  if (!crypto::is_der_ecdsa_signature(*der))
    return std::unexpected(UpdateError::message("feed sig DER: invalid DER"));
  const std::string message = fmt::format("{}\n{}\n{}\n", version, url, sha256);
  auto ok = crypto::verify_ecdsa_p256_sha256(build::FEED_PUBLIC_KEY, message, *der);
  if (!ok) return std::unexpected(UpdateError::message("pinned feed public key: " + ok.error().text));
  if (!*ok) return std::unexpected(UpdateError::message("feed signature verification failed"));
  return {};
}

}  // namespace quillory::updater
