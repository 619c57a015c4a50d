/*
 * Checks that load and symbol hand a failure back as an error text, while require ends the process
 * with that text.
 */
#include "base/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace quillory::shared_library {
namespace {

using ::testing::HasSubstr;

TEST(SharedLibrary, AMissingLibraryIsOneLineNamingThePackage) {
  Library missing("libquillory-absent.so.7", "quillory-absent7");
  auto loaded = missing.load();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error(), HasSubstr("cannot load libquillory-absent.so.7"));
  EXPECT_THAT(loaded.error(), HasSubstr("install the quillory-absent7 package"));
  EXPECT_EQ(loaded.error().find('\n'), std::string::npos);
  // Later calls give the same answer without trying again.
  EXPECT_EQ(missing.load().error(), loaded.error());
  // A lookup in a library that failed to load reports the load error, not a missing function.
  EXPECT_EQ(missing.symbol("anything").error(), loaded.error());
}

TEST(SharedLibrary, FindsFunctionsAndNamesAMissingOne) {
  Library libm("libm.so.6", "libc6");
  ASSERT_TRUE(libm.load());
  auto cosine = libm.symbol("cos");
  ASSERT_TRUE(cosine);
  // The cast must spell out the exact signature of cos; cos(0) is exactly 1, so the doubles need
  // no tolerance.
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(*cosine)(0.0), 1.0);
  auto missing = libm.symbol("quillory_no_such_function");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("libm.so.6 has no function quillory_no_such_function"));
}

TEST(SharedLibraryDeathTest, AForwarderWithoutItsLibraryStopsWithTheReason) {
  Library missing("libquillory-absent.so.7", "quillory-absent7");
  // The call runs in a child process whose stderr must match the pattern, so the test program
  // itself survives.
  EXPECT_DEATH((void)missing.require("f"),
               "fatal: cannot load libquillory-absent.so.7 .*quillory-absent7 package");
}

}  // namespace
}  // namespace quillory::shared_library
