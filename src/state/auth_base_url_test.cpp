#include "state/auth_base_url.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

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
                "refusing non-HTTPS base URL \"http://127.0.0.2\" (use https://, or http:// on 127.0.0.1, "
                "localhost or ::1, such as an ssh -L forward)"},
           Case{"http://10.0.0.5:80/", false,
                "refusing non-HTTPS base URL \"http://10.0.0.5:80/\" (use https://, or http:// on "
                "127.0.0.1, localhost or ::1, such as an ssh -L forward)"},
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

// Ordinary addresses are accepted without the URL parser's library; near misses of those shapes must
// still get the parser's verdict.
TEST(ValidateBaseUrl, PlainAddressesAndTheirNearMisses) {
  struct Case {
    std::string_view url;
    std::string_view want;
  };
  for (auto [url, want] : {
           Case{"https://app.quillory.com", "(accepted)"},
           Case{"https://app.quillory.com/", "(accepted)"},
           Case{"https://1.example:65535/api/v-1/a_b.c~d", "(accepted)"},
           Case{"https://127.0.0.1:8443", "(accepted)"},
           Case{"http://127.0.0.1:17321/", "(accepted)"},
           Case{"http://Localhost/x", "(accepted)"},
           Case{"https://c.example./x", "(accepted)"},
           Case{"https://192.168.1.1", "(accepted)"},
           Case{"https://c.example:99999", "invalid base URL \"https://c.example:99999\""},
           Case{"https://c.example/a b", "invalid base URL \"https://c.example/a b\""},
           Case{"https://u@c.example", "base URL must not embed credentials"},
           Case{"http://127.0.0.1.example",
                "refusing non-HTTPS base URL \"http://127.0.0.1.example\" (use https://, or http:// on "
                "127.0.0.1, localhost or ::1, such as an ssh -L forward)"},
           Case{"http://localhost.example:80",
                "refusing non-HTTPS base URL \"http://localhost.example:80\" (use https://, or http:// on "
                "127.0.0.1, localhost or ::1, such as an ssh -L forward)"},
       }) {
    EXPECT_EQ(validate_base_url(url, false).value_or("(accepted)"), want) << url;
  }
}

TEST(ValidateBaseUrl, PlainAddressesDoNotLoadTheHttpLibrary) {
  // In a child, so that no other test of this process has loaded it first.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (std::string_view url :
         {"https://app.quillory.com", "http://127.0.0.1:17321/", "https://c.example:8443/api"})
      if (validate_base_url(url, false)) ::_exit(2);
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    ::_exit(text.find("libcurl") == std::string::npos ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: refused, 3: libcurl loaded";
}

TEST(ValidateBaseUrl, InsecureModeAllowsAnyHttpHost) {
  EXPECT_EQ(validate_base_url("http://127.0.0.2", true), std::nullopt);
  EXPECT_EQ(validate_base_url("http://dogfood.internal:8080/api", true), std::nullopt);
}

}  // namespace
}  // namespace quillory::auth
