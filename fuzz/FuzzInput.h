// Reads a fuzz input as a stream of small decisions. Past the end every
// read gives 0, so any byte string, the empty one included, decodes to a
// valid sequence of operations; a target stops when empty() is true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace HorvaneFuzz {

class FuzzInput {
public:
    FuzzInput(std::uint8_t const* data, std::size_t size) noexcept : data_(data), size_(size) {}

    bool empty() const noexcept { return at_ >= size_; }

    std::uint8_t u8() noexcept { return at_ < size_ ? data_[at_++] : 0; }
    bool flag() noexcept { return (u8() & 1) != 0; }
    // Multi-byte numbers are little-endian, so that a corpus file is easy to
    // write by hand. (Each byte is read in its own statement: the operands
    // of one expression are evaluated in no fixed order.)
    std::uint16_t u16() noexcept
    {
        unsigned const low = u8();
        return static_cast<std::uint16_t>(low | (unsigned{u8()} << 8));
    }
    std::uint32_t u32() noexcept
    {
        std::uint32_t const low = u16();
        return low | (std::uint32_t{u16()} << 16);
    }
    std::uint64_t u64() noexcept
    {
        std::uint64_t const low = u32();
        return low | (std::uint64_t{u32()} << 32);
    }
    // A number below n (n >= 1), from one byte.
    unsigned below(unsigned n) noexcept { return u8() % n; }
    // Any double, NaNs and infinities included, from its eight bytes.
    double bitsOfDouble() noexcept
    {
        std::uint64_t const bits = u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

private:
    std::uint8_t const* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace HorvaneFuzz
