/*
 * Answers one page request from its method and address alone. The method is checked first, then
 * asset_path reduces the address to a lookup key, and the bytes are read last, so a refusal leaves
 * early with a short plain-text body.
 */
#include "desktop/gtk/app_scheme.h"

#include "desktop/gtk/csp.h"
#include "desktop/gtk/nav_policy.h"
#include "desktop/page/page_assets.h"

namespace quillory::app_scheme {

namespace {

Response plain(int status, std::string reason, std::string body) {
  return {status, std::move(reason), "text/plain; charset=utf-8", std::move(body)};
}

}  // namespace

std::string_view content_security_policy() {
  return PAGE_CSP;
}

std::string asset_path(std::string_view uri) {
  if (!nav_policy::is_app_uri(uri)) return "";
  // The check above must come first: substr throws when the address is shorter than the origin.
  // What remains is neither decoded nor normalised, so "/../x" is looked up literally.
  std::string_view path = uri.substr(nav_policy::APP_ORIGIN.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/") return "/index.html";
  return std::string(path);
}

Response serve(std::string_view method, std::string_view uri) {
  if (method != "GET" && method != "HEAD") return plain(405, "Method Not Allowed", "method not allowed\n");
  const std::string path = asset_path(uri);
  const page_assets::Asset* asset = path.empty() ? nullptr : page_assets::find(path);
  if (asset == nullptr) return plain(404, "Not Found", "not found\n");
  Response out{200, "OK", std::string(asset->content_type), ""};
  if (out.content_type.empty()) out.content_type = "application/octet-stream";
  // HEAD leaves before the read, so a read failure cannot turn it into a 500.
  if (method == "HEAD") return out;
  auto bytes = page_assets::read(*asset);
  if (!bytes) return plain(500, "Internal Server Error", bytes.error().text + "\n");
  out.body = std::move(*bytes);
  return out;
}

}  // namespace quillory::app_scheme
