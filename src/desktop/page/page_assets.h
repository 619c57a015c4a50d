// The window page's files, compressed with Brotli into the program at build time (see page_files.txt).
// The window shell serves them to the webview on request; nothing of the page lies on disk.
#pragma once
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quillory::page_assets {

struct Asset {
  std::string_view path;                      // begins with "/", as the page asks for it
  std::string_view content_type;              // with a charset for text
  std::span<const unsigned char> compressed;  // Brotli (RFC 7932)
  std::size_t size;                           // bytes once decompressed
};

struct Error {
  std::string text;  // one line
};

// Every embedded file, in the order of the list.
[[nodiscard]] std::span<const Asset> all();

// The file at `path` (with its leading "/"), or nullptr when the page has no such file.
[[nodiscard]] const Asset* find(std::string_view path);

// The file's bytes, decompressed.
[[nodiscard]] std::expected<std::string, Error> read(const Asset& asset);

}  // namespace quillory::page_assets
