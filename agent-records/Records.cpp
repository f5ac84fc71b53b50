// Factories of the agent records and the records' module record.
#include <Ptp/Config.h>
#include <Ptp/CurrentDS.h>
#include <Ptp/HwTime.h>
#include <Ptp/Status.h>
#include <Ptp/TimePropertiesDS.h>

#include <Kel/Module.h>

#include <array>

namespace Ptp {
namespace {

// The agent's type library numbers 24 types; this stand-in defines the five
// records the state machine reads and leaves the other indexes unused.
constexpr Kel::U32 kTypeCount = 24;

// Builds one table entry at compile time for makeTypes. The case labels are the same kTypeIndex
// constants that each fwkType passes to recordType, so slot and run-time type agree; two records
// sharing an index would not compile.
constexpr Kel::KelTypeInfo typeAt(Kel::U16 index)
{
    switch (index) {
    case CurrentDS::kTypeIndex:
        return {"Ptp::CurrentDS", sizeof(CurrentDS), 0, nullptr};
    case Config::kTypeIndex:
        return {"Ptp::Config", sizeof(Config), 0, nullptr};
    case Status::kTypeIndex:
        return {"Ptp::Status", sizeof(Status), 0, nullptr};
    case TimePropertiesDS::kTypeIndex:
        return {"Ptp::TimePropertiesDS", sizeof(TimePropertiesDS), 0, nullptr};
    case HwTime::kTypeIndex:
        return {"Ptp::HwTime", sizeof(HwTime), 0, nullptr};
    default:
        // Unused indexes get a null name and zero size, which readers of the table must allow for.
        return {nullptr, 0, 0, nullptr};
    }
}

constexpr auto makeTypes()
{
    std::array<Kel::KelTypeInfo, kTypeCount> t{};
    // Covers indexes 0 to 23, and HwTime takes the last. A record numbered 24 would be left out
    // without a compile error unless kTypeCount grows.
    for (Kel::U16 i = 0; i < kTypeCount; ++i)
        t[i] = typeAt(i);
    return t;
}

constexpr std::array<Kel::KelTypeInfo, kTypeCount> kTypes = makeTypes();
constexpr Kel::KelTypeHeader kTypeHeaders[kTypeCount] = {};
// Names follow ascending type index, each ended by a zero byte.
constexpr char kTypeNames[] = "Ptp::CurrentDS\0Ptp::Config\0Ptp::Status\0Ptp::TimePropertiesDS\0Ptp::HwTime";

} // namespace
} // namespace Ptp

extern "C" KEL_EXPORT Kel::KelModule const _Ptp_records_kelModule = {
    Ptp::kTypeHeaders, nullptr, nullptr,         Ptp::kTypeNames, "",
    nullptr,           nullptr, Ptp::kTypeCount, "Ptp",           Ptp::kTypes.data(),
};

namespace {
// Registered when the library is loaded, removed when it is unloaded.
struct Registration {
    // Defined after the module record in this file, so the record is initialized before its
    // address is handed over.
    Registration() { Kel::kelModuleIs(&_Ptp_records_kelModule); }
    ~Registration() { Kel::kelModuleDel(&_Ptp_records_kelModule); }
} const registration;
} // namespace

namespace Ptp {

// The index is not checked against kTypeCount.
Kel::FwkType recordType(Kel::U16 typeIndex) { return {&_Ptp_records_kelModule, typeIndex}; }

Kel::Ptr<HwTime> HwTime::HwTimeIs(U64 fpgaTime, U64 systemTime) { return Kel::kelNew<HwTime>(fpgaTime, systemTime); }
HwTime::~HwTime() = default;
Kel::FwkType HwTime::fwkType() const { return recordType(kTypeIndex); }

// Writes both fields directly, because fpgaTimeIs followed by systemTimeIs would notify between
// the stores and show listeners a mixed pair. Ids 256 and 257 are therefore not raised here.
void HwTime::sampleIs(U64 fpgaTime, U64 systemTime)
{
    fpgaTime_ = fpgaTime;
    systemTime_ = systemTime;
    kelNotify(hwTimeSampleAttrId, this);
}

Kel::Ptr<Config> Config::ConfigIs(bool enabled) { return Kel::kelNew<Config>(enabled); }
Config::~Config() = default;
Kel::FwkType Config::fwkType() const { return recordType(kTypeIndex); }

Kel::Ptr<CurrentDS> CurrentDS::CurrentDSIs() { return Kel::kelNew<CurrentDS>(); }
CurrentDS::~CurrentDS() = default;
Kel::FwkType CurrentDS::fwkType() const { return recordType(kTypeIndex); }

Kel::Ptr<TimePropertiesDS> TimePropertiesDS::TimePropertiesDSIs() { return Kel::kelNew<TimePropertiesDS>(); }
TimePropertiesDS::~TimePropertiesDS() = default;
Kel::FwkType TimePropertiesDS::fwkType() const { return recordType(kTypeIndex); }

// A new Status has null data sets and both flags off.
Kel::Ptr<Status> Status::StatusIs() { return Kel::kelNew<Status>(); }
Status::~Status() = default;
Kel::FwkType Status::fwkType() const { return recordType(kTypeIndex); }

} // namespace Ptp
