// The rules of `horvane ptp4l` on tables of series: for each case a world
// with a known truth (the master's time as a function of the local clock),
// what ptp4l reports in it (faults and transitions included), and the
// invariant checked on every poll: a poll the rules call current converts,
// by the records' own definition (ptp = ingress - offset + age x skew,
// worked out here in long double), to the master's time within the bound
// the rules derived. Each row adds the right answer for its case, derived
// beside it.
#include "ptp4l/Ptp4lText.h"
#include "ptp4l/Rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace HorvaneTool::Ptp4l;

constexpr std::int64_t kS = 1'000'000'000;
constexpr std::uint64_t kT0 = 1'800'000'000ull * 1'000'000'000ull;

TimeProperties properties(int offset, bool valid, bool traceable, bool ptpTimescale)
{
    TimeProperties tp;
    tp.currentUtcOffset = NetU16::fromHost(static_cast<std::uint16_t>(offset));
    tp.currentUtcOffsetValid = valid;
    tp.timeTraceable = traceable;
    tp.ptpTimescale = ptpTimescale;
    return tp;
}

// A reproducible uniform noise in [-a, a] ns for Sync j.
double noise(int j, double a)
{
    std::uint32_t x = static_cast<std::uint32_t>(j) * 2654435761u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return (static_cast<double>(x) / 4294967295.0 * 2 - 1) * a;
}

// One world: Syncs once a second at kT0 + j s on the local clock, polls four
// times a second 10 ms after each quarter. By default ptp4l on
// CLOCK_REALTIME follows a master on the PTP timescale whose offset (local
// minus master, PTP time) is 500 ns - 20 ppm x t, and reports it with its
// 37 s correction and +-2 us of time-stamping noise.
struct World {
    int syncs = 40;
    // The true offset (local minus master, PTP time) at local time x.
    std::function<double(std::uint64_t x)> truth = [](std::uint64_t x) {
        return 500 - 20e-6 * static_cast<double>(x - kT0);
    };
    // master_offset as ptp4l reports Sync j (at local time x).
    std::function<std::int64_t(int j, std::uint64_t x, World const&)> reported =
        [](int j, std::uint64_t x, World const& w) { return 37 * kS + std::llround(w.truth(x) + noise(j, 2000)); };
    // Changes of poll k (Sync j) to what ptp4l reports.
    std::function<void(int k, int j, PollReplies&)> change = [](int, int, PollReplies&) {};
    // The time between Syncs (the polls four times as often).
    std::uint64_t syncNs = kS;
    // The ingress time of Sync j (none: kT0 + j syncNs).
    std::function<std::uint64_t(int j)> ingress;
    // Whether poll k is answered.
    std::function<bool(int k)> answered = [](int) { return true; };
    // Whether the invariant's truth holds at poll k (false where ptp4l
    // reports a world that cannot be: then no poll may be current).
    std::function<bool(int k)> truthKnown = [](int) { return true; };
    // The whole world moved by this on the local clock (polls and Syncs;
    // the functions above see the unmoved times): another time of day.
    std::int64_t shiftNs = 0;
};

// A clock 100 ppm off the master: 400 us in the 4 s of a frozen grandmaster.
double offset100ppm(std::uint64_t x) { return 500 - 100e-6 * static_cast<double>(x - kT0); }

struct Outcome {
    std::vector<PollRecord> records;
    std::vector<std::uint64_t> locals;
    RulesOptions options;
    Rules* rules = nullptr;
    std::uint64_t sessions = 0;
};

Outcome run(World const& w, RulesOptions options = {})
{
    Outcome out;
    out.options = options;
    Rules rules(options);
    for (int k = 0; k < w.syncs * 4; ++k) {
        int const j = k / 4;
        std::uint64_t const unmoved = kT0 + static_cast<std::uint64_t>(k) * (w.syncNs / 4) + 10'000'000u;
        std::uint64_t const local = unmoved + static_cast<std::uint64_t>(w.shiftNs);
        PollInput in;
        in.localNs = local;
        in.bracketNs = 40;
        if (w.answered(k)) {
            PollReplies r;
            std::uint64_t const x = w.ingress ? w.ingress(j) : kT0 + static_cast<std::uint64_t>(j) * w.syncNs;
            r.timeStatus.ingressTime = static_cast<std::int64_t>(x) + w.shiftNs;
            r.timeStatus.masterOffset = w.reported(j, x, w);
            r.timeStatus.gmPresent = true;
            r.timeStatus.gmIdentity = {1, 2, 3, 0xff, 0xfe, 4, 5, 6};
            r.timeProperties = properties(37, true, false, true);
            r.port.portState = kPortStateSlave;
            r.port.portIdentity.portNumber = 1;
            r.current.meanPathDelay = 1800 + j % 3;
            r.current.stepsRemoved = 1;
            w.change(k, j, r);
            in.replies = r;
        } else {
            in.error = "no reply";
        }
        out.records.push_back(rules.pollIs(in));
        out.locals.push_back(local);
    }
    out.sessions = rules.sessions();
    return out;
}

// The world `make` makes, run with the offset `filter`.
Outcome runMade(World& w, std::function<void(World&)> const& make, OffsetFilter filter)
{
    make(w);
    RulesOptions options;
    options.offset = filter;
    return run(w, options);
}

// The PTP time a record converts its local time to, by the records'
// definition, and its distance from the truth.
long double errorOf(PollRecord const& r, World const& w)
{
    long double const skew = static_cast<long double>(r.skewNumerator) / 2199023255552.0L;
    long double const age = static_cast<long double>(r.localNs - r.ingressNs);
    long double const ptp = static_cast<long double>(r.ingressNs) - static_cast<long double>(r.dsOffsetNs) + age * skew;
    std::uint64_t const unmoved = r.localNs - static_cast<std::uint64_t>(w.shiftNs);
    long double const truth = static_cast<long double>(r.localNs) - static_cast<long double>(w.truth(unmoved));
    return ptp - truth;
}

// Every current poll within its bound of the truth, and none where there is
// no truth; returns the number of current polls.
int checkInvariant(Outcome const& o, World const& w)
{
    int current = 0;
    for (std::size_t k = 0; k < o.records.size(); ++k) {
        PollRecord const& r = o.records[k];
        SCOPED_TRACE("poll " + std::to_string(k) + " " + modeName(r.mode) + " " + r.reason);
        if (r.mode != Mode::currentDs)
            continue;
        ++current;
        EXPECT_TRUE(w.truthKnown(static_cast<int>(k))) << "current where ptp4l reports a world that cannot be";
        if (!r.boundNs) {
            ADD_FAILURE() << "a current poll without a bound";
            continue;
        }
        EXPECT_LE(*r.boundNs, 1'000'000) << "a bound of over 1 ms is no bound";
        if (w.truthKnown(static_cast<int>(k))) {
            EXPECT_LE(std::fabs(static_cast<double>(errorOf(r, w))), static_cast<double>(*r.boundNs))
                << "rate " << r.rateOffset * 1e6 << " ppm, correction " << r.correctionNs;
        }
        EXPECT_LE(std::fabs(r.rateOffset), 500e-6);
    }
    return current;
}

struct Case {
    char const* name;
    std::function<void(World&)> make;
    std::function<void(Outcome const&)> expect;
};

