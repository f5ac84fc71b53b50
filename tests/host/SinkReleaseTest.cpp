// A host whose log or trace sink drops the last reference to the state
// machine (or to a record) while the library is inside a call: a host that
// tears down on PTP_TIME_DISCREPANCY, or one that stops following a trace.
// The call completes on memory that is still alive and gives the result it
// would have given; the state machine goes once the call has returned.
// Under the sanitize preset any read of freed memory fails the test.
#include <Kel/Log.h>
#include <Kel/Trace.h>
#include <Ptp/CurrentDS.h>
#include <Ptp/Horvane.h>
#include <Ptp/TimePropertiesDS.h>

#include "KelTestSupport.h"

#include <functional>
#include <string>

namespace {

using Horvane::HorvaneSm;
using Kel::U64;

// Records and a state machine in currentDS mode with the discrepancy check
// on: the data set puts master time 4000 ns ahead of local time, so every
// ptpTime raises PTP_TIME_DISCREPANCY. A UTC offset of 37 s applies.
struct Scene {
    Kel::Ptr<Ptp::HwTime> hw = Ptp::HwTime::HwTimeIs(1000, 2000);
    Kel::Ptr<Ptp::Status> status = Ptp::Status::StatusIs();
    Kel::Ptr<Ptp::Config> config = Ptp::Config::ConfigIs(true);
    Kel::Ptr<HorvaneSm> sm;

