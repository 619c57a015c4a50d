/*
 * Checks the address mapping, the answers and the policy of the page's scheme. The first test
 * covers asset_path alone, the second runs whole requests through serve against the files really
 * embedded in the program, and the third compares the policy with the text of the shared file.
 */
#include "desktop/gtk/app_scheme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/platform_words.h"
#include "desktop/page/page_assets.h"

namespace quillory::app_scheme {
namespace {

TEST(AppScheme, MapsAddressesToEmbeddedPaths) {
  struct Case {
    std::string_view uri, want;
  };
  // The host must match whole: "app.example" begins with "app" and still maps to nothing.
  // "#/settings" is a fragment, so the path left is "/" and becomes the index.
  const Case cases[] = {
      {"quillory://app/", "/index.html"},
      {"quillory://app/index.html?x=1#top", "/index.html"},
      {"quillory://app/lib/bridge.js", "/lib/bridge.js"},
      {"quillory://app/#/settings", "/index.html"},
      {"quillory://other/index.html", ""},
      {"quillory://app.example/index.html", ""},
      {"quillory://app", ""},
      {"https://app/index.html", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path(c.uri), c.want) << c.uri;
}

TEST(AppScheme, ServesOnlyEmbeddedFilesOnTheAppHost) {
  const auto page = serve("GET", "quillory://app/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_THAT(page.body, testing::HasSubstr(platform_words::adapt_fixed("Checking this Mac…")));

  const auto script = serve("GET", "quillory://app/lib/bridge.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");

  const auto head = serve("HEAD", "quillory://app/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  struct Case {
    std::string_view method, uri;
    int want;
  };
  // Dot segments, "%2e%2e" and a doubled slash stay as they are and match no embedded name. The
  // POST names a file that exists, which shows that the method is judged before the path.
  const Case refused[] = {
      {"GET", "quillory://app/missing.js", 404},        {"GET", "quillory://app/../CMakeLists.txt", 404},
      {"GET", "quillory://app/%2e%2e/index.html", 404}, {"GET", "quillory://app//index.html", 404},
      {"GET", "quillory://evil/index.html", 404},       {"GET", "quillory://app/page_files.txt", 404},
      {"POST", "quillory://app/index.html", 405},
  };
  for (const auto& c : refused) {
    const auto answer = serve(c.method, c.uri);
    EXPECT_EQ(answer.status, c.want) << c.method << " " << c.uri;
    EXPECT_THAT(answer.body, testing::Not(testing::HasSubstr("<html"))) << c.uri;
  }
}

TEST(AppScheme, PolicyIsTheSharedFileAndAllowsNothingOutsideThePage) {
  std::ifstream file(QUILLORY_CSP_FILE);
  std::stringstream text;
  text << file.rdbuf();
  // The policy is one line without an end of line, so the file's trailing newlines and spaces are
  // dropped before comparing.
  std::string shared = text.str();
  while (!shared.empty() && (shared.back() == '\n' || shared.back() == ' ')) shared.pop_back();
  EXPECT_EQ(content_security_policy(), shared);
  // The semicolon after connect-src 'self' matters: it proves that no further source follows in
  // that directive.
  for (const auto* directive : {"default-src 'self'", "connect-src 'self';", "frame-src 'none'",
                                "object-src 'none'", "base-uri 'none'", "form-action 'none'"})
    EXPECT_THAT(std::string(content_security_policy()), testing::HasSubstr(directive));
  for (const auto* loophole : {"ipc:", "localhost", "127.0.0.1", "*", "unsafe-eval", "\n"})
    EXPECT_THAT(std::string(content_security_policy()), testing::Not(testing::HasSubstr(loophole)));
}

}  // namespace
}  // namespace quillory::app_scheme
