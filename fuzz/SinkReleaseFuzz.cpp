// Fuzz target: a host whose log and trace sinks act from inside the library's
// calls: drop the last reference to the state machine, drop records or the
// current data set, switch trace levels, or call the state machine again,
// at any record or message of a sample, a handler or a conversion.
//
// Input layout: one setup byte (bit 0: the current data set in use, with the
// discrepancy check on and master time far from local time, so that every
// ptpTime raises PTP_TIME_DISCREPANCY; bit 1: a UTC offset; bits 2..3:
// starting trace levels none, 1, 1-3,8 or all), then one operation per byte
// (see Op), each followed by the bytes its arguments need.
//
// Checked: no crash and no sanitizer report; a conversion interrupted by a
// sink that changes no record gives the result it gives undisturbed; once
// everything is released, the allocation tracker counts exactly the objects
// it counted before the input.
#include "FuzzInput.h"
#include "TrackedRun.h"

#include <Kel/Exception.h>
#include <Kel/Log.h>
#include <Kel/Trace.h>
#include <Ptp/Config.h>
#include <Ptp/CurrentDS.h>
#include <Ptp/Horvane.h>
#include <Ptp/HwTime.h>
#include <Ptp/Status.h>
#include <Ptp/TimePropertiesDS.h>

#include <cstdio>
#include <cstdlib>

namespace {

using HorvaneFuzz::FuzzInput;
using Kel::Ptr;
using Kel::U64;

constexpr char const* kLevelSettings[] = {"none", "1", "1-3,8", "all"};

// What a sink does when it fires.
enum Action : unsigned {
    kDropStateMachine, // the host's reference (perhaps the last)
    kDropEverything,   // the state machine and every record
    kDropCurrentDs,    // the Status record's current data set
    kDropTimeProps,    // the time-properties data set
    kLevelsOn,         // every trace level on
    kLevelsOff,        // every trace level off
    kConvertAgain,     // ptpTime and utcTime from inside the sink
    kSampleAgain,      // a new sample pair from inside the sink
    kActionCount
};

// Whether an action leaves a conversion's result as it was.
bool keepsTheResult(unsigned action)
{
    return action == kDropStateMachine || action == kLevelsOn || action == kLevelsOff || action == kConvertAgain;
}

struct Host {
    Ptr<Ptp::HwTime> hw;
    Ptr<Ptp::Status> status;
    Ptr<Ptp::Config> config;
    Ptr<Horvane::HorvaneSm> sm;
    U64 fpga = 1000000000000;
    U64 system = 1700000000000000000;
    bool currentDs = false;
    bool utcOffset = false;

    void build()
    {
        hw = Ptp::HwTime::HwTimeIs(fpga, system);
        status = Ptp::Status::StatusIs();
        config = Ptp::Config::ConfigIs(true);
        if (currentDs) {
            auto ds = Ptp::CurrentDS::CurrentDSIs();
            ds->realLastSyncLocalTimeIs(fpga);
            ds->lastSyncLocalTimeIs(fpga + 37000000000);
            ds->skewIs(1.0);
            status->currentDSIs(ds);
            status->currentDsActiveIs(true);
            status->discrepancyCheckEnabledIs(true);
        }
        if (utcOffset) {
            auto tp = Ptp::TimePropertiesDS::TimePropertiesDSIs();
            tp->currentUtcOffsetIs(NetU16::fromHost(37));
            tp->currentUtcOffsetValidIs(true);
            tp->ptpTimescaleIs(true);
            status->timePropertiesDSIs(tp);
        }
        sm = Horvane::horvaneSmFactory(hw, status, config);
    }
    void dropAll()
    {
        sm = nullptr;
        hw = nullptr;
        status = nullptr;
        config = nullptr;
    }
};

// A sink armed to act once, at its `countdown`-th record or message.
struct Trigger {
    bool armed = false;
    unsigned countdown = 0;
    unsigned action = 0;
};

struct Run {
    Host host;
    Trigger trace, log;
    int depth = 0; // sinks calling into the library call sinks again

