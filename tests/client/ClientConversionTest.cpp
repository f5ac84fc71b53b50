// The reader's conversion and checks of a segment's fields, on segments the
// writer's own function (segmentOf) made from poll records: the interval's
// midpoint against libHorvane's ptpTime from the same current data set
// (the library's binary128 product, which the client does not share), the
// bound's growth against figures worked by hand, and every status a
// segment can give.
#include "host/Host.h"
#include "host/Library.h"
#include "publish/Segment.h"

#include <horvane/client.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

using namespace HorvaneTool;
using Kel::S64;
using Kel::U64;

constexpr U64 kT0 = 1'798'000'000'000'000'000ull; // 2026-12-all the way: a PTP time of this decade (ns)
// Rates are fixed point with 41 fraction bits, so this value is rate 1. 100 ppm is 1e-4 * 2^41 =
// 219902325.56, rounded to 219'902'326 in the tests; 500 ppm is 1099511627.78, rounded to
// 1'099'511'628.
constexpr U64 kTwo41 = U64{1} << 41;

Library const& library()
{
    // The function-local static loads the library on the first call and keeps that one object for
    // the rest of the run; later calls return the same reference.
    static Library const lib = Library::load(HORVANE_LIBRARY_PATH);
    return lib;
}

// A current poll: Sync at `ingress`, converted at `local`.
Ptp4l::PollRecord currentPoll(U64 ingress, U64 local, S64 dsOffset, U64 skewNumerator, S64 bound, double rateSigma)
{
    Ptp4l::PollRecord r;
    r.mode = Ptp4l::Mode::currentDs;
    r.answered = true;
    r.session = 1;
    r.ingressNs = ingress;
    r.localNs = local;
    r.dsOffsetNs = dsOffset;
    r.skewNumerator = skewNumerator;
    // The unsigned subtraction wraps for a slow master, and the cast to S64 turns it back into a
    // negative number: 2^41 - 1'099'511'628 gives -1'099'511'628 / 2^41, about -5e-4. Without the
    // cast the rate would come out near 2^23.
    r.rateOffset = static_cast<double>(static_cast<S64>(skewNumerator - kTwo41)) / static_cast<double>(kTwo41);
    r.boundNs = bound;
    r.rateSigma = rateSigma;
    // The status table's row at ingress + 4'000'000'001 lies 1 ns past this limit, so the two
    // figures must change together.
    r.syncBoundNs = 4'000'000'000;
    r.replies.timeProperties.currentUtcOffset = NetU16::fromHost(37);
    r.replies.timeProperties.currentUtcOffsetValid = true;
    r.replies.timeProperties.ptpTimescale = true;
    return r;
}

horvane_clock_segment segmentFor(Publish::SegmentFields const& f, U64 generation = 7)
{
    // Zeroed first, so a field that neither the header lines nor writeFields sets reads as 0. The
    // generation defaults to 7 here and in convert, so a segment matches its reader unless a test
    // changes one of them.
    horvane_clock_segment s{};
    s.magic = HORVANE_SEGMENT_MAGIC;
    s.version = HORVANE_SEGMENT_VERSION;
    s.size = HORVANE_SEGMENT_SIZE;
    s.generation = generation;
    Publish::writeFields(s, f);
    return s;
}

