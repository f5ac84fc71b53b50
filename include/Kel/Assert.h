// The platform's assertion failure, kept in every build type: a broken
// invariant prints the expression, source, line and function and aborts,
// whether or not NDEBUG is defined. The message is the C library's own:
// Kel::assertionFailed hands the four texts to it unchanged.
#pragma once

#include <Kel/Types.h>

namespace Kel {

// Prints "<program>: <file>:<line>: <function>: Assertion `<expression>'
// failed." through the C library and aborts the process.
[[noreturn]] KEL_EXPORT void assertionFailed(char const* expression, char const* file, unsigned line,
                                             char const* function) noexcept;

} // namespace Kel

// Checks `expr`; on failure reports its text with the given source, line and
// function, which the caller fixes (they need not be this file's).
#define KEL_ASSERT_AT(expr, file, line, function)                                                                      \
    ((expr) ? static_cast<void>(0) : ::Kel::assertionFailed(#expr, (file), (line), (function)))
