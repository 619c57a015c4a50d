// Release feeds and downloads of the stand-in cloud: whatever a test published, by path, without a bearer,
// as the service's downloads site serves them. The route catches every GET that no other route claims, so
// a path nobody published answers 404 as before.
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/fake_cloud.h"

namespace quillory::fake_cloud {

void FakeCloud::install_download_routes() {
  default_route("GET", ".*", Guard::None, [this](const auto& req, auto& res) { download_get(req, res); });
}

std::string FakeCloud::feed_path(FeedChannel channel, std::string_view os, std::string_view arch) {
  return std::string("/downloads/desktop/feed-") + (channel == FeedChannel::Cli ? "cli-" : "") +
         std::string(os) + "-" + std::string(arch) + ".json";
}

void FakeCloud::set_feed(FeedChannel channel, std::string_view os, std::string_view arch,
                         std::optional<std::string> document) {
  const std::string path = feed_path(channel, os, arch);
  std::lock_guard lock(api_mu_);
  if (document)
    downloads_[path] = {std::move(*document), "application/json"};
  else
    downloads_.erase(path);
}

void FakeCloud::publish_download(std::string path, std::optional<std::string> bytes) {
  std::lock_guard lock(api_mu_);
  if (bytes)
    downloads_[std::move(path)] = {std::move(*bytes), "application/octet-stream"};
  else
    downloads_.erase(path);
}

void FakeCloud::serve_directory(std::filesystem::path dir) {
  std::lock_guard lock(api_mu_);
  download_dir_ = std::move(dir);
}

void FakeCloud::set_feed_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(api_mu_);
  feed_delay_ = delay;
}

void FakeCloud::download_get(const httplib::Request& req, httplib::Response& res) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(api_mu_);
    if (req.path.starts_with("/downloads/desktop/feed-")) delay = feed_delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::filesystem::path dir;
  {
    std::lock_guard lock(api_mu_);
    const auto it = downloads_.find(req.path);
    if (it != downloads_.end()) return res.set_content(it->second.bytes, it->second.content_type);
    dir = download_dir_;
  }
  const auto not_found = [&] { json_reply(res, 404, {{"error", "not_found"}}); };
  if (dir.empty() || !req.path.starts_with("/")) return not_found();
  // Nothing outside the directory: no ".." step, however it was spelled in the request.
  const std::filesystem::path relative = std::filesystem::path(req.path.substr(1)).lexically_normal();
  if (relative.empty() || relative.has_root_directory() || *relative.begin() == "..") return not_found();
  const std::filesystem::path file = dir / relative;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return not_found();
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) return not_found();
  res.set_content(bytes.str(), file.extension() == ".json" ? "application/json" : "application/octet-stream");
}

}  // namespace quillory::fake_cloud
