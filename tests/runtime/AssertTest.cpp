// The one assertion macro: on in every build type (this file is built with
// NDEBUG in the release presets), and the message is the C library's
// assertion message, "<program>: <file>:<line>: <function>: Assertion
// `<expression>' failed.", with the caller's file, line and function.
#include <Kel/Assert.h>

#include <gtest/gtest.h>

namespace {

TEST(AssertDeathTest, FailureReportsTheGivenPlaceAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int const two = 2;
    EXPECT_DEATH(KEL_ASSERT_AT(two == 3, "/src/Some/Place", 46, "void Some::place()"),
                 "RuntimeTest: /src/Some/Place:46: void Some::place\\(\\): Assertion `two == 3' failed\\.\n");
    // No function name: the C library still writes its separator.
    EXPECT_DEATH(KEL_ASSERT_AT(two != 2, "/usr/include/Some", 270, ""),
                 "RuntimeTest: /usr/include/Some:270: : Assertion `two != 2' failed\\.\n");
}

TEST(AssertDeathTest, HoldingConditionDoesNothing)
{
    int evaluated = 0;
    KEL_ASSERT_AT(++evaluated == 1, "/f", 1, "fn");
    EXPECT_EQ(evaluated, 1) << "the expression is evaluated once";
}

} // namespace
