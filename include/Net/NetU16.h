// A 16-bit value kept as it travels on the wire: most significant byte
// first. PTP data sets keep currentUtcOffset this way.
#pragma once

#include <cstdint>

class NetU16 {
public:
    constexpr NetU16() = default;
    // From the two bytes in network order (b0 is the high byte).
    static constexpr NetU16 fromBytes(std::uint8_t b0, std::uint8_t b1)
    {
        NetU16 v;
        v.bytes_[0] = b0;
        v.bytes_[1] = b1;
        return v;
    }
    // From a host-order number.
    static constexpr NetU16 fromHost(std::uint16_t host)
    {
        return fromBytes(static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host & 0xff));
    }
    // The host-order number.
    constexpr std::uint16_t value() const { return static_cast<std::uint16_t>((bytes_[0] << 8) | bytes_[1]); }
    constexpr std::uint8_t const* bytes() const { return bytes_; }
    constexpr bool operator==(NetU16 const&) const = default;

private:
    std::uint8_t bytes_[2] = {0, 0};
};

static_assert(sizeof(NetU16) == 2);
