// Where releases are announced and whether one is newer than the running program: the two signed feeds
// (desktop and command line), version comparison, and verification of a feed's signature with the one
// pinned key. Checking never installs and never trusts a feed; installing verifies first.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "cloud/cloud_error.h"
#include "state/updater_pending.h"

namespace quillory::updater {

struct UpdateErrorTag;
// "http: {}", "json: {}", or the message itself.
using UpdateError = cloud_error::Error<UpdateErrorTag>;

struct FeedEntry {
  std::string version{};
  std::string url{};
  std::string sha256{};
  std::string notes_url{};
  std::string sig{};  // hex of a DER ECDSA P-256 signature
};
json::Status json_read(json::Reader& r, const json::Node& n, FeedEntry& out);

struct NoUpdate {};
using CheckOutcome = std::variant<NoUpdate, PendingUpdate>;

std::string feed_url(std::string_view base, std::string_view os, std::string_view arch);
std::string cli_feed_url(std::string_view base, std::string_view os, std::string_view arch);
// The command-line feed of this build's own platform.
std::string current_platform_cli_feed_url(std::string_view base);
// The build's feed base (a test build's test may name its own stand-in) and running version.
std::string feed_base();
std::string current_version();

// One GET of a feed, connecting included within `limit`: 404 and versions not newer are NoUpdate.
std::expected<CheckOutcome, UpdateError> check_remote(
    std::string_view url, std::string_view running_version,
    std::chrono::milliseconds limit = std::chrono::seconds(15));
std::optional<PendingUpdate> evaluate_feed(const FeedEntry& feed, std::string_view running_version);
// Numeric parts compared left to right; a pre-release ("1.2.3-rc.4") is older than its release.
bool version_is_newer(std::string_view a, std::string_view b);
// Verifies `sig` over "{version}\n{url}\n{sha256}\n" with the pinned key.
std::expected<void, UpdateError> verify_feed_signature(std::string_view version, std::string_view url,
                                                       std::string_view sha256, std::string_view sig);
std::expected<std::string, std::string> decode_hex(std::string_view text);

// Installing a pending update into the standalone command line: allow-listed address, the freshly fetched
// feed must announce exactly this release with a valid signature, the archive must have the announced
// digest; only then is the executable replaced (by rename; it is never written in place).
std::expected<std::filesystem::path, UpdateError> apply_cli_update(const PendingUpdate& pending);
// The same, replacing `executable` instead of the running program (links resolved).
std::expected<std::filesystem::path, UpdateError> apply_cli_update_to(
    const PendingUpdate& pending, const std::filesystem::path& executable);
bool cli_update_url_allowed(std::string_view url);
std::expected<void, UpdateError> prepare_user_initiated_apply(const PendingUpdate& pending,
                                                              std::string_view bytes);
std::expected<void, UpdateError> verify_sha256(std::string_view bytes, std::string_view expected);
std::expected<std::string, UpdateError> extract_cli_binary_from_tarball(std::string_view archive);
std::expected<std::filesystem::path, UpdateError> replace_current_cli_binary(std::string_view bytes);
std::expected<std::filesystem::path, UpdateError> replace_cli_binary_at(
    const std::filesystem::path& executable, std::string_view bytes);

}  // namespace quillory::updater
