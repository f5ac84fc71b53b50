// The plugin of the unload test: a library that links libHorvane.so,
// libptprecords.so and libkel.so, as an agent's module would, and runs one
// round of what an agent does with them each time the host calls it.
#include "UnloadPlugin.h"

#include <Kel/AllocTrack.h>
#include <Kel/Log.h>
#include <Kel/PtrInterface.h>
#include <Kel/Trace.h>
#include <Ptp/CurrentDS.h>
#include <Ptp/Horvane.h>

#include "internal/SlotPool.h"

using namespace UnloadPlugin;

extern "C" KEL_EXPORT void unloadPluginRound(unsigned options, Round* out)
{
    Kel::PtrInterface::slotPoolIs((options & kPool) != 0);
    bool const sinks = (options & kSinks) != 0;
    if (sinks) {
        Kel::logSinkIs([out](Kel::LogRecord const&) { ++out->logRecords; });
        Kel::traceSinkIs([out](Kel::TraceRecord const&) { ++out->traceRecords; });
        Kel::traceLevelsIs("Horvane", "all");
        if (Kel::LogHandle* log = Kel::LogHandle::find("PTP_TIME_DISCREPANCY"))
            log->rateLimitIs(0, {});
    }
    {
        Kel::Ptr<Ptp::HwTime> hw = Ptp::HwTime::HwTimeIs();
        Kel::Ptr<Ptp::Status> status = Ptp::Status::StatusIs();
        Kel::Ptr<Ptp::Config> config = Ptp::Config::ConfigIs(true);
        Kel::Ptr<Horvane::HorvaneSm> sm = Horvane::horvaneSmFactory(hw, status, config);
        out->pooled = Kel::SlotPool::owns(sm.ptr());
        for (int i = 1; i <= kSamples; ++i)
            hw->sampleIs(kStartFpga + static_cast<std::uint64_t>(i) * kStepFpga,
                         kStartSystem + static_cast<std::uint64_t>(i) * kStepSystem);
        out->ptpTime = sm->ptpTime(kQueryTime);
        if (sinks) {
            Kel::Ptr<Ptp::CurrentDS> ds = Ptp::CurrentDS::CurrentDSIs();
            ds->realLastSyncLocalTimeIs(kQueryTime);
            ds->lastSyncLocalTimeIs(kQueryTime + 4000);
            ds->skewIs(1.0);
            status->currentDSIs(ds);
            status->currentDsActiveIs(true);
            status->discrepancyCheckEnabledIs(true);
            for (int i = 0; i < kDiscrepancyQueries; ++i)
                static_cast<void>(sm->ptpTime(kQueryTime));
        }
        if ((options & kLeakObjects) != 0)
            static_cast<void>(sm.release()); // what a faulty host does: its objects outlive the plugin
    }
    out->liveAfter = Kel::AllocTrackTypeInfo::totalLiveObjects();
    if (sinks && (options & kKeepSinks) == 0) {
        Kel::traceLevelsIs("Horvane", "none");
        Kel::logSinkIs({});
        Kel::traceSinkIs({});
    }
}
