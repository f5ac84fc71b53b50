// A state machine over the three agent records, as an agent would set it up.
#pragma once

#include <Ptp/Horvane.h>

#include "KelTestSupport.h"

namespace HorvaneTest {

class SmFixture : public KelTest::LeakCheck {
protected:
    void SetUp() override
    {
        LeakCheck::SetUp();
        hw = Ptp::HwTime::HwTimeIs();
        status = Ptp::Status::StatusIs();
        config = Ptp::Config::ConfigIs(true);
        sm = Horvane::horvaneSmFactory(hw, status, config);
    }
    void TearDown() override
    {
        sm = nullptr;
        hw = nullptr;
        status = nullptr;
        config = nullptr;
        LeakCheck::TearDown();
    }

    // Sets the model's anchor as the handlers would leave it.
    void modelIs(Kel::U64 realLastSync, Kel::U64 lastSync, Kel::S64 offsetFromSystem, double skew)
    {
        sm->realLastSyncLocalTimeIs(realLastSync);
        sm->lastSyncLocalTimeIs(lastSync);
        sm->offsetFromSystemTimeIs(offsetFromSystem);
        sm->skewIs(skew);
    }

    // An active, complete current data set.
    Kel::Ptr<Ptp::CurrentDS> currentDsIs(Kel::U64 realLastSync, Kel::U64 lastSync, Kel::S64 offsetFromHardware,
                                         double skew, bool checkEnabled)
    {
        auto ds = Ptp::CurrentDS::CurrentDSIs();
        ds->realLastSyncLocalTimeIs(realLastSync);
        ds->lastSyncLocalTimeIs(lastSync);
        ds->offsetFromHardwareIs(offsetFromHardware);
        ds->skewIs(skew);
        status->currentDSIs(ds);
        status->currentDsActiveIs(true);
        status->discrepancyCheckEnabledIs(checkEnabled);
        return ds;
    }

    Kel::Ptr<Ptp::HwTime> hw;
    Kel::Ptr<Ptp::Status> status;
    Kel::Ptr<Ptp::Config> config;
    Kel::Ptr<Horvane::HorvaneSm> sm;
};

} // namespace HorvaneTest
