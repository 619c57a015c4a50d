#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/fsutil.h"
#include "base/process.h"
#include "base/text.h"
#include "cloud/http_util.h"
#include "cloud/updater.h"

namespace quillory::updater {

namespace {

constexpr std::uint64_t DOWNLOAD_CAP = 67'108'864;

struct UrlParts {
  std::string scheme, host;
};

std::optional<UrlParts> url_parts(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  const std::string owned(url);
  if (!u || owned.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  for (auto [which, out] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* raw = nullptr;
    if (curl_url_get(u.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    *out = raw;
    curl_free(raw);
    for (char& c : *out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return parts;
}

std::string os_error(int err) {
  return std::strerror(err);
}

// Removes a directory tree without following links out of it.
void remove_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::expected<std::string, UpdateError> get(const std::string& url, std::chrono::seconds limit,
                                            std::string_view status_prefix,
                                            std::optional<std::uint64_t> byte_cap) {
  http_util::Request request;
  request.url = url;
  request.timeout = limit;
  auto response = http_util::shared_client().send(std::move(request));
  if (!response) return std::unexpected(UpdateError::http(response.error().text));
  const int status = response->status();
  if (status < 200 || status > 299)
    return std::unexpected(
        UpdateError::http(fmt::format("{}{} {}", status_prefix, status, http_util::reason_phrase(status))));
  auto body = byte_cap ? http_util::limited_bytes(std::move(*response), *byte_cap)
                       : http_util::limited_text(std::move(*response));
  if (!body) return std::unexpected(UpdateError::http(body.error().text));
  return std::move(*body);
}

// The first thing tar (or the gzip it ran) said, on one line, naming tar by its short name.
std::string first_complaint(std::string_view err, std::string_view program) {
  std::string_view rest = err;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty()) continue;
    std::string shown(line);
    if (line.starts_with(program) && line.substr(program.size()).starts_with(": "))
      shown = "tar" + std::string(line.substr(program.size()));
    return http_util::one_line(text::first_chars(shown, 200));
  }
  return {};
}

std::string tar_program() {
  for (const char* candidate : {"/usr/bin/tar", "/bin/tar"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return "tar";
}

}  // namespace

bool cli_update_url_allowed(std::string_view url) {
  auto parts = url_parts(url);
  if (!parts || parts->host.empty() || (parts->scheme != "https" && parts->scheme != "http")) return false;
  if (parts->host == "localhost" || parts->host == "127.0.0.1") return true;
  auto base = url_parts(feed_base());
  if (!base || parts->scheme != "https") return false;
  const std::string& domain = base->host;
  return parts->host == domain || parts->host == "www." + domain || parts->host == "downloads." + domain;
}

std::expected<void, UpdateError> verify_sha256(std::string_view bytes, std::string_view expected) {
  if (expected.empty())
    return std::unexpected(UpdateError::message("refusing to apply update without sha256 in feed"));
  const std::string actual = crypto::sha256_hex(bytes);
  const std::string_view trimmed = text::trim(expected);
  bool same = trimmed.size() == actual.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i)
    same = std::tolower(static_cast<unsigned char>(trimmed[i])) == actual[i];
  if (!same)
    return std::unexpected(
        UpdateError::message(fmt::format("sha256 mismatch: expected {}, got {}", expected, actual)));
  return {};
}

std::expected<void, UpdateError> prepare_user_initiated_apply(const PendingUpdate& pending,
                                                              std::string_view bytes) {
  if (pending.version.empty() || pending.url.empty())
    return std::unexpected(UpdateError::message("no pending update"));
  return verify_sha256(bytes, pending.sha256);
}

std::expected<std::string, UpdateError> extract_cli_binary_from_tarball(std::string_view archive) {
  // A private folder with an unpredictable name: nobody else can plant files or links in it.
  std::string pattern =
      (std::filesystem::temp_directory_path() / fmt::format("quillory-cli-update-{}-XXXXXX", getpid()))
          .string();
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected(UpdateError::message(os_error(errno)));
  const std::filesystem::path dir = pattern;
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { remove_tree(dir); }
  } cleanup{dir};

  const auto archive_path = dir / "pkg.tar.gz";
  if (auto w = fsutil::replace_file(archive_path, archive, {.temp_stem = "pkg", .mode = 0600, .sync = false});
      !w)
    return std::unexpected(UpdateError::message(w.error().text));

  // tar's and gzip's own complaints are taken, not passed through: the refusal is one line of ours.
  const std::string program = tar_program();
  auto tar = process::run({.program = program,
                           .args = {"-xzf", archive_path.string(), "-C", dir.string()},
                           .out = process::Stdio::Null,
                           .err = process::Stdio::Pipe},
                          std::chrono::minutes(5), {}, std::size_t{64} << 10);
  if (!tar) return std::unexpected(UpdateError::message("tar extract failed: " + tar.error().text));
  if (tar->status > 128)
    return std::unexpected(
        UpdateError::message(fmt::format("tar was ended by signal {}", tar->status - 128)));
  if (tar->status != 0) {
    const std::string said = first_complaint(tar->err, program);
    return std::unexpected(UpdateError::message(
        said.empty() ? fmt::format("the downloaded archive is damaged (tar exit status {})", tar->status)
                     : fmt::format("the downloaded archive is damaged ({})", said)));
  }
  for (const char* name : {"quillory", "./quillory", "quillory.exe"}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / name, ec)) continue;
    auto bytes = fsutil::read_file(dir / name, DOWNLOAD_CAP * 4);
    if (!bytes || !*bytes)
      return std::unexpected(
          UpdateError::message(bytes ? "cannot read extracted binary" : bytes.error().text));
    if ((*bytes)->empty()) return std::unexpected(UpdateError::message("extracted quillory binary is empty"));
    return std::move(**bytes);
  }
  return std::unexpected(UpdateError::message("CLI archive did not contain an quillory binary"));
}

std::expected<std::filesystem::path, UpdateError> replace_cli_binary_at(
    const std::filesystem::path& executable, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(executable, ec);
  if (ec) target = executable;
  const std::filesystem::path folder = target.parent_path();
  if (folder.empty() || !std::filesystem::is_directory(folder, ec))
    return std::unexpected(UpdateError::message("cannot resolve install directory"));

  auto random = crypto::random_bytes(8);
  if (!random) return std::unexpected(UpdateError::message(random.error().text));
  const auto temp = folder / fmt::format(".quillory-update-{}-{}.tmp", getpid(), crypto::hex_encode(*random));
  // Created new and never through a link, so nothing planted beside the program can redirect the write.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return std::unexpected(UpdateError::message(os_error(errno)));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(UpdateError::message(os_error(err)));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) return fail(errno);
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // No copy fallback: writing into the installed program in place could leave it half-written.
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(UpdateError::message(fmt::format("replace failed ({})", os_error(err))));
  }
  return target;
}

std::expected<std::filesystem::path, UpdateError> replace_current_cli_binary(std::string_view bytes) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(UpdateError::message(ec.message()));
  return replace_cli_binary_at(self, bytes);
}

