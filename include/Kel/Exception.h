// Exceptions the framework raises on behalf of its containers.
#pragma once

#include <Kel/Types.h>

#include <stdexcept>

namespace Kel {

// A keyed link queue refused an entry: its 32-bit index space is exhausted,
// or the entry would take an index the queue already uses.
class KEL_EXPORT LinkQueueFullException : public std::length_error {
public:
    LinkQueueFullException();
};

// Throws LinkQueueFullException; never returns.
[[noreturn]] KEL_EXPORT void throwLinkQueueFull();

} // namespace Kel
