/*
 * Compares the embedded page table with a hand-written path list and with the source files under
 * QUILLORY_WEB_DIR. The list settles which paths must exist, and the source files settle the bytes
 * each entry must decompress to. Lookup is then probed with exact and near-miss paths, and
 * decompression with a shortened stream.
 */
#include "desktop/page/page_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/platform_words.h"

namespace quillory::page_assets {
namespace {

// The page's files as the window expects them: the page, its modules, the brand mark, the 72 faces and
// their names, the design bundle with its fonts and logos. Anything else under web/ must stay out.
std::vector<std::string> expected_paths() {
  std::vector<std::string> paths = {"/index.html",    "/app.js",        "/styles.css",  "/lib/bridge.js",
                                    "/lib/agents.js", "/lib/status.js", "/lib/tabs.js", "/lib/sheet.js",
                                    "/lib/theme.js",  "/brand-mark.png"};
  // Numbers below ten get a leading zero: 9 gives /avatars/avatar_09.svg and 10 gives
  // /avatars/avatar_10.svg.
  for (int n = 1; n <= 72; ++n)
    paths.push_back((n < 10 ? "/avatars/avatar_0" : "/avatars/avatar_") + std::to_string(n) + ".svg");
  for (const char* p :
       {"/avatars/names.js", "/vendor/design/tokens.css", "/vendor/design/primitives.css",
        "/vendor/design/fonts.css", "/vendor/design/design.css", "/vendor/design/MANIFEST.json",
        "/vendor/design/fonts/LICENSE.txt", "/vendor/design/fonts/ibm-plex-mono-latin-400-normal.woff2",
        "/vendor/design/fonts/ibm-plex-mono-latin-600-normal.woff2",
        "/vendor/design/fonts/inter-latin-wght-normal.woff2",
        "/vendor/design/fonts/source-serif-4-latin-wght-italic.woff2",
        "/vendor/design/fonts/source-serif-4-latin-wght-normal.woff2",
        "/vendor/design/brand/logo-horizontal.png", "/vendor/design/brand/logo-horizontal-on-dark.png"})
    paths.push_back(p);
  return paths;
}

std::string file_bytes(std::string_view path) {
  std::ifstream in(std::string(QUILLORY_WEB_DIR) + std::string(path), std::ios::binary);
  // A file that cannot be opened fails the test but does not stop it; the bytes returned are then
  // empty.
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageAssets, HoldsExactlyThePageFiles) {
  std::vector<std::string> got;
  for (const Asset& a : all()) got.emplace_back(a.path);
  auto want = expected_paths();
  // 10 paths from the first list, 72 avatars and 14 from the last list make 96, which guards the
  // expected list itself against a slip.
  ASSERT_EQ(want.size(), 96u);
  // Sets ignore order and repeats, so the comparison of sizes below is what catches a path
  // embedded twice.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(want.begin(), want.end()));
  EXPECT_EQ(got.size(), want.size()) << "a path is listed twice";
}

TEST(PageAssets, EachEntryDecompressesToItsFile) {
  for (const Asset& a : all()) {
    auto bytes = read(a);
    // Must stop the test here, since an error result has no bytes to dereference below.
    ASSERT_TRUE(bytes) << bytes.error().text;
    // Texts are carried in this build's platform words; everything else byte for byte.
    const std::string file = file_bytes(a.path);
    EXPECT_EQ(*bytes, a.content_type.starts_with("text/") ? platform_words::adapt(file) : file) << a.path;
    // Small files and ones already compressed, such as PNG or WOFF2, may grow a little under
    // Brotli, so up to 63 extra bytes are allowed.
    EXPECT_LT(a.compressed.size(), a.size + 64) << a.path;
  }
}

TEST(PageAssets, FindsByPathWithItsContentType) {
  struct Case {
    std::string_view path, type;
  };
  for (auto [path, type] :
       {Case{"/index.html", "text/html; charset=utf-8"},
        Case{"/lib/bridge.js", "text/javascript; charset=utf-8"},
        Case{"/avatars/avatar_72.svg", "image/svg+xml"}, Case{"/brand-mark.png", "image/png"},
        Case{"/vendor/design/MANIFEST.json", "application/json"},
        Case{"/vendor/design/fonts/inter-latin-wght-normal.woff2", "font/woff2"}}) {
    const Asset* a = find(path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(a->content_type, type) << path;
  }
  // Lookup compares whole strings: "/" has no default page, a missing slash is not added, 73 is
  // one past the last avatar, and ".." is not resolved.
  for (std::string_view missing : {"/", "index.html", "/avatars/avatar_73.svg", "/../web/index.html"})
    EXPECT_EQ(find(missing), nullptr) << missing;
}

TEST(PageAssets, DamagedDataIsAnErrorNotGarbage) {
  const Asset* a = find("/index.html");
  ASSERT_NE(a, nullptr);
  // Half a stream leaves the decoder waiting for more input, which is not success. The Asset below
  // only borrows these bytes, so the vector must outlive the read.
  std::vector<unsigned char> cut(a->compressed.begin(), a->compressed.begin() + a->compressed.size() / 2);
  auto bytes = read(Asset{a->path, a->content_type, cut, a->size});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text, "page file /index.html is damaged");
}

}  // namespace
}  // namespace quillory::page_assets
