// The platform's assertion failure, kept in every build type: a broken
// invariant prints the expression, source, line and function and aborts,
// whether or not NDEBUG is defined.
#pragma once

extern "C" {
// glibc's own; <assert.h> declares it only while NDEBUG is not defined.
[[noreturn]] void __assert_fail(char const* assertion, char const* file, unsigned int line,
                                char const* function) noexcept;
}

#define KEL_ASSERT_AT(expr, file, line, function)                                                                      \
    ((expr) ? static_cast<void>(0) : __assert_fail(#expr, (file), (line), (function)))
