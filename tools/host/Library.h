// libHorvane.so, loaded at run time the way an agent loads it: dlopen by
// path, then the factory and the two conversions by their C++ symbol names.
// The tool links the runtime and the records itself; it never links the
// state machine's library.
#pragma once

#include <Ptp/Horvane.h>

#include <string>
#include <vector>

namespace HorvaneTool {

using Kel::U64;

// The symbols as the Itanium C++ ABI names them (U64 is `unsigned long`,
// "m", on the LP64 targets we build for). tests/tool/SymbolTest.cpp checks
// each against the name the compiler gives the declaration in Horvane.h.
inline constexpr char kFactorySymbol[] =
    "_ZN7Horvane16horvaneSmFactoryERKN3Kel3PtrIKN3Ptp6HwTimeEEERKNS1_IKNS2_6StatusEEERKNS1_IKNS2_6ConfigEEE";
inline constexpr char kPtpTimeSymbol[] = "_ZNK7Horvane9HorvaneSm7ptpTimeEm";
inline constexpr char kUtcTimeSymbol[] = "_ZNK7Horvane9HorvaneSm7utcTimeEm";

// Where the tool looks for the library, in order: `--library PATH`, else
// the environment variable HORVANE_LIBRARY, else beside the executable (the
// build tree's layout, then the installed one). An explicit path without a
// '/' is taken as a file in the working directory, never searched for in
// the loader's library path.
std::vector<std::string> libraryCandidates(std::string const& explicitPath);

class Library {
public:
    // Loads the first candidate that opens and checks it; throws UsageError
    // naming every path tried and why it failed.
    static Library load(std::string const& explicitPath);

    // A new state machine over the three records (any may be null).
    Kel::Ptr<Horvane::HorvaneSm> smIs(Kel::Ptr<Ptp::HwTime const> const& hwTime,
                                      Kel::Ptr<Ptp::Status const> const& status,
                                      Kel::Ptr<Ptp::Config const> const& config) const;
    U64 ptpTime(Horvane::HorvaneSm const& sm, U64 localTime) const { return ptpTime_(&sm, localTime); }
    U64 utcTime(Horvane::HorvaneSm const& sm, U64 localTime) const { return utcTime_(&sm, localTime); }
    std::string const& path() const { return path_; }

private:
    using Factory = decltype(&Horvane::horvaneSmFactory);
    // A const member function taking one U64, called as the ABI passes it:
    // the object's address first.
    using Query = U64 (*)(Horvane::HorvaneSm const*, U64);

    Library(std::string path, Factory factory, Query ptpTimeFn, Query utcTimeFn);

    // The handle is never closed: the state machine's code, its log handle
    // and its module record must outlive every object the tool holds.
    std::string path_;
    Factory factory_;
    Query ptpTime_;
    Query utcTime_;
};

} // namespace HorvaneTool
