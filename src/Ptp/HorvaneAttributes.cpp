// The module record through which the framework reaches HorvaneSm's
// attributes and operations without compiled knowledge of the class.
#include <Ptp/Horvane.h>

#include <Kel/Module.h>

namespace Horvane {
namespace {

constexpr char kTypeNames[] = "Ptp::Config\0Ptp::HwTime\0Ptp::Status\0Horvane::HorvaneSm\0U64";
constexpr Kel::KelTypeHeader kTypeHeader = {
    {0x48, 0xc0, 0x93, 0x00, 0x00, 0xc2, 0x04, 0x00, 0xfe, 0xff, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00}};
constexpr Kel::KelTypeInfo kTypes[] = {{"Horvane::HorvaneSm", sizeof(HorvaneSm), 0, nullptr}};

} // namespace
} // namespace Horvane

extern "C" KEL_EXPORT Kel::KelModule const _Horvane_9f3641e_kelModule = {
    &Horvane::kTypeHeader, nullptr, nullptr, Horvane::kTypeNames, "", nullptr, nullptr, 1, "Horvane", Horvane::kTypes,
};