horvane_reading convert(horvane_clock_segment const& s, U64 now, U64 t, int* error = nullptr, U64 own = 7)
{
    horvane_reading r{};
    // -1 marks a reading that has not been filled in: if the call returned without writing a
    // result, the callers' status checks would fail on it.
    r.status = -1;
    // `now` is the moment the writer's age is judged at and `t` is the reading to convert. Keeping
    // them apart lets a test convert a distant reading without the segment counting as stale. The
    // grace is fixed at 1 s, which sets the edges in the status table.
    int const e = horvane_client_convert(&s, sizeof s, own, 1'000'000'000, now, t, &r);
    if (error)
        *error = e;
    else
        EXPECT_EQ(e, 0);
    return r;
}

TEST(ClientConversion, MidpointIsTheLibrarysPtpTimeToTheBit)
{
    // Two rows sit where arithmetic goes wrong first. (2^41 + 3) * -3 / 2^41 is a little below -3,
    // which truncation makes -3 and flooring would make -4. 2^53 + 1 has no exact double, so a
    // product taken through a double would lose the last nanosecond.
    struct Row {
        char const* name;
        U64 skewNumerator;
        S64 dsOffset;
        S64 elapsed; // reading minus the Sync's ingress
    } const rows[] = {
        {"rate 1, reading after the Sync", kTwo41, 1234, 250'000'000},
        {"fast master, 1 s", kTwo41 + 219'902'326, -5'000, 1'000'000'000},                    // +100 ppm
        {"slow master, reading before the Sync", kTwo41 - 1'099'511'628, 77, -3'000'000'000}, // -500 ppm
        {"odd numerator, truncation toward zero, negative", kTwo41 + 3, 0, -3},
        {"above 2^53 ns from the anchor", kTwo41 + 1, 0, (S64{1} << 53) + 1},
        {"far below the anchor", kTwo41 - 12345, 999, -(S64{1} << 55) - 7},
    };
    Host host(library());
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        U64 const ingress = kT0;
        // A negative elapsed wraps in the cast and the sum wraps back, so -3 gives ingress - 3.
        // The largest step down, 2^55 + 7, is still far smaller than kT0, so the result stays a
        // positive time.
        U64 const t = ingress + static_cast<U64>(row.elapsed);
        // A new state for each row, because segmentOf can carry a model over from an earlier poll
        // through it, as the bound test shows.
        Publish::PublishState state;
        Ptp4l::PollRecord const rec = currentPoll(ingress, ingress, row.dsOffset, row.skewNumerator, 0, 0);
        horvane_clock_segment const s = segmentFor(Publish::segmentOf(rec, state, 0, 250'000'000));
        // The data set as `horvane ptp4l` writes it from the same record.
        CurrentDsValues ds;
        ds.realLastSyncLocalTime = ingress;
        ds.lastSyncLocalTime = ingress;
        ds.offsetFromHardware = row.dsOffset;
        // The division is exact: the numerators are below 2^53 and the divisor is a power of two.
        // The library therefore gets the same rate as the client, and a difference in the result
        // comes from the conversion.
        ds.skew = static_cast<double>(row.skewNumerator) / static_cast<double>(kTwo41);
        host.currentDsIs(true, ds);
        U64 const want = host.ptpTime(t);
        // Judged at the poll, as if read then; the reading far off the
        // anchor is out of the session's validity, so read it with `at`
        // through a segment whose validity covers it.
        horvane_clock_segment wide = s;
        wide.valid_from_local_ns = 0;
        wide.valid_until_local_ns = ~U64{0};
        // Both ends can equal `want` only if the bound stays 0 at any distance. A growth of just 1
        // per 2^41 ns would add 4097 ns on each side at 2^53 + 1 ns.
        wide.bound_growth = 0;
        horvane_reading const r = convert(wide, ingress, t);
        ASSERT_EQ(r.status, HORVANE_CLIENT_SYNCHRONIZED);
        ASSERT_TRUE(r.has_ptp);
        EXPECT_EQ(r.ptp.earliest_ns, want);
        EXPECT_EQ(r.ptp.latest_ns, want);
    }
}