    void act(unsigned action)
    {
        if (depth > 2)
            return;
        ++depth;
        switch (action) {
        case kDropStateMachine:
            host.sm = nullptr;
            break;
        case kDropEverything:
            host.dropAll();
            break;
        case kDropCurrentDs:
            if (host.status)
                host.status->currentDSIs(nullptr);
            break;
        case kDropTimeProps:
            if (host.status)
                host.status->timePropertiesDSIs(nullptr);
            break;
        case kLevelsOn:
            Kel::traceLevelsIs("Horvane", "all");
            break;
        case kLevelsOff:
            Kel::traceLevelsIs("Horvane", "none");
            break;
        case kConvertAgain:
            if (Ptr<Horvane::HorvaneSm> const sm = host.sm) {
                static_cast<void>(sm->ptpTime(host.fpga));
                static_cast<void>(sm->utcTime(host.fpga));
            }
            break;
        case kSampleAgain:
            // Not while the state machine is being built (host.sm is set
            // once the factory returns): a sample delivered before its
            // initialisation stops the process at the handler's assertion
            // "initialized()", by design.
            if (Ptr<Ptp::HwTime> const hw = host.sm ? host.hw : nullptr)
                hw->sampleIs(host.fpga += 1000, host.system += 1000);
            break;
        default:
            break;
        }
        --depth;
    }
    void fire(Trigger& t)
    {
        if (!t.armed || t.countdown-- != 0)
            return;
        t.armed = false;
        act(t.action);
    }
};

Run* current = nullptr;

// Set for each input: runTracked puts quiet sinks in place at its first use.
void installSinks()
{
    Kel::traceSinkIs([](Kel::TraceRecord const&) {
        if (current)
            current->fire(current->trace);
    });
    Kel::logSinkIs([](Kel::LogRecord const&) {
        if (current)
            current->fire(current->log);
    });
}

enum Op : unsigned {
    kArmTrace,  // <countdown> <action>
    kArmLog,    // <countdown> <action>
    kSample,    // <fpga step> <system step> (ns, one byte each times 10^6)
    kPtpTime,   // <offset byte>
    kUtcTime,   // <offset byte>
    kHandler,   // <which>: one of the four handlers, called directly
    kEnabled,   // <flag>: Config::enabledIs
    kRebuild,   // a new state machine and records, if the host has none
    kSetLevels, // <which>
    kOpCount
};

void convert(Run& run, bool utc, U64 localTime)
{
    Ptr<Horvane::HorvaneSm> sm = run.host.sm;
    if (!sm)
        return;
    // Undisturbed first, with no sink armed.
    Trigger const trace = run.trace, log = run.log;
    run.trace.armed = run.log.armed = false;
    U64 const expected = utc ? sm->utcTime(localTime) : sm->ptpTime(localTime);
    run.trace = trace;
    run.log = log;
    bool const keeps = (!trace.armed || keepsTheResult(trace.action)) && (!log.armed || keepsTheResult(log.action));
    // The host's call through a raw pointer, its own reference given up:
    // a sink that drops host.sm drops the last reference.
    Horvane::HorvaneSm* raw = sm.ptr();
    sm = nullptr;
    U64 const got = utc ? raw->utcTime(localTime) : raw->ptpTime(localTime);
    if (keeps && got != expected) {
        std::fprintf(stderr, "%s(%llu) gave %llu with a sink acting, %llu without\n", utc ? "utcTime" : "ptpTime",
                     static_cast<unsigned long long>(localTime), static_cast<unsigned long long>(got),
                     static_cast<unsigned long long>(expected));
        std::abort();
    }
}

void runInput(FuzzInput& in)
{
    Run run;
    current = &run;
    installSinks();
    unsigned const setup = in.u8();
    run.host.currentDs = (setup & 1) != 0;
    run.host.utcOffset = (setup & 2) != 0;
    Kel::traceLevelsIs("Horvane", kLevelSettings[(setup >> 2) & 3]);
    run.host.build();
    while (!in.empty()) {
        unsigned const op = in.below(kOpCount);
        try {
            switch (op) {
            case kArmTrace:
            case kArmLog: {
                Trigger& t = op == kArmTrace ? run.trace : run.log;
                t.countdown = in.below(40);
                t.action = in.below(kActionCount);
                t.armed = true;
                break;
            }
            case kSample: {
                U64 const df = U64{in.u8()} * 1000000;
                U64 const ds = U64{in.u8()} * 1000000;
                if (Ptr<Ptp::HwTime> const hw = run.host.hw)
                    hw->sampleIs(run.host.fpga += df, run.host.system += ds);
                break;
            }
            case kPtpTime:
            case kUtcTime:
                convert(run, op == kUtcTime, run.host.fpga + U64{in.u8()} * 1000);
                break;
            case kHandler: {
                unsigned const which = in.below(4);
                Horvane::HorvaneSm* raw = run.host.sm.ptr();
                if (!raw)
                    break;
                if (which == 0)
                    raw->handleFpgaAndSystemTime();
                else if (which == 1)
                    raw->calculateSkewAndUpdateSyncTime();
                else if (which == 2)
                    raw->handleInitialized();
                else
                    raw->handleSyncFromSystemTime();
                break;
            }
            case kEnabled:
                if (Ptr<Ptp::Config> const config = run.host.config)
                    config->enabledIs(in.flag());
                break;
            case kRebuild:
                if (!run.host.sm) {
                    run.host.dropAll();
                    run.host.build();
                }
                break;
            case kSetLevels:
                Kel::traceLevelsIs("Horvane", kLevelSettings[in.below(4)]);
                break;
            default:
                break;
            }
        } catch (Kel::LinkQueueFullException const&) {
            // Not reachable with these samples; kept as the other targets do.
        }
    }
    run.host.dropAll();
    Kel::traceLevelsIs("Horvane", "none");
    current = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    HorvaneFuzz::runTracked([&] {
        FuzzInput in(data, size);
        runInput(in);
    });
    return 0;
}
