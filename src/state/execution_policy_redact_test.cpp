/*
 * Checks the shortened forms of ids and paths against tables of inputs, including the placeholders
 * given when nothing can be shown.
 */
#include "state/execution_policy_redact.h"

#include <gtest/gtest.h>

namespace quillory::execution_policy {
namespace {

// Length is counted in characters after trimming: eight "é" take 16 bytes yet still give "(id)",
// while nine are cut to eight. Exactly eight is hidden, since showing it would reveal the whole
// id.
TEST(RedactIdShared, ShortensLongIdsAndHidesShortOnes) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : {
           Case{"12345678", "(id)"},
           Case{" 123456789 ", "12345678…"},
           Case{"   ", "(id)"},
           Case{"", "(id)"},
           Case{"\u00a0abcdefghij\u3000", "abcdefgh…"},
           Case{"ééééééééé", "éééééééé…"},
           Case{"éééééééé", "(id)"},
       })
    EXPECT_EQ(redact_id_shared(in), want) << in;
}

TEST(RedactPathShared, KeepsOnlyTheFinalName) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : {
           Case{"/", "(path)"},
           Case{"", "(path)"},
           Case{"/home/u/..", "(path)"},
           Case{".", "(path)"},
           Case{"/home/u/notes.md", "…/notes.md"},
           Case{"relative/dir/", "…/dir"},
           Case{"/a/b/.", "…/b"},
           Case{"/a/\xff\xfe", "(path)"},
       })
    EXPECT_EQ(redact_path_shared(std::filesystem::path(std::string(in))), want) << in;
}

}  // namespace
}  // namespace quillory::execution_policy
