#include "state/auth_base_url.h"

#include <gtest/gtest.h>

namespace quillory::auth {
namespace {

TEST(ValidateBaseUrl, AcceptsHttpsAnywhereAndHttpOnlyOnLoopback) {
  for (std::string_view ok :
       {"https://c.example/x?y#z", "https://c.example:8443", "HTTPS://C.EXAMPLE", "http://127.0.0.1:8080",
        "http://[::1]:9", "http://localhost", "http://LOCALHOST/x"})
    EXPECT_EQ(validate_base_url(ok, false), std::nullopt) << ok;
}

TEST(ValidateBaseUrl, RefusalsSayWhyAndQuoteTheText) {
  struct Case {
    std::string_view url;
    bool insecure;
    std::string_view want;
  };
  for (auto [url, insecure, want] : {
           Case{"http://127.0.0.2", false,
                "refusing non-HTTPS base URL \"http://127.0.0.2\" (pass --insecure for local http dogfood, "
                "or use "
                "loopback only)"},
           Case{"http://10.0.0.5:80/", false,
                "refusing non-HTTPS base URL \"http://10.0.0.5:80/\" (pass --insecure for local http "
                "dogfood, or use "
                "loopback only)"},
           Case{"https://user:pw@c.example", false, "base URL must not embed credentials"},
           Case{"http://user@127.0.0.1", true, "base URL must not embed credentials"},
           Case{"ftp://c.example/x", false, "unsupported URL scheme \"ftp\""},
           Case{"ftp://c.example/x", true, "unsupported URL scheme \"ftp\""},
           Case{"c.example", false, "invalid base URL \"c.example\""},
           Case{"", false, "invalid base URL \"\""},
           Case{"https://bad host/\"", false, "invalid base URL \"https://bad host/\\\"\""},
           // Schemes without "//" are schemes all the same.
           Case{"mailto:someone@example.com", false, "unsupported URL scheme \"mailto\""},
           Case{"javascript:alert(1)", true, "unsupported URL scheme \"javascript\""},
           Case{"Data:text/plain,hi", false, "unsupported URL scheme \"data\""},
           Case{"mailto:some one@example.com", false, "invalid base URL \"mailto:some one@example.com\""},
           Case{"mailto:a\\b", false, "invalid base URL \"mailto:a\\\\b\""},
           Case{"https:c.example", false, "invalid base URL \"https:c.example\""},
           Case{"1x:y", false, "invalid base URL \"1x:y\""},
       }) {
    EXPECT_EQ(validate_base_url(url, insecure).value_or("(accepted)"), want) << url;
  }
}

TEST(ValidateBaseUrl, InsecureModeAllowsAnyHttpHost) {
  EXPECT_EQ(validate_base_url("http://127.0.0.2", true), std::nullopt);
  EXPECT_EQ(validate_base_url("http://dogfood.internal:8080/api", true), std::nullopt);
}

}  // namespace
}  // namespace quillory::auth
