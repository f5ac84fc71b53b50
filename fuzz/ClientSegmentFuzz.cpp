// The reader's checks of a clock segment (libhorvane-client's
// horvane_client_convert, what every read does once the fields are copied
// out): any bytes, of any length, as a segment another process wrote.
//
// Input: one byte of switches (bit 0: the magic, version and size made
// right, so that the fields behind them are reached; bit 1: the reader's
// generation the segment's own; bit 2: no grace), the local clock now and
// the reading (8 bytes each, signed, from the writer's update and the
// anchor), then the segment's bytes.
//
// Whatever the bytes: no crash, a failed read leaves the result alone, a
// synchronized read has an interval and comes from a live writer's
// synchronized segment of the reader's generation, and its midpoint is the
// library's binary128 product (Ptp/ScaledProduct.h's reference) wherever the
// rate is the state machine's exact ratio.
#include "FuzzInput.h"

#include <Ptp/ScaledProduct.h>
#include <horvane/client.h>
#include <horvane/clock_segment.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    HorvaneFuzz::FuzzInput in(data, size);
    unsigned const switches = in.u8();
    auto const nowDelta = static_cast<std::int64_t>(in.u64());
    auto const readingDelta = static_cast<std::int64_t>(in.u64());
    std::size_t const used = size < 17 ? size : 17;
    std::size_t bytes = size - used;
    horvane_clock_segment s{};
    if (bytes > 0)
        std::memcpy(&s, data + used, bytes < sizeof s ? bytes : sizeof s);
    if ((switches & 1u) != 0) {
        s.magic = HORVANE_SEGMENT_MAGIC;
        s.version = HORVANE_SEGMENT_VERSION;
        s.size = HORVANE_SEGMENT_SIZE;
        bytes = sizeof s;
    }
    std::uint64_t const own = (switches & 2u) != 0 ? s.generation : s.generation ^ 1u;
    std::int64_t const grace = (switches & 4u) != 0 ? 0 : 1'000'000'000;
    std::uint64_t const now = s.update_local_ns + static_cast<std::uint64_t>(nowDelta);
    std::uint64_t const reading = s.anchor_local_ns + static_cast<std::uint64_t>(readingDelta);

    horvane_reading r;
    std::memset(&r, 0xA5, sizeof r);
    horvane_reading const untouched = r;
    int const e = horvane_client_convert(&s, bytes, own, grace, now, reading, &r);
    if (e != 0) {
        check(e < 0);
        check(std::memcmp(&r, &untouched, sizeof r) == 0);
        return 0;
    }
    check(r.status == HORVANE_CLIENT_UNKNOWN || r.status == HORVANE_CLIENT_FREE_RUNNING ||
          r.status == HORVANE_CLIENT_SYNCHRONIZED);
    check((r.reason == HORVANE_CLIENT_OK) == (r.status == HORVANE_CLIENT_SYNCHRONIZED));
    check(r.has_ptp == 0 || r.has_ptp == 1);
    check(!r.has_utc || r.has_ptp);
    check(r.status != HORVANE_CLIENT_UNKNOWN || !r.has_ptp);
    if (r.has_ptp)
        check(r.ptp.earliest_ns <= r.ptp.latest_ns);
    if (r.has_utc) {
        check(r.utc.earliest_ns <= r.utc.latest_ns);
        check(r.utc.latest_ns - r.utc.earliest_ns >= r.ptp.latest_ns - r.ptp.earliest_ns);
    }
    if (r.status == HORVANE_CLIENT_SYNCHRONIZED) {
        check(r.has_ptp == 1);
        check(s.status == HORVANE_SEGMENT_SYNCHRONIZED && (s.flags & HORVANE_SEGMENT_HAS_ANCHOR) != 0);
        // own 0 is "any generation" (a writer never writes 0).
        check((s.flags & HORVANE_SEGMENT_WRITER_STOPPED) == 0 && (own == 0 || s.generation == own));
        check(r.age_ns >= -grace && (r.age_ns <= 0 || static_cast<std::uint64_t>(r.age_ns) <=
                                                          s.update_interval_ns + static_cast<std::uint64_t>(grace)));
        check(reading >= s.valid_from_local_ns && reading <= s.valid_until_local_ns);
        // The midpoint against the library's own product, where the rate is
        // a skew the state machine can hold exactly (num / 2^41, num < 2^53).
        if (s.rate_shift == 41 && s.rate_numerator < (std::uint64_t{1} << 53)) {
            double const skew = static_cast<double>(s.rate_numerator) / 2199023255552.0;
            std::int64_t const p = Horvane::scaledProductFloat128(skew, readingDelta);
            std::uint64_t const mid = r.ptp.earliest_ns + (r.ptp.latest_ns - r.ptp.earliest_ns) / 2;
            check(mid == s.anchor_ptp_ns + static_cast<std::uint64_t>(p));
        }
    }
    return 0;
}
