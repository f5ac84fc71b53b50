// The framework's exceptions: a full queue raises its own type.
#include <Kel/Exception.h>

#include <gtest/gtest.h>

#include <exception>

namespace {

TEST(ExceptionTest, QueueFullIsTyped)
{
    EXPECT_THROW(Kel::throwLinkQueueFull(), Kel::LinkQueueFullException);
    EXPECT_THROW(Kel::throwLinkQueueFull(), std::exception);
}

} // namespace
