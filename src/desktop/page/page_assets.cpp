/*
 * Finds embedded page files by exact path in a generated table and decompresses one on request,
 * into a fresh string on each call.
 */
#include "desktop/page/page_assets.h"

#include <brotli/decode.h>

namespace quillory::page_assets {

// Written by embed_page into the generated source.
extern const Asset ASSETS[];
extern const std::size_t ASSET_COUNT;

std::span<const Asset> all() {
  return {ASSETS, ASSET_COUNT};
}

const Asset* find(std::string_view path) {
  for (const Asset& asset : all())
    if (asset.path == path) return &asset;
  return nullptr;
}

std::expected<std::string, Error> read(const Asset& asset) {
  std::string out(asset.size, '\0');
  size_t size = out.size();
  auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  // The size goes in as the buffer's capacity and comes back as the bytes written, so a stream
  // that decodes to less is refused too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    return std::unexpected(Error{"page file " + std::string(asset.path) + " is damaged"});
  return out;
}

}  // namespace quillory::page_assets
