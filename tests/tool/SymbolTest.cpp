// The tool finds the library's functions by their C++ symbol names, written
// out in tools/host/Library.h. This test links the library and checks that each
// name is the one the compiler gives the declaration in Horvane.h, so that
// a changed signature fails here rather than in the tool at run time.
#include "host/Library.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

namespace {

// A pointer to a non-virtual member function is, in the Itanium C++ ABI,
// the function's address followed by a this-adjustment.
template <class MemberFunction>
void* memberAddress(MemberFunction f)
{
    static_assert(sizeof f == 2 * sizeof(void*));
    void* address;
    std::memcpy(&address, &f, sizeof address);
    return address;
}

TEST(SymbolTest, NamesAreTheCompilersOwn)
{
    struct Row {
        char const* name;
        char const* symbol;
        void* address;
    };
    Row const rows[] = {
        {"horvaneSmFactory", HorvaneTool::kFactorySymbol, reinterpret_cast<void*>(&Horvane::horvaneSmFactory)},
        {"ptpTime", HorvaneTool::kPtpTimeSymbol, memberAddress(&Horvane::HorvaneSm::ptpTime)},
        {"utcTime", HorvaneTool::kUtcTimeSymbol, memberAddress(&Horvane::HorvaneSm::utcTime)},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(row.address, nullptr);
        // dlsym gives the address the program uses for that name: the
        // compiler's reference to the declaration must be the same.
        EXPECT_EQ(dlsym(RTLD_DEFAULT, row.symbol), row.address) << row.symbol;
    }
    // Control: a name that is not the declaration's gives another address.
    EXPECT_NE(dlsym(RTLD_DEFAULT, HorvaneTool::kPtpTimeSymbol), memberAddress(&Horvane::HorvaneSm::utcTime));
}

} // namespace