TEST(Ptp4lRules, EveryCurrentPollIsWithinItsBoundOfTheTruth)
{
    Case const cases[] = {
        {"clean: -20 ppm, +-2 us", [](World&) {},
         [](Outcome const& o) {
             // sigma of the slope: 1.155 us sqrt(12 / 17) / 16 s = 0.06 ppm.
             EXPECT_NEAR(o.records.back().rateOffset * 1e6, 20.0, 0.3);
             EXPECT_EQ(o.records.back().rateSource, RateSource::trend);
             EXPECT_EQ(o.sessions, 1u);
             // Current from the second Sync on (poll 4): every later poll.
             for (std::size_t k = 4; k < o.records.size(); ++k)
                 EXPECT_EQ(o.records[k].mode, Mode::currentDs) << k << " " << o.records[k].reason;
             EXPECT_EQ(o.records.back().correctionNs, 37 * kS);
         }},
        {"the first Syncs' stamps fall on a line by chance: 0, 5, 10, 15 us off a constant offset",
         [](World& w) {
             // A session's first few points show no scatter: the line through
             // them says 5 ppm with no uncertainty, the truth is 0 ppm, and
             // the fourth Sync is 15 us off, beyond the 10 us the stamps are
             // taken to be off by at most. The bound must cover that: with
             // the scatter taken as 10/3 us, the fit of four points puts
             // 9.9 (t, 2 degrees of freedom) x 3.3 us x 0.84 = 28 us on the
             // offset alone.
             w.truth = [](std::uint64_t) { return 500.0; };
             w.reported = [](int j, std::uint64_t x, World const& v) {
                 return 37 * kS + std::llround(v.truth(x) + (j < 4 ? 5'000.0 * j : noise(j, 2000)));
             };
         },
         [](Outcome const& o) { EXPECT_EQ(o.records.back().mode, Mode::currentDs); }},
        {"a restarted ptp4l's first path delay 60 us too large for its first 6 Syncs",
         [](World& w) {
             // master_offset is the stamps less the delay estimate: every
             // offset of those Syncs is 60 us low, with no more scatter than
             // the others. A session that has seen one delay alone cannot
             // know it is off; the delay's own size bounds a cold
             // measurement's excess.
             w.reported = [](int j, std::uint64_t x, World const& v) {
                 return 37 * kS + std::llround(v.truth(x) + noise(j, 2000)) - (j < 6 ? 60'000 : 0);
             };
             w.change = [](int, int j, PollReplies& r) {
                 if (j < 6)
                     r.current.meanPathDelay = 61'800;
             };
         },
         [](Outcome const& o) { EXPECT_EQ(o.records.back().mode, Mode::currentDs); }},
        {"a constant offset: the rate is exactly 0",
         [](World& w) {
             w.truth = [](std::uint64_t) { return 500.0; };
             w.reported = [](int, std::uint64_t, World const&) { return 37 * kS + 500; };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.records.back().rateOffset, 0.0);
             EXPECT_EQ(o.records.back().skewNumerator, std::uint64_t{1} << 41);
             EXPECT_EQ(o.records.back().rateSource, RateSource::trend);
         }},
        {"two Syncs only: no rate of its own, the band in the bound", [](World& w) { w.syncs = 2; },
         [](Outcome const& o) {
             EXPECT_EQ(o.records.back().rateSource, RateSource::none);
             // bound >= 500 ppm x age (760 ms) = 380 us.
             ASSERT_TRUE(o.records.back().boundNs);
             EXPECT_GE(*o.records.back().boundNs, 380'000);
         }},
        {"one 1 ms outlier seen on four polls",
         [](World& w) {
             w.reported = [](int j, std::uint64_t x, World const& v) {
                 return 37 * kS + std::llround(v.truth(x) + noise(j, 2000)) + (j == 20 ? 1'000'000 : 0);
             };
         },
         [](Outcome const& o) {
             for (int k = 80; k < 84; ++k)
                 EXPECT_NE(o.records[static_cast<std::size_t>(k)].mode, Mode::currentDs);
             EXPECT_EQ(o.sessions, 1u) << "an outlier is not a step";
             EXPECT_NEAR(o.records.back().rateOffset * 1e6, 20.0, 0.3);
         }},
        {"a step of the local clock by 1 ms at Sync 20",
         [](World& w) {
             w.truth = [](std::uint64_t x) {
                 return 500 - 20e-6 * static_cast<double>(x - kT0) + (x >= kT0 + 20 * kS ? 1e6 : 0);
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.sessions, 2u);
             // Confirmed by the two Syncs after the first: at Sync 22.
             EXPECT_TRUE(o.records[88].sessionStarted);
             EXPECT_EQ(o.records[88].sessionCause, "master_offset stepped");
             EXPECT_NEAR(o.records.back().rateOffset * 1e6, 20.0, 0.6);
         }},
        {"stepped from 1.5 s to 500 ns after 3 Syncs",
         [](World& w) { w.truth = [](std::uint64_t x) { return x < kT0 + 3 * kS ? 1.5e9 : 500.0; }; },
         [](Outcome const& o) {
             EXPECT_EQ(o.sessions, 2u);
             EXPECT_NEAR(o.records.back().rateOffset * 1e6, 0.0, 0.3);
         }},
        {"master_offset growing 1.5 ns per ns: never a rate, never current after the first Sync",
         [](World& w) {
             w.reported = [](int, std::uint64_t x, World const&) {
                 return 37 * kS + static_cast<std::int64_t>(1.5 * static_cast<double>(x - kT0));
             };
             w.truthKnown = [](int) { return false; };
         },
         [](Outcome const& o) {
             for (PollRecord const& r : o.records)
                 EXPECT_LE(std::fabs(r.rateOffset), 500e-6);
         }},
        {"master_offset growing 0.5 ns per ns",
         [](World& w) {
             w.reported = [](int, std::uint64_t x, World const&) {
                 return 37 * kS + static_cast<std::int64_t>(0.5 * static_cast<double>(x - kT0));
             };
             w.truthKnown = [](int) { return false; };
         },
         [](Outcome const&) {}},
        {"ingress_time goes back 100 s at Sync 20",
         [](World& w) {
             w.ingress = [](int j) {
                 return kT0 + static_cast<std::uint64_t>(j) * kS - (j >= 20 ? 100 * static_cast<std::uint64_t>(kS) : 0);
             };
             // From then on the ingress is 100 s old: no poll may be current.
             w.truthKnown = [](int k) { return k < 80; };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.sessions, 2u);
             EXPECT_NE(o.records.back().mode, Mode::currentDs);
         }},
        {"the slave ptp4l restarts at Sync 20: no answer, then offsets not computed",
         [](World& w) {
             w.answered = [](int k) { return k < 80 || k >= 86; };
             w.change = [](int, int j, PollReplies& r) {
                 if (j >= 21 && j < 24) {
                     r.timeStatus.masterOffset = 0;
                     r.current.meanPathDelay = 0;
                 }
                 if (j == 21)
                     r.port.portState = 4; // LISTENING
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.sessions, 2u);
             EXPECT_EQ(o.records[80].mode, Mode::noData);
             EXPECT_EQ(o.records.back().mode, Mode::currentDs);
             EXPECT_NEAR(o.records.back().rateOffset * 1e6, 20.0, 0.6);
         }},
        {"the grandmaster restarts: LISTENING, then SLAVE with the old offset and delay",
         [](World& w) {
             // Sync 19 is the last before; 20-22 LISTENING; 23-25 repeat
             // Sync 19's master_offset and path delay with fresh ingress.
             w.change = [w0 = World()](int, int j, PollReplies& r) {
                 if (j >= 20 && j < 23)
                     r.port.portState = 4;
                 if (j >= 20 && j < 26) {
                     std::uint64_t const x = kT0 + 19 * static_cast<std::uint64_t>(kS);
                     r.timeStatus.masterOffset = w0.reported(19, x, w0);
                     r.current.meanPathDelay = 1800 + 19 % 3;
                 }
             };
             w.truthKnown = [](int k) { return k < 92 || k >= 104; };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.sessions, 2u);
             EXPECT_NE(o.records[92].reason.find("from before the session"), std::string::npos) << o.records[92].reason;
             EXPECT_EQ(o.records.back().mode, Mode::currentDs);
         }},
        {"a second grandmaster at Sync 20 after a path delay measured since Sync 19: ptp4l keeps both",
         [](World& w) {
             // ptp4l measures the delay between Syncs: the last poll of Sync
             // 19 shows a new one. Over the re-selection it keeps that delay
             // and Sync 19's master_offset until it has measured again
             // (Syncs 20-22 with fresh ingress times): values from before
             // the session, whose PTP time no one can vouch for.
             w.change = [w0 = World()](int k, int j, PollReplies& r) {
                 if (k == 79 || (j >= 20 && j < 23))
                     r.current.meanPathDelay = 2500;
                 if (j >= 20)
                     r.timeStatus.gmIdentity[7] = 9;
                 if (j >= 20 && j < 23) {
                     std::uint64_t const x = kT0 + 19 * static_cast<std::uint64_t>(kS);
                     r.timeStatus.masterOffset = w0.reported(19, x, w0);
                 }
             };
             w.truthKnown = [](int k) { return k < 80 || k >= 92; };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.sessions, 2u);
             EXPECT_NE(o.records[84].reason.find("from before the session"), std::string::npos) << o.records[84].reason;
             EXPECT_EQ(o.records.back().mode, Mode::currentDs);
         }},
        {"the grandmaster frozen past the announce timeout: SLAVE again with Sync 19's master_offset and a new delay",
         [](World& w) {
             // ptp4l measures the delay between Syncs: a Delay_Resp after
             // the new session's first Syncs gives a new path delay while
             // master_offset stays Sync 19's until the next Sync it can
             // compute (Syncs 23-25 with fresh ingress times). A clock
             // 100 ppm off makes Sync 19's offset 400 us wrong by Sync 23.
             w.truth = offset100ppm;
             w.change = [w0 = [] {
                 World v;
                 v.truth = offset100ppm;
                 return v;
             }()](int, int j, PollReplies& r) {
                 if (j >= 20 && j < 23)
                     r.port.portState = 4;
                 if (j >= 20 && j < 26) {
                     std::uint64_t const x = kT0 + 19 * static_cast<std::uint64_t>(kS);
                     r.timeStatus.masterOffset = w0.reported(19, x, w0);
                 }
                 if (j >= 23 && j < 26)
                     r.current.meanPathDelay = 2600;
             };
             w.truthKnown = [](int k) { return k < 92 || k >= 104; };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.sessions, 2u);
             for (std::size_t k = 92; k < 104; ++k) {
                 EXPECT_FALSE(o.records[k].syncFed)
                     << "poll " << k << ": an offset ptp4l has not computed in the trend";
                 EXPECT_NE(o.records[k].reason.find("from before the session"), std::string::npos)
                     << "poll " << k << ": " << o.records[k].reason;
             }
             EXPECT_EQ(o.records.back().mode, Mode::currentDs);
         }},
        {"a grandmaster change at Sync 20 (another identity, another offset)",
         [](World& w) {
             w.truth = [](std::uint64_t x) {
                 return x < kT0 + 20 * kS ? 500 - 20e-6 * static_cast<double>(x - kT0)
                                          : 80'000 + 30e-6 * static_cast<double>(x - kT0);
             };
             w.change = [](int, int j, PollReplies& r) {
                 if (j >= 20)
                     r.timeStatus.gmIdentity[7] = 9;
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.sessions, 2u);
             EXPECT_NE(o.records[80].sessionCause.find("grandmaster"), std::string::npos);
             EXPECT_NEAR(o.records.back().rateOffset * 1e6, -30.0, 0.6);
         }},
        {"currentUtcOffset 38 announced at Sync 10, applied by ptp4l only at Sync 25",
         [](World& w) {
             w.change = [](int, int j, PollReplies& r) {
                 if (j >= 10)
                     r.timeProperties = properties(38, true, true, true);
             };
             w.reported = [](int j, std::uint64_t x, World const& v) {
                 return (j >= 25 ? 38 : 37) * kS + std::llround(v.truth(x) + noise(j, 2000));
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.records[60].correctionNs, 37 * kS) << "ptp4l still applies 37 s";
             EXPECT_EQ(o.records[100].correctionNs, 38 * kS);
             EXPECT_EQ(o.sessions, 1u) << "the correction's change is not a step";
         }},
        {"the PTP timescale cleared at Sync 10: ptp4l stops correcting at Sync 11",
         [](World& w) {
             w.change = [](int, int j, PollReplies& r) {
                 if (j >= 10)
                     r.timeProperties = properties(37, true, false, false);
             };
             w.reported = [](int j, std::uint64_t x, World const& v) {
                 return (j >= 11 ? 0 : 37) * kS + std::llround(v.truth(x) + noise(j, 2000));
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.records[40].correctionNs, 37 * kS);
             EXPECT_EQ(o.records[44].correctionNs, 0);
             EXPECT_EQ(o.sessions, 1u);
         }},
        {"leap61 at UTC midnight: ptp4l leaves the last second before it uncorrected, then corrects by 38 s",
         [](World& w) {
             // kT0 is 08:00 UTC; moved by 16 h less 20 s, Sync j is at
             // midnight - 20 s + j s: Sync 19 in the last second of the day
             // (util.c, is_utc_ambiguous: ptp4l does not correct it), Sync 20
             // at midnight, from which ptp4l adds the flag's +1 s to its 37
             // (util.c, leap_second_status). The local clock here does not
             // leap, so the truth runs on and master_offset steps instead.
             w.shiftNs = 16 * 3600 * kS - 20 * kS;
             w.change = [](int, int j, PollReplies& r) {
                 if (j >= 5 && j < 23)
                     r.timeProperties.leap61 = true;
                 if (j >= 23)
                     r.timeProperties = properties(38, true, false, true);
             };
             w.reported = [](int j, std::uint64_t x, World const& v) {
                 return (j < 19 ? 37 : j == 19 ? 0 : 38) * kS + std::llround(v.truth(x) + noise(j, 2000));
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.records[75].correctionNs, 37 * kS);
             // Sync 19: ptp4l applied none on the PTP timescale.
             for (std::size_t k = 76; k < 80; ++k) {
                 EXPECT_EQ(o.records[k].correctionNs, 0);
                 EXPECT_EQ(o.records[k].reason, "time properties changed since the Sync was corrected") << k;
                 EXPECT_TRUE(o.records[k].timePropertiesChanged);
             }
             EXPECT_EQ(o.records[80].correctionNs, 38 * kS) << "the correction changes at the Sync at midnight";
             EXPECT_EQ(o.records.back().correctionNs, 38 * kS);
             EXPECT_EQ(o.sessions, 1u);
         }},
        {"leap61 flagged and a whole-second step at 08:00 UTC: a step, not a change of correction",
         [](World& w) {
             // ptp4l changes its correction for a leap only at the flagged
             // midnight: the step is the clocks', the truth moves with it.
             w.truth = [](std::uint64_t x) {
                 return 500 - 20e-6 * static_cast<double>(x - kT0) + (x >= kT0 + 19 * kS ? 1e9 : 0);
             };
             w.change = [](int, int j, PollReplies& r) {
                 if (j >= 10)
                     r.timeProperties.leap61 = true;
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.records.back().correctionNs, 37 * kS);
             EXPECT_EQ(o.sessions, 2u);
         }},
        {"leap59 flagged and a step of +1 s at 08:00 UTC (the wrong sign, the wrong hour): a step",
         [](World& w) {
             w.truth = [](std::uint64_t x) {
                 return 500 - 20e-6 * static_cast<double>(x - kT0) + (x >= kT0 + 19 * kS ? 1e9 : 0);
             };
             w.change = [](int, int j, PollReplies& r) {
                 if (j >= 10)
                     r.timeProperties.leap59 = true;
             };
         },
         [](Outcome const& o) { EXPECT_EQ(o.records.back().correctionNs, 37 * kS); }},
        {"leap61 seen once 8 s before a step of +1 s at 08:00 UTC: a step",
         [](World& w) {
             w.truth = [](std::uint64_t x) {
                 return 500 - 20e-6 * static_cast<double>(x - kT0) + (x >= kT0 + 19 * kS ? 1e9 : 0);
             };
             w.change = [](int k, int, PollReplies& r) {
                 if (k == 44)
                     r.timeProperties.leap61 = true;
             };
         },
         [](Outcome const& o) { EXPECT_EQ(o.records.back().correctionNs, 37 * kS); }},
        {"the PTP timescale flipped every 0.75 s: the properties of a later poll are not those of the Sync",
         [](World& w) {
             // ptp4l corrects each Sync by the flag of the master's last
             // Announce: flips at 0.75 s; the polls, 10 ms after each
             // quarter, often see the next flag.
             auto const ptpAt = [](std::uint64_t x) { return ((x - kT0) / 750'000'000u) % 2 == 0; };
             w.reported = [ptpAt](int j, std::uint64_t x, World const& v) {
                 return (ptpAt(x) ? 37 : 0) * kS + std::llround(v.truth(x) + noise(j, 2000));
             };
             w.change = [ptpAt](int k, int, PollReplies& r) {
                 std::uint64_t const local = kT0 + static_cast<std::uint64_t>(k) * 250'000'000u + 10'000'000u;
                 r.timeProperties.ptpTimescale = ptpAt(local);
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.sessions, 1u) << "a switch of the timescale is no step";
             int changed = 0;
             for (PollRecord const& r : o.records)
                 changed += r.timePropertiesChanged ? 1 : 0;
             EXPECT_GT(changed, 0);
         }},
        {"ptp4l takes 38 at a state decision, then another grandmaster announces 37 untraceable: 38 stays",
         [](World& w) {
             // ptp4l's rule (clock_update_slave): the announced offset when
             // valid and traceable, or when larger than the one in use. It
             // takes 38 at Sync 12 (the tool sees the step of master_offset);
             // at the next state decision, Sync 20, the new grandmaster's 37
             // is neither: ptp4l keeps 38, and so must the tool's belief of
             // the offset in use.
             w.change = [](int, int j, PollReplies& r) {
                 r.timeProperties = properties(37, true, false, true);
                 if (j >= 10 && j < 20)
                     r.timeProperties = properties(38, true, true, true);
                 if (j >= 20)
                     r.timeStatus.gmIdentity[7] = 9;
             };
             w.reported = [](int j, std::uint64_t x, World const& v) {
                 return (j >= 12 ? 38 : 37) * kS + std::llround(v.truth(x) + noise(j, 2000));
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.records[60].correctionNs, 38 * kS);
             EXPECT_EQ(o.sessions, 2u);
             EXPECT_EQ(o.records.back().correctionNs, 38 * kS);
             EXPECT_EQ(o.records.back().mode, Mode::currentDs);
         }},
        {"off the PTP timescale from the first poll: ptp4l corrects nothing",
         [](World& w) {
             w.change = [](int, int, PollReplies& r) { r.timeProperties = properties(37, true, false, false); };
             w.reported = [](int j, std::uint64_t x, World const& v) {
                 return std::llround(v.truth(x) + noise(j, 2000));
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.records[4].correctionNs, 0);
             EXPECT_EQ(o.records.back().correctionNs, 0);
             EXPECT_EQ(o.records.back().mode, Mode::currentDs) << o.records.back().reason;
         }},
        {"another port identity at Sync 20 (the slave ptp4l restarted between two polls): a session of its own",
         [](World& w) {
             w.change = [](int, int j, PollReplies& r) {
                 if (j >= 20)
                     r.port.portIdentity.clockIdentity[7] = 9;
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.sessions, 2u);
             EXPECT_TRUE(o.records[80].sessionStarted);
             EXPECT_EQ(o.records[80].sessionCause, "another port identity");
         }},
        {"time properties that lie: random flags and offsets each poll, ptp4l's correction steady at 37 s",
         [](World& w) {
             // What ptp4l applied is in master_offset (37 s throughout); the
             // claims of the polls (the timescale, validity, an offset of
             // 37, 38, 32767 or -32768 s) change at random. Every current
             // poll must still be right, and those whose claims disagree
             // with the Sync's are not current.
             w.change = [](int k, int, PollReplies& r) {
                 int const pick = static_cast<int>((noise(k, 1) + 1) * 4) % 4;
                 int const offsets[] = {37, 38, 32767, -32768};
                 r.timeProperties = properties(offsets[pick], noise(k + 7, 1) > 0, false, noise(k + 3, 1) > -0.5);
             };
         },
         [](Outcome const& o) {
             int changed = 0;
             for (PollRecord const& r : o.records)
                 changed += r.timePropertiesChanged ? 1 : 0;
             EXPECT_GT(changed, 0);
         }},
        {"a step of exactly 1 s that nothing announced is a step, not a correction",
         [](World& w) {
             w.truth = [](std::uint64_t x) {
                 return 500 - 20e-6 * static_cast<double>(x - kT0) + (x >= kT0 + 20 * kS ? 1e9 : 0);
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.records.back().correctionNs, 37 * kS);
             EXPECT_EQ(o.sessions, 2u);
         }},
        {"logSyncInterval 127 (unknown): the bound of one Sync a second; a Sync frozen for 10 s",
         [](World& w) {
             w.change = [](int, int, PollReplies& r) { r.port.logSyncInterval = 127; };
             w.ingress = [](int j) { return kT0 + static_cast<std::uint64_t>(std::min(j, 20)) * kS; };
             w.reported = [](int j, std::uint64_t, World const& v) {
                 std::uint64_t const x = kT0 + static_cast<std::uint64_t>(std::min(j, 20)) * kS;
                 return 37 * kS + std::llround(v.truth(x) + noise(std::min(j, 20), 2000));
             };
         },
         [](Outcome const& o) {
             EXPECT_EQ(o.records[90].syncBoundNs, 4 * kS);
             for (std::size_t k = 100; k < o.records.size(); ++k)
                 EXPECT_NE(o.records[k].mode, Mode::currentDs) << k; // 5 s and more after the last Sync
         }},
    };
    for (OffsetFilter const filter : {OffsetFilter::trend, OffsetFilter::raw})
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", offset " + offsetFilterName(filter));
            World w;
            Outcome const o = runMade(w, c.make, filter);
            int const current = checkInvariant(o, w);
            if (w.truthKnown(0) && w.truthKnown(static_cast<int>(o.records.size()) - 1)) {
                EXPECT_GT(current, 0) << "the rules are never current";
            }
            c.expect(o);
        }
}

