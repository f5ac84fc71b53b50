// Loading and unloading libHorvane.so as an agent does: the module record is
// registered at load and the log handle lives until unload.
#include <Kel/Log.h>
#include <Kel/Module.h>
#include <Ptp/Config.h>
#include <Ptp/HwTime.h>
#include <Ptp/Status.h>

#include "KelTestSupport.h"

#include <dlfcn.h>

namespace {

// The factory's signature; the library exports it under its C++ name.
using Factory = Kel::Ptr<Kel::PtrInterface> (*)(Kel::Ptr<Ptp::HwTime const> const&, Kel::Ptr<Ptp::Status const> const&,
                                                Kel::Ptr<Ptp::Config const> const&);
constexpr char kFactorySymbol[] =
    "_ZN7Horvane16horvaneSmFactoryERKN3Kel3PtrIKN3Ptp6HwTimeEEERKNS1_IKNS2_6StatusEEERKNS1_IKNS2_6ConfigEEE";

TEST(LoadTest, RegistersAtLoadAndCleansUpAtUnload)
{
    ASSERT_EQ(Kel::kelModule("Horvane"), nullptr) << "this test must not link the library";
    ASSERT_EQ(Kel::LogHandle::find("PTP_TIME_DISCREPANCY"), nullptr);

    void* lib = dlopen(HORVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    Kel::KelModule const* module = Kel::kelModule("Horvane");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(dlsym(lib, "_Horvane_9f3641e_kelModule"), module);
    EXPECT_NE(Kel::LogHandle::find("PTP_TIME_DISCREPANCY"), nullptr);

    {
        auto factory = reinterpret_cast<Factory>(dlsym(lib, kFactorySymbol));
        ASSERT_NE(factory, nullptr) << dlerror();
        auto hw = Ptp::HwTime::HwTimeIs(1000, 2000);
        auto status = Ptp::Status::StatusIs();
        auto config = Ptp::Config::ConfigIs(true);
        // The returned Ptr<HorvaneSm> has the layout of a Ptr to its base.
        Kel::Ptr<Kel::PtrInterface> sm = factory(hw, status, config);
        ASSERT_TRUE(sm);
        EXPECT_EQ(sm->references(), 1u);
        EXPECT_EQ(sm->fwkType().module, module);
        EXPECT_EQ(hw->references(), 2u) << "the reactor follows the record";
        sm = nullptr;
        EXPECT_EQ(hw->references(), 1u);
    }

    ASSERT_EQ(dlclose(lib), 0);
    EXPECT_EQ(Kel::kelModule("Horvane"), nullptr) << "unloading removes the module record";
    EXPECT_EQ(Kel::LogHandle::find("PTP_TIME_DISCREPANCY"), nullptr) << "unloading destroys the log handle";
}

} // namespace
