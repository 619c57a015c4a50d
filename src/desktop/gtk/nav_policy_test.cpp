#include "desktop/gtk/nav_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace quillory::nav_policy {
namespace {

TEST(NavPolicy, ExternalAddressesAreWebMailOrPhoneOnly) {
  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"https://example.org", true},
      {"HTTPS://Example.org/a?b=c#d", true},
      {"http://127.0.0.1:8080/x", true},
      {"mailto:someone@example.org", true},
      {"tel:+15551234567", true},
      {"https://", false},
      {"http:///path", false},
      {"https://user@example.org/", false},
      {"https://user:secret@example.org/", false},
      {"https://:secret@example.org/", false},
      {"https://example.org/\n", false},
      {std::string("https://example.org/\0x", 21), false},
      {"https://example.org/\x7f", false},
      {"mailto:a@example.org\r\nBcc: b@example.org", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"quillory://app/index.html", false},
      {"ftp://example.org/", false},
      {"about:blank", false},
      {"", false},
      {"https://example.org/" + std::string(2048 - 20, 'a'), true},
      {"https://example.org/" + std::string(2048 - 19, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_external_url(c.url), c.want) << c.url.substr(0, 60);
}

TEST(NavPolicy, OnlyTheAppPageLoadsInTheViewAndNothingOpensANewView) {
  struct Case {
    std::string_view uri;
    Kind kind;
    Action want;
  };
  const Case cases[] = {
      {"quillory://app/index.html", Kind::Load, Action::Allow},
      {"quillory://app/", Kind::LinkClick, Action::Allow},
      {"quillory://app/index.html", Kind::NewWindow, Action::Drop},
      {"quillory://app.evil/index.html", Kind::Load, Action::Drop},
      {"quillory://other/index.html", Kind::Load, Action::Drop},
      {"quillory://app", Kind::Load, Action::Drop},
      // A script that sets location.href leaves the page where it is; only a user's click opens the browser.
      {"https://example.org", Kind::Load, Action::Drop},
      {"https://example.org", Kind::LinkClick, Action::OpenExternal},
      {"https://example.org", Kind::NewWindow, Action::OpenExternal},
      {"mailto:a@example.org", Kind::NewWindow, Action::OpenExternal},
      {"tel:+1555", Kind::LinkClick, Action::OpenExternal},
      {"file:///etc/passwd", Kind::LinkClick, Action::Drop},
      {"file:///etc/passwd", Kind::NewWindow, Action::Drop},
      {"javascript:alert(1)", Kind::NewWindow, Action::Drop},
      {"about:blank", Kind::Load, Action::Drop},
      {"about:blank", Kind::NewWindow, Action::Drop},
      {"https://user:pw@example.org", Kind::NewWindow, Action::Drop},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide(c.uri, c.kind), c.want) << c.uri << " " << static_cast<int>(c.kind);
}

}  // namespace
}  // namespace quillory::nav_policy