std::expected<std::filesystem::path, UpdateError> apply_cli_update_to(
    const PendingUpdate& pending, const std::filesystem::path& executable) {
  if (pending.version.empty() || pending.url.empty())
    return std::unexpected(UpdateError::message("no pending update"));
  if (!cli_update_url_allowed(pending.url))
    return std::unexpected(
        UpdateError::message("refusing to apply update from non-allowlisted URL: " + pending.url));

  auto feed_text =
      get(current_platform_cli_feed_url(feed_base()), std::chrono::seconds(15), "feed HTTP ", std::nullopt);
  if (!feed_text) return std::unexpected(feed_text.error());
  auto feed = json::decode<FeedEntry>(*feed_text);
  if (!feed) return std::unexpected(UpdateError::json(feed.error().text));
  if (feed->version != pending.version || feed->url != pending.url || feed->sha256 != pending.sha256)
    return std::unexpected(UpdateError::message("pending update no longer matches signed feed"));
  if (auto v = verify_feed_signature(feed->version, feed->url, feed->sha256, feed->sig); !v)
    return std::unexpected(v.error());

  auto archive = get(pending.url, std::chrono::seconds(120), "HTTP ", DOWNLOAD_CAP);
  if (!archive) return std::unexpected(archive.error());
  if (auto ok = prepare_user_initiated_apply(pending, *archive); !ok) return std::unexpected(ok.error());
  auto binary = extract_cli_binary_from_tarball(*archive);
  if (!binary) return std::unexpected(binary.error());
  return replace_cli_binary_at(executable, *binary);
}

std::expected<std::filesystem::path, UpdateError> apply_cli_update(const PendingUpdate& pending) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(UpdateError::message(ec.message()));
  return apply_cli_update_to(pending, self);
}

std::expected<CheckOutcome, UpdateError> check_remote(std::string_view url, std::string_view running_version,
                                                      std::chrono::milliseconds limit) {
  http_util::Request request;
  request.url = std::string(url);
  request.timeout = limit;
  auto response = http_util::shared_client().send(std::move(request));
  if (!response) return std::unexpected(UpdateError::http(response.error().text));
  const int status = response->status();
  if (status == 404) return NoUpdate{};
  if (status < 200 || status > 299)
    return std::unexpected(
        UpdateError::http(fmt::format("HTTP {} {}", status, http_util::reason_phrase(status))));
  auto body = http_util::limited_text(std::move(*response));
  if (!body) return std::unexpected(UpdateError::http(body.error().text));
  auto feed = json::decode<FeedEntry>(*body);
  if (!feed) return std::unexpected(UpdateError::json(feed.error().text));
  if (auto pending = evaluate_feed(*feed, running_version)) return *pending;
  return NoUpdate{};
}

}  // namespace quillory::updater