// The offset the current data set carries, trend against raw, on series of
// 200 Syncs once a second with +-2 us of uniform noise (sigma 2/sqrt(3) =
// 1.155 us). The line over the 16 s window holds 17 Syncs; its standard
// error at the newest is sigma sqrt(1/17 + 8^2/408) = 0.464 sigma, so the
// filtered offset's rms from the truth is about 0.46 of the raw one's.
TEST(Ptp4lRules, TheTrendFiltersTheOffsetAndFollowsSteps)
{
    struct FilterCase {
        char const* name;
        std::function<double(int j)> shift; // added to the true offset from Sync j on (a step)
        int outlierSync;                    // -1: none; else Sync j reported 9 us off (below the gate)
        // Current polls of Syncs [from, to) must be within this of the truth
        // (0: no check beyond the bound).
        int from, to;
        double maxErrorNs;
        // Whether the filtered offset's rms over the run is compared with
        // the raw one's (not across a step: its first Sync, 15 us off the
        // line and within its bound, would dominate both).
        bool rms;
    };
    FilterCase const cases[] = {
        {"clean", [](int) { return 0.0; }, -1, 20, 200, 0, true},
        {"a step of 1 ms at Sync 100: a new session, the raw offset at once", [](int j) { return j >= 100 ? 1e6 : 0; },
         -1, 100, 125, 2'100, false},
        {"a step of 15 us at Sync 100, below the gate: a new session from Sync 102, confirmed by the two after it",
         [](int j) { return j >= 100 ? 15'000.0 : 0; }, -1, 102, 125, 2'100, false},
        {"a 9 us outlier at Sync 100, below the gate: the line, not the outlier", [](int) { return 0.0; }, 100, 100,
         101, 1'500, true},
    };
    for (FilterCase const& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.syncs = 200;
        w.truth = [shift = c.shift](std::uint64_t x) {
            int const j = static_cast<int>((x - kT0) / static_cast<std::uint64_t>(kS));
            return 500 - 20e-6 * static_cast<double>(x - kT0) + shift(j);
        };
        w.reported = [outlier = c.outlierSync](int j, std::uint64_t x, World const& v) {
            return 37 * kS + std::llround(v.truth(x) + noise(j, 2000) + (j == outlier ? 9'000 : 0));
        };
        RulesOptions trendOptions;
        trendOptions.rateWindowS = 16;
        Outcome const trend = run(w, trendOptions);
        RulesOptions rawOptions = trendOptions;
        rawOptions.offset = OffsetFilter::raw;
        Outcome const raw = run(w, rawOptions);
        checkInvariant(trend, w);
        checkInvariant(raw, w);
        double trendSquares = 0, rawSquares = 0;
        int n = 0;
        for (std::size_t k = 0; k < trend.records.size(); ++k) {
            PollRecord const& t = trend.records[k];
            PollRecord const& r = raw.records[k];
            int const j = static_cast<int>(k / 4);
            if (t.mode != Mode::currentDs || r.mode != Mode::currentDs)
                continue;
            double const truth = w.truth(t.ingressNs);
            double const te = static_cast<double>(t.dsOffsetNs) - truth;
            double const re = static_cast<double>(r.dsOffsetNs) - truth;
            EXPECT_EQ(r.dsOffsetNs, r.offsetPtpNs) << "raw is master_offset less the correction";
            EXPECT_EQ(t.offsetPtpNs, r.offsetPtpNs) << "the raw offset is kept beside the filtered one";
            if (j >= c.from && j < c.to && c.maxErrorNs > 0) {
                EXPECT_LE(std::fabs(te), c.maxErrorNs) << "poll " << k << " " << offsetFilterName(t.dsOffsetSource);
            }
            if (j >= 20 && k % 4 == 0) { // each Sync once, the window full
                trendSquares += te * te;
                rawSquares += re * re;
                ++n;
            }
        }
        ASSERT_GT(n, 100);
        double const trendRms = std::sqrt(trendSquares / n), rawRms = std::sqrt(rawSquares / n);
        SCOPED_TRACE("rms trend " + std::to_string(trendRms) + " ns, raw " + std::to_string(rawRms) + " ns");
        if (c.rms) {
            EXPECT_NEAR(rawRms, 1155, 200);
            // 0.46 derived; the margin for 180 Syncs in about 11 windows.
            EXPECT_LE(trendRms, 0.62 * rawRms);
            EXPECT_EQ(trend.sessions, 1u);
        } else {
            EXPECT_EQ(trend.sessions, 2u) << "a step ends the session";
            EXPECT_EQ(raw.sessions, 2u);
        }
        EXPECT_EQ(trend.records.back().dsOffsetSource, OffsetFilter::trend);
    }
}

// Where the offset is no line the filtered offset lags it: its bound must
// still hold. A PTP hardware clock (no UTC correction, a 1 us floor, so that
// the lag is not hidden under the floor), +-200 ns of noise, 200 Syncs once
// a second, both windows.
TEST(Ptp4lRules, TheFilteredOffsetsBoundHoldsWhereTheOffsetIsNoLine)
{
    struct BendCase {
        char const* name;
        std::function<double(double t)> truth; // t: s since the first Sync
    };
    BendCase const cases[] = {
        {"a step of 700 ns at Sync 100 (below the smallest step)",
         [](double t) { return 300 + (t >= 100 ? 700.0 : 0.0); }},
        {"a servo pulling in from 20 us (time constant 10 s)", [](double t) { return 20'000 * std::exp(-t / 10); }},
        {"a wander of 3 us with a period of 40 s", [](double t) { return 3'000 * std::sin(t * 2 * M_PI / 40); }},
        {"a wander of 3 us with a period of 120 s", [](double t) { return 3'000 * std::sin(t * 2 * M_PI / 120); }},
    };
    for (BendCase const& c : cases)
        for (double const window : {16.0, 60.0}) {
            SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window));
            World w;
            w.syncs = 200;
            w.truth = [f = c.truth](std::uint64_t x) { return f(static_cast<double>(x - kT0) * 1e-9); };
            w.reported = [](int j, std::uint64_t x, World const& v) {
                return std::llround(v.truth(x) + noise(j, 200));
            };
            RulesOptions options;
            options.clockIsRealtime = false;
            options.rateWindowS = window;
            Outcome const o = run(w, options);
            EXPECT_GT(checkInvariant(o, w), 400);
        }
}

// What the line cannot see, against a truth built by hand. A wander inside
// the +-500 ppm band: the line over the window follows its mean, while the
// offset at the last Sync and the rate since it are the wander's. For the
// triangle below (+-400 ppm, reversing every second, 8 Syncs a second, polls
// 10 to 104 ms after a Sync): the truth runs 400 ppm off the line's slope
// (about 0), so over a Sync age of up to 135 ms the conversion drifts 54 us
// from it, on top of the offset at the Sync, up to 200 us from the line's
// mean; the line through the last Syncs' median residual lags one Sync
// interval of it, 400 ppm x 125 ms = 50 us. At one Sync a second the
// samples fall on the corners: +-200 us alternately, with the rate over
// each age 400 ppm either way. The sine (4 s, 400 ppm at its steepest:
// amplitude 400e-6 x 4 s / 2 pi = 254.6 us) bends the same way, smoothly.
// Consecutive outliers: master_offset 1 ms off for Syncs 20 and 21 (or 20
// to 22) at one Sync a second, the truth on the line throughout. Two that the
// third Sync contradicts are outliers (no new session); three that agree are
// a step, as far as the rules can tell, and the two after the fourth comes
// back are pending: no current poll rests on an offset 1 ms off.
TEST(Ptp4lRules, TheBoundCoversWhatTheLineCannotSee)
{
    auto const triangle = [](std::uint64_t x) {
        double const phase = std::fmod(static_cast<double>(x - kT0), 2e9); // ns into the 2 s period
        return 500 + 400e-6 * (phase < 1e9 ? phase : 2e9 - phase);
    };
    auto const sine = [](std::uint64_t x) {
        return 500 + 254'647.9 * std::sin(static_cast<double>(x - kT0) * 2 * M_PI / 4e9);
    };
    auto const at8Hz = [](World& w) {
        w.syncNs = kS / 8;
        w.syncs = 200;
        w.change = [](int, int, PollReplies& r) { r.port.logSyncInterval = -3; };
    };
    auto const outliers = [](int first, int last) {
        return [first, last](int j, std::uint64_t x, World const& v) {
            return 37 * kS + std::llround(v.truth(x) + noise(j, 2000)) + (j >= first && j <= last ? 1'000'000 : 0);
        };
    };
    struct Row {
        char const* name;
        std::function<void(World&)> make;
        // Polls that may not be current: those of the outliers, and for
        // three of them, taken as a step, everything until the session
        // after the fourth has a rate (the truth is not the step's).
        std::function<bool(int k)> notCurrent;
        std::uint64_t sessions; // 0: not checked
    };
    Row const rows[] = {
        {"a triangle of +-400 ppm, 8 Syncs a second",
         [&](World& w) {
             at8Hz(w);
             w.truth = triangle;
         },
         [](int) { return false; }, 0},
        {"a triangle of +-400 ppm, one Sync a second", [&](World& w) { w.truth = triangle; }, [](int) { return false; },
         0},
        {"a sine of 4 s, 400 ppm at its steepest, 8 Syncs a second",
         [&](World& w) {
             at8Hz(w);
             w.truth = sine;
         },
         [](int) { return false; }, 0},
        {"two consecutive 1 ms outliers", [&](World& w) { w.reported = outliers(20, 21); },
         [](int k) { return k / 4 == 20 || k / 4 == 21; }, 1},
        {"three consecutive 1 ms outliers", [&](World& w) { w.reported = outliers(20, 22); },
         [](int k) { return k / 4 >= 20 && k / 4 <= 22; }, 0},
    };
    for (Row const& row : rows)
        for (OffsetFilter const filter : {OffsetFilter::trend, OffsetFilter::raw}) {
            SCOPED_TRACE(std::string(row.name) + ", offset " + offsetFilterName(filter));
            World w;
            Outcome const o = runMade(w, row.make, filter);
            int const current = checkInvariant(o, w);
            EXPECT_GT(current, static_cast<int>(o.records.size()) / 4) << "current on a quarter of the polls at least";
            for (std::size_t k = 0; k < o.records.size(); ++k)
                if (row.notCurrent(static_cast<int>(k))) {
                    EXPECT_NE(o.records[k].mode, Mode::currentDs) << "poll " << k;
                }
            if (row.sessions) {
                EXPECT_EQ(o.sessions, row.sessions);
            }
        }
}

// A rate ptp4l reports (gPTP) outside the band is bad data; inside it is
// taken, and the skew written can neither wrap nor overflow.
TEST(Ptp4lRules, RateBandAndSkew)
{
    struct Row {
        std::int32_t scaled;
        Mode mode;
    } const rows[] = {
        {0, Mode::currentDs},
        {1 << 30, Mode::currentDs},                        // +488.28125 ppm
        {-(1 << 30), Mode::currentDs},                     // -488.28125 ppm
        {INT32_MAX, Mode::badData},                        // +976.6 ppm
        {INT32_MIN, Mode::badData},                        // -976.6 ppm
        {static_cast<std::int32_t>(1.1e9), Mode::badData}, // +500.2 ppm
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.scaled);
        World w;
        w.syncs = 4;
        w.truth = [](std::uint64_t) { return 0.0; };
        w.reported = [](int, std::uint64_t, World const&) { return 37 * kS; };
        w.change = [&row](int, int, PollReplies& r) { r.timeStatus.cumulativeScaledRateOffset = row.scaled; };
        Outcome const o = run(w);
        EXPECT_EQ(o.records.back().mode, row.mode) << o.records.back().reason;
        if (row.mode == Mode::currentDs && row.scaled != 0) {
            EXPECT_EQ(o.records.back().rateSource, RateSource::ptp4l);
            EXPECT_EQ(o.records.back().skewNumerator,
                      static_cast<std::uint64_t>((std::int64_t{1} << 41) + std::int64_t{row.scaled}));
        }
    }
    EXPECT_EQ(skewNumeratorOf(-1.0),
              (std::uint64_t{1} << 41) - static_cast<std::uint64_t>(std::llround(500e-6 * 2199023255552.0)))
        << "a rate below the band is clamped, never wrapped";
    EXPECT_EQ(skewNumeratorOf(0.0), std::uint64_t{1} << 41);
}

// The trend's own rate against the +-500 ppm band, both ways: master_offset
// (local minus master) growing g ns per s is a master slower by g ppm, a
// rate offset of -g ppm. No noise, Syncs once a second: the first step of
// 490 or 510 us is within the gate of no rate (20 us + 500 ppm x 1 s =
// 520 us), so every Sync enters and the line's slope is g exactly.
TEST(Ptp4lRules, TheTrendsRateBandBothWays)
{
    struct Row {
        double growthPpm;
        Mode mode;
    } const rows[] = {{510, Mode::badData}, {-510, Mode::badData}, {490, Mode::currentDs}, {-490, Mode::currentDs}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.growthPpm);
        World w;
        w.syncs = 8;
        w.truth = [g = row.growthPpm](std::uint64_t x) { return g * 1e-6 * static_cast<double>(x - kT0); };
        w.reported = [](int, std::uint64_t x, World const& v) { return 37 * kS + std::llround(v.truth(x)); };
        Outcome const o = run(w);
        checkInvariant(o, w);
        EXPECT_EQ(o.records.back().mode, row.mode) << o.records.back().reason;
        if (row.mode == Mode::badData) {
            EXPECT_NE(o.records.back().reason.find("outside the +-500 ppm"), std::string::npos);
        } else {
            EXPECT_NEAR(o.records.back().rateOffset * 1e6, -row.growthPpm, 1e-6);
        }
    }
}

// A Sync first seen when it is already older than the freshness bound never
// enters the trend: Syncs once a second (configured and measured alike),
// the bound a quarter of an interval (250 ms), and the poll 10 ms after each
// Sync lost, so that each Sync is first seen 260 ms old. None is fed, none
// current.
TEST(Ptp4lRules, ASyncFirstSeenTooOldNeverEntersTheTrend)
{
    World w;
    w.syncs = 12;
    w.answered = [](int k) { return k % 4 != 0; };
    RulesOptions options;
    options.maxSyncAgeIntervals = 0.25;
    Outcome const o = run(w, options);
    for (std::size_t k = 0; k < o.records.size(); ++k) {
        PollRecord const& r = o.records[k];
        if (!r.answered)
            continue;
        EXPECT_FALSE(r.syncFed) << "poll " << k;
        EXPECT_NE(r.mode, Mode::currentDs) << "poll " << k;
        if (k % 4 == 1) {
            EXPECT_EQ(r.reason, "last Sync 260.000 ms old, over the 250.000 ms bound") << "poll " << k;
        }
    }
}

// The freshness bound: ptp4l's logSyncInterval within -8..8; outside, or
// 127 (unknown), that of one Sync a second.
// A UTC offset is vouched for only where it agrees with what was observed:
// the offsets announced with the session's Syncs before it (the last two).
// ptp4l's correction cannot tell: linuxptp 3.1.1 keeps correcting by the
// offset of its last state decision while a grandmaster announces another
// (the row "applied from Sync 25"). A first change is not yet confirmed
// (the poll local, as at a step) until two Syncs have announced it; an
// offset that changes again within those two flips: UTC is not known, and
// PTP time, which does not rest on it, stays current. Each row: the Syncs
// whose UTC is not vouched for and those of them that are local, derived by
// hand from the announced offsets; every poll from Sync 2 on that is
// neither is current.
TEST(Ptp4lRules, AUtcOffsetThatDisagreesWithWhatWasObservedIsNotVouched)
{
    struct Row {
        char const* name;
        bool realtime;
        std::function<int(int j)> announced; // the offset announced with Sync j, s
        std::function<int(int j)> applied;   // ptp4l's correction of Sync j, s (0 on a PHC)
        std::function<bool(int j)> unvouched;
        std::function<bool(int j)> local; // of the unvouched: a change not yet confirmed
    };
    // 37, 36, 37, ...: Sync 1 changes once from 37 (unconfirmed); from
    // Sync 2 on the two before differ from each other: flipping.
    auto const flipping = [](int j) { return j >= 1; };
    auto const firstFlip = [](int j) { return j == 1; };
    // 38 from Sync 10: Syncs 10 and 11 have a 37 among the two before.
    auto const changeAt10 = [](int j) { return j == 10 || j == 11; };
    Row const rows[] = {
        {"CLOCK_REALTIME, 37 and 36 announced on alternate Syncs, ptp4l correcting 37", true,
         [](int j) { return j % 2 ? 36 : 37; }, [](int) { return 37; }, flipping, firstFlip},
        {"PHC, 37 and 36 announced on alternate Syncs", false, [](int j) { return j % 2 ? 36 : 37; },
         [](int) { return 0; }, flipping, firstFlip},
        {"CLOCK_REALTIME, 38 announced at Sync 10, applied from Sync 25", true, [](int j) { return j >= 10 ? 38 : 37; },
         [](int j) { return j >= 25 ? 38 : 37; }, changeAt10, changeAt10},
        {"CLOCK_REALTIME, 38 announced and applied from Sync 10", true, [](int j) { return j >= 10 ? 38 : 37; },
         [](int j) { return j >= 10 ? 38 : 37; }, changeAt10, changeAt10},
        {"PHC, 38 announced from Sync 10", false, [](int j) { return j >= 10 ? 38 : 37; }, [](int) { return 0; },
         changeAt10, changeAt10},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        w.change = [&row](int, int j, PollReplies& r) {
            r.timeProperties = properties(row.announced(j), true, true, true);
        };
        w.reported = [&row](int j, std::uint64_t x, World const& v) {
            return row.applied(j) * kS + std::llround(v.truth(x) + noise(j, 2000));
        };
        RulesOptions options;
        options.clockIsRealtime = row.realtime;
        Outcome const o = run(w, options);
        checkInvariant(o, w);
        int counted = 0;
        for (std::size_t k = 0; k < o.records.size(); ++k) {
            PollRecord const& r = o.records[k];
            int const j = static_cast<int>(k / 4);
            SCOPED_TRACE("poll " + std::to_string(k) + " " + modeName(r.mode) + " " + r.reason);
            EXPECT_EQ(!r.utcDisagreement.empty(), row.unvouched(j)) << r.utcDisagreement;
            counted += r.utcDisagreement.empty() ? 0 : 1;
            if (k >= 8) {
                EXPECT_EQ(r.mode, row.local(j) ? Mode::local : Mode::currentDs);
            }
        }
        int expected = 0;
        for (int j = 0; j < w.syncs; ++j)
            expected += row.unvouched(j) ? 4 : 0;
        EXPECT_EQ(counted, expected);
    }
}

// A session starts only with a Sync it can use. master_offset INT64_MAX is
// beyond any --max-offset: such a poll is bad data and starts nothing, so a
// run of them counts no session and no poll starts or ends one; where a
// session ran before them, the first ends it (that session's number, once),
// and the next usable Sync starts the second.
TEST(Ptp4lRules, BadDataStartsNoSession)
{
    struct Row {
        char const* name;
        std::function<bool(int j)> bad; // Sync j reported with master_offset INT64_MAX
        std::uint64_t sessions;
        std::vector<std::pair<int, std::uint64_t>> starts; // poll, session started there
        std::vector<std::pair<int, std::uint64_t>> ends;   // poll, session that ended there
    };
    Row const rows[] = {
        {"every Sync", [](int) { return true; }, 0, {}, {}},
        // Syncs 0-9 good (session 1 from poll 0), 10-19 bad (it ends at
        // poll 40), 20 on good again (session 2 from poll 80).
        {"Syncs 10 to 19", [](int j) { return j >= 10 && j < 20; }, 2, {{0, 1}, {80, 2}}, {{40, 1}}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        w.reported = [&row](int j, std::uint64_t x, World const& v) {
            return row.bad(j) ? std::numeric_limits<std::int64_t>::max()
                              : 37 * kS + std::llround(v.truth(x) + noise(j, 2000));
        };
        Outcome const o = run(w);
        checkInvariant(o, w);
        EXPECT_EQ(o.sessions, row.sessions);
        std::vector<std::pair<int, std::uint64_t>> starts, ends;
        for (std::size_t k = 0; k < o.records.size(); ++k) {
            PollRecord const& r = o.records[k];
            if (row.bad(static_cast<int>(k / 4))) {
                EXPECT_EQ(r.mode, Mode::badData) << k;
            }
            if (r.sessionStarted)
                starts.emplace_back(static_cast<int>(k), r.session);
            if (!r.sessionEndCause.empty())
                ends.emplace_back(static_cast<int>(k), r.session - (r.sessionStarted ? 1 : 0));
        }
        EXPECT_EQ(starts, row.starts);
        EXPECT_EQ(ends, row.ends);
    }
}

TEST(Ptp4lRules, SyncBound)
{
    struct Row {
        int log;
        std::int64_t bound;
    } const rows[] = {{0, 4 * kS}, {-4, kS / 4}, {-8, 4 * kS / 256}, {8, 4 * 256 * kS},
                      {9, 4 * kS}, {-9, 4 * kS}, {127, 4 * kS},      {-128, 4 * kS}};
    for (Row const& row : rows) {
        EXPECT_EQ(syncBoundNs(4, row.log), row.bound) << row.log;
    }
}

// linuxptp 3.1.1, clock_update_slave: the announced offset replaces the one
// in use when valid and traceable, or when larger.
TEST(Ptp4lRules, UtcOffsetAtAStateDecision)
{
    struct Row {
        int inUse, announced;
        bool valid, traceable;
        int expected;
    } const rows[] = {
        {37, 37, true, false, 37},  {37, 36, true, false, 37}, {37, 36, true, true, 36},
        {37, 38, false, false, 38}, {38, 37, false, true, 38}, {38, 0, false, false, 38},
    };
    for (Row const& r : rows) {
        EXPECT_EQ(ptp4lUtcOffsetAfterStateDecision(r.inUse, properties(r.announced, r.valid, r.traceable, true)),
                  r.expected);
    }
}

// Bad data and the ways out of the current data set, one fact changed each.
TEST(Ptp4lRules, PlausibilityAndStates)
{
    struct Row {
        char const* name;
        std::function<void(PollReplies&, PollInput&)> change;
        Mode mode;
        char const* says;
    } const rows[] = {
        {"ingress ahead of the local clock",
         [](PollReplies& r, PollInput& in) { r.timeStatus.ingressTime = static_cast<std::int64_t>(in.localNs + 1); },
         Mode::badData, "is ahead of the local clock"},
        {"master_offset INT64_MAX", [](PollReplies& r, PollInput&) { r.timeStatus.masterOffset = INT64_MAX; },
         Mode::badData, "beyond the --max-offset"},
        {"master_offset INT64_MIN", [](PollReplies& r, PollInput&) { r.timeStatus.masterOffset = INT64_MIN; },
         Mode::badData, "beyond the --max-offset"},
        // 2^61 ns (73 years) is inside the default --max-offset (2^62 ns) but
        // more than the local clock's 57 years since 1970: the PTP time
        // would be negative, and a conversion would wrap.
        {"master_offset past the local clock's time since 1970",
         [](PollReplies& r, PollInput&) { r.timeStatus.masterOffset = 37 * kS + (std::int64_t{1} << 61); },
         Mode::badData, "PTP time would be before 1970"},
        {"master_offset just inside it",
         [](PollReplies& r, PollInput& in) {
             // The local time at poll 12 less 1 s: PTP time of 1 s at the
             // poll, of 1 s less the Sync's age at the Sync, after 1970.
             r.timeStatus.masterOffset = 37 * kS + static_cast<std::int64_t>(r.timeStatus.ingressTime) - kS;
             (void)in;
         },
         Mode::local, "off the trend"},
        {"UNCALIBRATED", [](PollReplies& r, PollInput&) { r.port.portState = kPortStateUncalibrated; }, Mode::local,
         "port UNCALIBRATED"},
        {"no grandmaster", [](PollReplies& r, PollInput&) { r.timeStatus.gmPresent = false; }, Mode::local,
         "no grandmaster"},
        {"no Sync", [](PollReplies& r, PollInput&) { r.timeStatus.ingressTime = 0; }, Mode::local,
         "no Sync since the master changed"},
        {"master_offset 0 with a path delay", [](PollReplies& r, PollInput&) { r.timeStatus.masterOffset = 0; },
         Mode::local, "master_offset 0"},
        {"no offset computed",
         [](PollReplies& r, PollInput&) {
             r.timeStatus.masterOffset = 0;
             r.current.meanPathDelay = 0;
         },
         Mode::local, "ptp4l has no master_offset yet"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        // The change at the first poll of Sync 3 (a Sync the polls before
        // did not see: one Sync's values served again changed are bad data
        // of their own, below).
        World w;
        w.syncs = 4;
        w.change = [&row](int k, int, PollReplies& r) {
            if (k == 12) {
                PollInput in;
                in.localNs = kT0 + 12 * 250'000'000ull + 10'000'000ull;
                row.change(r, in);
            }
        };
        Outcome const o = run(w);
        EXPECT_EQ(o.records[11].mode, Mode::currentDs) << o.records[11].reason;
        EXPECT_EQ(o.records[12].mode, row.mode) << o.records[12].reason;
        EXPECT_NE(o.records[12].reason.find(row.says), std::string::npos) << o.records[12].reason;
        EXPECT_FALSE(o.records[12].boundNs);
    }
}

// A reply is one answer: two replies to one request that differ (the
// client's check) and one Sync served again with another master_offset are
// bad data, and the session ends.
TEST(Ptp4lRules, AReplyIsOneAnswer)
{
    World w;
    w.syncs = 8;
    w.change = [](int k, int, PollReplies& r) {
        if (k == 13) // the second poll of Sync 3
            r.timeStatus.masterOffset += 5'000'000;
    };
    Outcome const o = run(w);
    EXPECT_EQ(o.records[12].mode, Mode::currentDs) << o.records[12].reason;
    EXPECT_EQ(o.records[13].mode, Mode::badData);
    EXPECT_EQ(o.records[13].reason, "the Sync of ingress_time 1800000003.000000000 s served again with another "
                                    "master_offset");
    EXPECT_TRUE(o.records[13].repliesDiffer);
    EXPECT_EQ(o.sessions, 2u);

    Rules rules{RulesOptions{}};
    PollInput in;
    in.localNs = kT0;
    in.repliesDiffer = true;
    PollRecord const r = rules.pollIs(in);
    EXPECT_EQ(r.mode, Mode::badData);
    EXPECT_EQ(r.reason, "two replies to one request differ");
    EXPECT_TRUE(r.repliesDiffer);
}

// The Sync interval that counts is the one measured from successive
// ingress_times; the configured one only until three gaps are measured.
TEST(Ptp4lRules, TheSyncIntervalIsMeasured)
{
    struct Row {
        char const* name;
        int configured;
        char const* notice;
    } const rows[] = {
        // Syncs once a second (the world's), the port configured for 16 a
        // second: the freshness of 4 s, not 250 ms.
        {"configured 62.5 ms", -4, "the grandmaster sends a Sync every 1 s; the port is configured for 62.5 ms"},
        // Configured for one per 8 s: Syncs stopped at Sync 20 are stale
        // after 4 s, not 32.
        {"configured 8 s", 3, "the grandmaster sends a Sync every 1 s; the port is configured for 8 s"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        w.ingress = [](int j) { return kT0 + static_cast<std::uint64_t>(std::min(j, 20)) * kS; };
        w.reported = [](int j, std::uint64_t, World const& v) {
            std::uint64_t const x = kT0 + static_cast<std::uint64_t>(std::min(j, 20)) * kS;
            return 37 * kS + std::llround(v.truth(x) + noise(std::min(j, 20), 2000));
        };
        w.change = [c = row.configured](int, int, PollReplies& r) {
            r.port.logSyncInterval = static_cast<std::int8_t>(c);
        };
        Outcome const o = run(w);
        checkInvariant(o, w);
        // Measured from the fourth Sync on (three gaps).
        EXPECT_EQ(o.records[10].syncBoundNs, syncBoundNs(4, row.configured));
        EXPECT_EQ(o.records[40].syncBoundNs, 4 * kS);
        EXPECT_EQ(o.records[40].notice, row.notice);
        EXPECT_TRUE(o.records[40].syncIntervalDiffers);
        // Steady current from Sync 10 to the last, 3 of 4 polls at least.
        int current = 0;
        for (std::size_t k = 40; k < 80; ++k)
            current += o.records[k].mode == Mode::currentDs ? 1 : 0;
        EXPECT_GE(current, 30);
        // Syncs stopped at Sync 20 (poll 80): none current from 4 s on.
        for (std::size_t k = 80 + 17; k < o.records.size(); ++k)
            EXPECT_NE(o.records[k].mode, Mode::currentDs) << k;
    }
    EXPECT_EQ(syncIntervalText(-4), "62.5 ms");
    EXPECT_EQ(syncIntervalText(-8), "3.90625 ms");
    EXPECT_EQ(syncIntervalText(0), "1 s");
    EXPECT_EQ(syncIntervalText(3), "8 s");
}

// The trend on its own: each Sync once, a pending outlier decided by the
// next, three in a row off the line that agree a step.
TEST(Ptp4lRules, TrendOutcomes)
{
    RateTrend t(16);
    auto const at = [](int i) { return kT0 + static_cast<std::uint64_t>(i) * kS; };
    using O = RateTrend::Outcome;
    EXPECT_EQ(t.syncIs(at(0), 0), O::accepted);
    EXPECT_EQ(t.syncIs(at(0), 5), O::repeated) << "the same Sync again";
    EXPECT_EQ(t.syncIs(at(1), 10), O::accepted);
    EXPECT_EQ(t.syncIs(at(2), 20), O::accepted);
    EXPECT_EQ(t.syncIs(at(3), 30), O::accepted);
    EXPECT_EQ(t.syncIs(at(4), 1'000'000), O::pending);
    EXPECT_EQ(t.syncIs(at(4), 1'000'000), O::repeated) << "the pending Sync seen again is no step";
    EXPECT_EQ(t.syncIs(at(5), 50), O::accepted) << "the pending one was an outlier";
    EXPECT_EQ(t.syncs(), 5u);
    ASSERT_TRUE(t.hasRate());
    EXPECT_NEAR(t.line()->slope, 10e-9, 1e-15);
    EXPECT_EQ(t.syncIs(at(6), 2'000'060), O::pending);
    EXPECT_EQ(t.syncIs(at(7), 2'000'070), O::pending) << "two in a row may be two outliers";
    EXPECT_EQ(t.syncIs(at(8), 80), O::accepted) << "the third back on the line: they were";
    EXPECT_EQ(t.syncs(), 6u);
    EXPECT_EQ(t.syncIs(at(9), 3'000'090), O::pending);
    EXPECT_EQ(t.syncIs(at(10), 3'000'100), O::pending);
    EXPECT_EQ(t.syncIs(at(11), 3'000'110), O::step) << "the third that agrees confirms the step";
    EXPECT_EQ(t.stepPoints().size(), 3u);
}

} // namespace

namespace {

// A record's rateSigma is what its bound grows by per ns of age (the clock
// segment extrapolates the bound with it between polls): two current polls
// of one Sync differ in bound by that rate times the time between them (and
// the skew's 2^-41 and the rounding up), never more, wherever the rate bends.
TEST(Ptp4lRules, TheBoundGrowsByTheRecordsRateErrorBetweenPollsOfOneSync)
{
    auto const triangle = [](std::uint64_t x) {
        double const phase = std::fmod(static_cast<double>(x - kT0), 2e9);
        return 500 + 400e-6 * (phase < 1e9 ? phase : 2e9 - phase);
    };
    struct Row {
        char const* name;
        std::function<void(World&)> make;
    } const rows[] = {
        {"a steady rate", [](World&) {}},
        {"a triangle of +-400 ppm", [&](World& w) { w.truth = triangle; }},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        Outcome const o = runMade(w, row.make, OffsetFilter::trend);
        int pairs = 0;
        for (std::size_t k = 0; k + 1 < o.records.size(); ++k) {
            PollRecord const& a = o.records[k];
            PollRecord const& b = o.records[k + 1];
            if (a.mode != Mode::currentDs || b.mode != Mode::currentDs || a.ingressNs != b.ingressNs ||
                a.session != b.session)
                continue;
            double const dt = static_cast<double>(b.localNs - a.localNs);
            double const grown = static_cast<double>(*a.boundNs) + (a.rateSigma + 1.0 / kTwo41) * dt + 1;
            EXPECT_LE(static_cast<double>(*b.boundNs), grown) << "polls " << k << " and " << k + 1;
            ++pairs;
        }
        EXPECT_GT(pairs, 50);
    }
}

} // namespace
