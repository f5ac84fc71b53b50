// <assert.h> declares the C library's assertion failure only while NDEBUG
// is not defined; this file needs it in every build type.
#undef NDEBUG
#include <Kel/Assert.h>

#include <cassert>

namespace Kel {

void assertionFailed(char const* expression, char const* file, unsigned line, char const* function) noexcept
{
    __assert_fail(expression, file, line, function);
}

} // namespace Kel
