/*
 * Gives the full-queue exception its fixed message and throws it.
 */
#include <Kel/Exception.h>

namespace Kel {

LinkQueueFullException::LinkQueueFullException() : std::length_error("Kel::LinkQueue: no free index for a new entry") {}

void throwLinkQueueFull() { throw LinkQueueFullException(); }

} // namespace Kel
