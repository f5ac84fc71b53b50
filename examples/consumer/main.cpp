// A program built against the installed libraries, as an agent would use
// them: it owns the three records, creates the state machine through the
// exported factory, feeds it sample pairs of the hardware (FPGA) clock and
// the system clock, and converts a hardware time stamp. It then reads the
// library's module record, declared by the installed header, and deletes
// the oldest skew sample through an iterator of the public interface.
//
// The system clock runs 2^-20 (about 0.95 ppm) fast against the FPGA clock:
// 2^30 ns of FPGA time per sample, 2^30 + 2^10 ns of system time. Both are
// powers of two so that the skew and the printed times are exact.
#include <Ptp/Config.h>
#include <Ptp/Horvane.h>
#include <Ptp/HwTime.h>
#include <Ptp/Status.h>
#include <Ptp/TimePropertiesDS.h>

#include <iostream>

int main()
{
    using Kel::U64;

    auto hw = Ptp::HwTime::HwTimeIs();
    auto status = Ptp::Status::StatusIs();
    auto config = Ptp::Config::ConfigIs(true);

    // PTP timescale, 37 s ahead of UTC.
    auto timeProperties = Ptp::TimePropertiesDS::TimePropertiesDSIs();
    timeProperties->ptpTimescaleIs(true);
    timeProperties->currentUtcOffsetIs(NetU16::fromHost(37));
    timeProperties->currentUtcOffsetValidIs(true);
    status->timePropertiesDSIs(timeProperties);

    Kel::Ptr<Horvane::HorvaneSm> sm = Horvane::horvaneSmFactory(hw, status, config);

    U64 const fpgaStep = U64{1} << 30;
    U64 const systemStep = fpgaStep + (U64{1} << 10);
    U64 fpga = 1'000'000'000'000;           // 1000 s after the FPGA clock started
    U64 system = 1'700'000'000'000'000'000; // the system clock's epoch time
    for (int i = 0; i < 4; ++i) {
        hw->sampleIs(fpga, system);
        fpga += fpgaStep;
        system += systemStep;
    }

    // Half a sample interval after the last sample.
    U64 const t = hw->fpgaTime() + fpgaStep / 2;
    std::cout << "skew " << sm->skewNumerator() << "/" << sm->skewDenominator() << "\n"
              << "local " << t << " ns\n"
              << "ptp " << sm->ptpTime(t) << " ns\n"
              << "utc " << sm->utcTime(t) << " ns\n";

    Kel::KelModule const& module = _Horvane_9f3641e_kelModule;
    Kel::KelTypeInfo const* type = Kel::kelTypeInfo(&module, 0);
    std::cout << "module " << module.name << ": " << (type ? type->name : "?") << ", "
              << (type ? type->attributeCount : 0) << " attributes\n";

    auto it = sm->recentSkewNumeratorIterator();
    U64 const removed = sm->recentSkewNumeratorDel(it);
    std::cout << "removed " << removed << ", " << sm->recentSkewNumerator().count_ << " left\n";
    return 0;
}