    explicit Scene(bool currentDs)
    {
        if (currentDs) {
            auto ds = Ptp::CurrentDS::CurrentDSIs();
            ds->realLastSyncLocalTimeIs(1000);
            ds->lastSyncLocalTimeIs(5000);
            ds->skewIs(1.0);
            status->currentDSIs(ds);
            status->currentDsActiveIs(true);
            status->discrepancyCheckEnabledIs(true);
        }
        auto tp = Ptp::TimePropertiesDS::TimePropertiesDSIs();
        tp->currentUtcOffsetIs(NetU16::fromHost(37));
        tp->currentUtcOffsetValidIs(true);
        tp->ptpTimescaleIs(true);
        status->timePropertiesDSIs(tp);
        sm = Horvane::horvaneSmFactory(hw, status, config);
    }
};

// What the host does from inside its sink.
enum class Drop { stateMachine, currentDataSet, everything };

void dropFrom(Scene& scene, Drop what)
{
    switch (what) {
    case Drop::stateMachine:
        scene.sm = nullptr;
        break;
    case Drop::currentDataSet:
        scene.status->currentDSIs(nullptr);
        break;
    case Drop::everything:
        scene.sm = nullptr;
        scene.status = nullptr;
        scene.hw = nullptr;
        scene.config = nullptr;
        break;
    }
}

// The operations a sink can interrupt; each returns what a host would read.
struct Operation {
    char const* name;
    bool currentDs;
    std::function<U64(HorvaneSm&, Scene&)> run;
};

Operation const kOperations[] = {
    {"ptpTime, currentDS mode", true, [](HorvaneSm& sm, Scene&) { return sm.ptpTime(11000); }},
    {"utcTime, currentDS mode", true, [](HorvaneSm& sm, Scene&) { return sm.utcTime(11000); }},
    {"ptpTime, local mode", false, [](HorvaneSm& sm, Scene&) { return sm.ptpTime(11000); }},
    {"utcTime, local mode", false, [](HorvaneSm& sm, Scene&) { return sm.utcTime(11000); }},
    {"a sample through Ptp::HwTime", false,
     [](HorvaneSm&, Scene& s) {
         Kel::Ptr<Ptp::HwTime> hw = s.hw; // the host's own reference to its record
         hw->sampleIs(3000, 4000);
         return U64{0};
     }},
    {"handleFpgaAndSystemTime called directly", false,
     [](HorvaneSm& sm, Scene&) {
         sm.handleFpgaAndSystemTime();
         return U64{0};
     }},
    {"calculateSkewAndUpdateSyncTime called directly", false,
     [](HorvaneSm& sm, Scene&) {
         sm.calculateSkewAndUpdateSyncTime();
         return U64{0};
     }},
    {"handleInitialized called directly", false,
     [](HorvaneSm& sm, Scene&) {
         sm.handleInitialized();
         return U64{0};
     }},
};

// The operation's result with no sink getting in the way.
U64 undisturbed(Operation const& op)
{
    Scene scene(op.currentDs);
    return op.run(*scene.sm, scene);
}

class SinkReleaseTest : public KelTest::LeakCheck {
protected:
    void SetUp() override
    {
        KelTest::LeakCheck::SetUp();
        log_ = Kel::LogHandle::find("PTP_TIME_DISCREPANCY");
        ASSERT_NE(log_, nullptr);
        log_->rateLimitIs(0, {}); // every raise reaches the sink
    }
    void TearDown() override
    {
        Kel::logSinkIs({});
        Kel::traceSinkIs({});
        Kel::traceLevelsIs("Horvane", "none");
        log_->rateLimitIs(Kel::LogHandle::kDefaultBurst, Kel::LogHandle::kDefaultInterval);
        KelTest::LeakCheck::TearDown();
    }
    Kel::LogHandle* log_ = nullptr;
};

TEST_F(SinkReleaseTest, LogSinkDropsTheLastReferenceDuringAConversion)
{
    for (Drop what : {Drop::stateMachine, Drop::currentDataSet, Drop::everything}) {
        for (Operation const& op : kOperations) {
            if (!op.currentDs)
                continue; // only currentDS mode raises the message
            SCOPED_TRACE(std::string(op.name) + ", drop " + std::to_string(static_cast<int>(what)));
            U64 const expected = undisturbed(op);
            Scene scene(op.currentDs);
            int calls = 0;
            Kel::logSinkIs([&](Kel::LogRecord const&) {
                if (++calls == 1)
                    dropFrom(scene, what);
            });
            HorvaneSm* sm = scene.sm.ptr();
            EXPECT_EQ(op.run(*sm, scene), expected);
            EXPECT_EQ(calls, 1);
            if (what != Drop::currentDataSet) {
                EXPECT_EQ(KelTest::liveObjects<HorvaneSm>(), 0u) << "gone once the call returned";
            }
            Kel::logSinkIs({});
        }
    }
}

// For every trace record an operation writes, a sink that drops the last
// reference at that record.
TEST_F(SinkReleaseTest, TraceSinkDropsTheLastReferenceAtAnyRecord)
{
    for (Operation const& op : kOperations) {
        Kel::logSinkIs([](Kel::LogRecord const&) {});
        U64 const expected = undisturbed(op);
        int records = 0;
        {
            Scene scene(op.currentDs);
            Kel::traceSinkIs([&](Kel::TraceRecord const&) { ++records; });
            Kel::traceLevelsIs("Horvane", "all");
            op.run(*scene.sm, scene);
            Kel::traceLevelsIs("Horvane", "none");
            Kel::traceSinkIs({});
        }
        ASSERT_GT(records, 0) << op.name;
        for (Drop what : {Drop::stateMachine, Drop::everything}) {
            for (int at = 1; at <= records; ++at) {
                SCOPED_TRACE(std::string(op.name) + ", record " + std::to_string(at));
                Scene scene(op.currentDs);
                int seen = 0;
                Kel::traceSinkIs([&](Kel::TraceRecord const&) {
                    if (++seen == at)
                        dropFrom(scene, what);
                });
                Kel::traceLevelsIs("Horvane", "all");
                HorvaneSm* sm = scene.sm.ptr();
                EXPECT_EQ(op.run(*sm, scene), expected);
                Kel::traceLevelsIs("Horvane", "none");
                Kel::traceSinkIs({});
                EXPECT_EQ(seen, records) << "the call ran to its end";
                EXPECT_EQ(KelTest::liveObjects<HorvaneSm>(), 0u);
            }
        }
    }
}

} // namespace
