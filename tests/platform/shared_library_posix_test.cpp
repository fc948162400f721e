/*
 * Checks that opening a shared library and binding a function from it either yields a callable
 * pointer or an error that names what was missing.
 */
#include "platform/shared_library_posix.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace pm::platform::posix {
namespace {

// What a missing library or function says: the HTTP transport and the
// digest hand these texts on as they are.
TEST(SharedLibraryTest, SaysWhatIsMissing) {
  const auto missing = SharedLibrary::Open("libpm-missing.so.7");
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // rest of the message is the system's wording, of which only the beginning is compared below.
  EXPECT_EQ(
      missing.error().Message().rfind("cannot load libpm-missing.so.7: ", 0),
      0U)
      << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("libpm-missing.so.7: cannot open"),
            std::string::npos)
      << missing.error().Message();

  const auto libc = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().Message();
  // Starts as null so that the last check shows a failed Bind leaves no pointer behind.
  std::size_t (*fn)(const char*) = nullptr;
  const util::Status absent = libc->Bind("pm_no_such_function", fn);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "libc.so.6 has no pm_no_such_function");
  EXPECT_EQ(fn, nullptr);
}

TEST(SharedLibraryTest, BindsAFunctionThatWorks) {
  const auto libc = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().Message();
  std::size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(libc->Bind("strlen", length));
  EXPECT_EQ(length("pm-client"), 9U);
}

}  // namespace
}  // namespace pm::platform::posix