TEST(ClientConversion, BoundGrowsByTheRateUncertaintyThenByTheWholeBand)
{
    // rate uncertainty 1 ppm: growth = ceil(1e-6 * 2^41) + 1 = 2199025 per
    // 2^41 ns, so 1 s later the bound is larger by ceil(2199025e9 / 2^41) =
    // 1001 ns. Held over: (500 ppm + 100 ppm) * 2^41 = 1319413953.33, ceil
    // + 1 = 1319413955, and 1 s adds ceil(1319413955e9 / 2^41) = 600001 ns.
    U64 const ingress = kT0;
    U64 const poll = ingress + 100'000'000;
    Publish::PublishState state;
    Ptp4l::PollRecord rec = currentPoll(ingress, poll, 0, kTwo41 + 219'902'326, 5'000, 1e-6);
    // Replaces the quotient of the rounded numerator with 100 ppm itself, the figure the holdover
    // sum above starts from.
    rec.rateOffset = 100e-6;
    Publish::SegmentFields const f = Publish::segmentOf(rec, state, 0, 250'000'000);
    EXPECT_EQ(f.boundGrowth, 2'199'025u);
    EXPECT_EQ(f.holdoverGrowth, 1'319'413'955u);
    horvane_clock_segment s = segmentFor(f);
    // Read at the poll, the bound has not grown yet: growth counts from the poll's local time, not
    // from the Sync 100 ms earlier. Counted from the Sync it would already be ceil(100.00008) =
    // 101 ns larger on each side.
    horvane_reading const at = convert(s, poll, poll);
    EXPECT_EQ(at.ptp.latest_ns - at.ptp.earliest_ns, 2u * 5'000);
    horvane_reading const later = convert(s, poll, poll + 1'000'000'000);
    EXPECT_EQ(later.status, HORVANE_CLIENT_SYNCHRONIZED);
    EXPECT_EQ(later.ptp.latest_ns - later.ptp.earliest_ns, 2u * (5'000 + 1'001));
    // A poll the rules do not vouch for: the model is held, not vouched for,
    // and grows with the band.
    Ptp4l::PollRecord local = rec;
    local.mode = Ptp4l::Mode::local;
    // With no bound of its own, this poll can only extend the model that `state` kept from the
    // first record; the same state object must therefore be passed to both segmentOf calls.
    local.boundNs.reset();
    local.localNs = poll + 250'000'000;
    s = segmentFor(Publish::segmentOf(local, state, 0, 250'000'000));
    // The read is 1 s after the first poll but 750 ms after this one. The expected 600001 ns shows
    // that the held model grows from the poll that was vouched for; counted from the local poll it
    // would be 450001 ns.
    horvane_reading const held = convert(s, local.localNs, poll + 1'000'000'000);
    EXPECT_EQ(held.status, HORVANE_CLIENT_FREE_RUNNING);
    EXPECT_EQ(held.reason, HORVANE_CLIENT_WRITER_LOCAL);
    ASSERT_TRUE(held.has_ptp);
    EXPECT_EQ(held.ptp.latest_ns - held.ptp.earliest_ns, 2u * (5'000 + 600'001));
}

TEST(ClientConversion, UtcIsPtpLessTheOffsetWhereValid)
{
    U64 const ingress = kT0;
    Publish::PublishState state;
    Ptp4l::PollRecord rec = currentPoll(ingress, ingress, 0, kTwo41, 1'000, 0);
    horvane_reading r = convert(segmentFor(Publish::segmentOf(rec, state, 0, 250'000'000)), ingress, ingress + 7);
    ASSERT_TRUE(r.has_utc);
    EXPECT_EQ(r.utc_offset_s, 37);
    EXPECT_EQ(r.utc.earliest_ns, r.ptp.earliest_ns - 37'000'000'000ull);
    EXPECT_EQ(r.utc.latest_ns, r.ptp.latest_ns - 37'000'000'000ull);
    EXPECT_EQ(r.leap, 0);
    // Each pass clears one of the two flags and sets the other, so UTC must need both, while the
    // PTP interval needs neither.
    for (bool const timescale : {false, true}) {
        rec.replies.timeProperties.ptpTimescale = timescale;
        rec.replies.timeProperties.currentUtcOffsetValid = !timescale;
        r = convert(segmentFor(Publish::segmentOf(rec, state, 0, 250'000'000)), ingress, ingress);
        EXPECT_TRUE(r.has_ptp);
        EXPECT_FALSE(r.has_utc) << "timescale " << timescale;
    }
    // currentUtcOffset is an Integer16 on the wire: 0xFFFF is -1 s, 0x8000
    // -32768 s, never 65535 or 32768 s. TAI - UTC below 0 is no UTC.
    rec.replies.timeProperties.ptpTimescale = true;
    rec.replies.timeProperties.currentUtcOffsetValid = true;
    for (std::uint16_t const wire : {std::uint16_t{0xFFFF}, std::uint16_t{0x8000}}) {
        rec.replies.timeProperties.currentUtcOffset = NetU16::fromHost(wire);
        r = convert(segmentFor(Publish::segmentOf(rec, state, 0, 250'000'000)), ingress, ingress);
        // The cast reads the same 16 bits as signed, so the offset is reported as -1 or -32768
        // even though no UTC interval is given with it.
        EXPECT_EQ(r.utc_offset_s, static_cast<std::int16_t>(wire));
        EXPECT_TRUE(r.has_ptp);
        EXPECT_FALSE(r.has_utc) << r.utc_offset_s;
    }
    rec.replies.timeProperties.currentUtcOffset = NetU16::fromHost(37);
    // A 61st second pending: an interval within 1 s of the UTC day's end
    // takes the second on the earlier side too; one earlier in the day does not.
    rec.replies.timeProperties.ptpTimescale = true;
    rec.replies.timeProperties.currentUtcOffsetValid = true;
    rec.replies.timeProperties.leap61 = true;
    U64 const day = 86'400'000'000'000ull;
    // kT0 is 20'810 whole days plus 16'000 s, so the next midnight is 20'811 * 86'400 =
    // 1'798'070'400 s UTC. PTP runs 37 s ahead, which puts it at 1'798'070'437 s on the PTP scale.
    U64 const midnightPtp = (kT0 / day + 1) * day + 37'000'000'000ull; // PTP time of the next UTC midnight
    for (U64 const before : {500'000'000ull, 3'600'000'000'000ull}) {
        U64 const at = midnightPtp - before;
        // The Sync and the poll move to the reading itself, so that the reading is in the session
        // and the bound has had no time to grow.
        rec.ingressNs = at;
        rec.localNs = at;
        r = convert(segmentFor(Publish::segmentOf(rec, state, 0, 250'000'000)), at, at);
        ASSERT_TRUE(r.has_utc);
        EXPECT_EQ(r.leap, 1);
        // Half a second before midnight the earliest end moves back by the extra second and the
        // latest end stays, so the interval covers both sides of the leap. One hour before,
        // neither end moves, though `leap` is 1 in both cases.
        U64 const extra = before < 1'000'000'000 ? 1'000'000'000 : 0;
        EXPECT_EQ(r.utc.earliest_ns, r.ptp.earliest_ns - 37'000'000'000ull - extra) << before;
        EXPECT_EQ(r.utc.latest_ns, r.ptp.latest_ns - 37'000'000'000ull);
    }
}

TEST(ClientConversion, EveryWayOfNotVouchingGivesItsStatus)
{
    U64 const ingress = kT0;
    U64 const poll = ingress + 50'000'000;
    Publish::PublishState state;
    Ptp4l::PollRecord const rec = currentPoll(ingress, poll, 0, kTwo41, 1'000, 1e-7);
    Publish::SegmentFields const f = Publish::segmentOf(rec, state, 0, 250'000'000);
    horvane_clock_segment const good = segmentFor(f);
    // `now` drives the staleness and step rows and `t` the session and freshness rows, so each row
    // can move one without the other.
    struct Row {
        char const* name;
        horvane_clock_segment segment;
        U64 now;
        U64 t;
        int status;
        int reason;
        bool hasPtp;
    };
    // Changes a copy, so one row's damage never reaches `good` or another row.
    auto with = [&](auto change) {
        horvane_clock_segment s = good;
        change(s);
        return s;
    };
    // The edges are tight. The 250 ms interval plus the 1 s grace makes 1'250'000'000 ns the last
    // fresh age, and one more is stale. Free-running covers different cases: past the Sync's
    // freshness the model still gives an interval, but before the session or without an anchor
    // there is none.
    Row const rows[] = {
        {"fresh", good, poll + 1'000'000, poll + 1'000'000, HORVANE_CLIENT_SYNCHRONIZED, HORVANE_CLIENT_OK, true},
        {"stale: interval plus grace passed", good, poll + 1'250'000'001, poll + 1'250'000'001, HORVANE_CLIENT_UNKNOWN,
         HORVANE_CLIENT_WRITER_STALE, false},
        {"within interval plus grace", good, poll + 1'250'000'000, poll + 1'250'000'000, HORVANE_CLIENT_SYNCHRONIZED,
         HORVANE_CLIENT_OK, true},
        {"clock stepped back", good, poll - 1'000'000'001, poll - 1'000'000'001, HORVANE_CLIENT_UNKNOWN,
         HORVANE_CLIENT_CLOCK_STEPPED, false},
        {"writer stopped", with([](auto& s) { s.flags |= HORVANE_SEGMENT_WRITER_STOPPED; }), poll, poll,
         HORVANE_CLIENT_UNKNOWN, HORVANE_CLIENT_WRITER_STOPPED, false},
        {"another generation", with([](auto& s) { s.generation = 8; }), poll, poll, HORVANE_CLIENT_UNKNOWN,
         HORVANE_CLIENT_GENERATION_CHANGED, false},
        {"reading past the Sync's freshness", good, poll, ingress + 4'000'000'001, HORVANE_CLIENT_FREE_RUNNING,
         HORVANE_CLIENT_SYNC_TOO_OLD, true},
        {"reading before the session", good, poll, ingress - 1, HORVANE_CLIENT_FREE_RUNNING,
         HORVANE_CLIENT_OUTSIDE_SESSION, false},
        {"writer has no data", with([](auto& s) { s.status = HORVANE_SEGMENT_UNKNOWN; }), poll, poll,
         HORVANE_CLIENT_UNKNOWN, HORVANE_CLIENT_WRITER_NO_DATA, false},
        {"a status no writer writes", with([](auto& s) { s.status = 99; }), poll, poll, HORVANE_CLIENT_UNKNOWN,
         HORVANE_CLIENT_WRITER_NO_DATA, false},
        {"synchronized without a model", with([](auto& s) { s.flags &= ~HORVANE_SEGMENT_HAS_ANCHOR; }), poll, poll,
         HORVANE_CLIENT_FREE_RUNNING, HORVANE_CLIENT_WRITER_LOCAL, false},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        horvane_reading const r = convert(row.segment, row.now, row.t);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.reason, row.reason);
        EXPECT_EQ(r.has_ptp != 0, row.hasPtp);
        // Keeps the table honest as well: a row that expected a lesser status with reason OK would
        // fail here.
        if (r.status != HORVANE_CLIENT_SYNCHRONIZED) {
            EXPECT_NE(r.reason, HORVANE_CLIENT_OK);
        }
    }
}

TEST(ClientConversion, SegmentsThatAreNotOursAreErrors)
{
    Publish::PublishState state;
    horvane_clock_segment const good =
        segmentFor(Publish::segmentOf(currentPoll(kT0, kT0, 0, kTwo41, 1'000, 0), state, 0, 250'000'000));
    struct Row {
        char const* name;
        horvane_clock_segment segment;
        U64 bytes;
        int error;
    };
    auto with = [&](auto change) {
        horvane_clock_segment s = good;
        change(s);
        return s;
    };
    // Both short rows hold an intact start of a segment, so the byte count alone must refuse them.
    // With 10 bytes the length has to be checked before the header fields are read.
    Row const rows[] = {
        {"another magic", with([](auto& s) { s.magic ^= 1; }), sizeof good, HORVANE_CLIENT_E_NOT_SEGMENT},
        {"another version", with([](auto& s) { s.version = 2; }), sizeof good, HORVANE_CLIENT_E_VERSION},
        {"another size", with([](auto& s) { s.size = 512; }), sizeof good, HORVANE_CLIENT_E_SIZE},
        {"truncated", good, 100, HORVANE_CLIENT_E_SIZE},
        {"shorter than the header", good, 10, HORVANE_CLIENT_E_SIZE},
        {"a shift no writer writes", with([](auto& s) { s.rate_shift = 64; }), sizeof good,
         HORVANE_CLIENT_E_NOT_SEGMENT},
        {"a reading too far for 64 bits", with([](auto& s) {
             // 2^62 ns times nearly 2^64 is about 2^126 before the shift. The validity is opened
             // fully because a reading outside it would end as a status, not as a range error.
             s.rate_numerator = ~U64{0};
             s.valid_from_local_ns = 0;
             s.valid_until_local_ns = ~U64{0};
         }),
         sizeof good, HORVANE_CLIENT_E_RANGE},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        horvane_reading r{};
        r.status = -1;
        // Called directly, since convert passes the full size and expects success. kT0 is below
        // 2^62, so the subtraction wraps, but as a signed 64-bit difference the reading is still
        // 2^62 ns before the anchor.
        int const e = horvane_client_convert(&row.segment, row.bytes, 7, 1'000'000'000, kT0, kT0 - (U64{1} << 62), &r);
        EXPECT_EQ(e, row.error);
        EXPECT_EQ(r.status, -1) << "a failed read leaves the result alone";
    }
}

} // namespace
