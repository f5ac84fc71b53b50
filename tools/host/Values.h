// Plain values that pass between the host, the runs and their outputs.
// Times are nanoseconds: U64 for clock readings, S64 for offsets and errors.
#pragma once

#include <Kel/Types.h>

#include <optional>

namespace HorvaneTool {

using Kel::S64;
using Kel::U16;
using Kel::U64;

// What a servo writes into the current data set after a sync.
struct CurrentDsValues {
    U64 realLastSyncLocalTime = 0; // hardware time of the sync
    U64 lastSyncLocalTime = 0;     // local time at the sync
    S64 offsetFromHardware = 0;    // lastSyncLocalTime minus master time at the sync
    double skew = 1.0;             // master ns per hardware ns
};

// The library's model after a sample: its skew (system ns per hardware ns)
// and its anchor.
struct ModelState {
    double skew = 1.0;
    U64 realLastSyncLocalTime = 0;
    U64 lastSyncLocalTime = 0;
    S64 offsetFromSystemTime = 0;
};

// One sample pair written into Ptp::HwTime, the model after it, and the
// errors (estimate minus truth) of the query that followed it.
struct SampleRow {
    U64 index = 0;    // samples written before this one
    double timeS = 0; // run time at the sample, s: real (live), simulated (simulate),
                      // system time since the first sample (replay)
    U64 fpgaTime = 0;
    U64 systemTime = 0;
    ModelState model;
    std::optional<S64> errorNs;       // the model's system time
    std::optional<S64> masterErrorNs; // PTP time through the current data set
    std::optional<S64> utcErrorNs;    // utcTime
    // The model had a skew sample (two samples since the start or the last
    // reset) when the query ran: only such errors count in the statistics.
    bool warm = false;
};

} // namespace HorvaneTool
