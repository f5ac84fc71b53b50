// Tracing: named handles with 16 levels each, switched at run time, and
// records that cost one load and a test while their level is off.
//
// Levels come from the environment variable KEL_TRACE when a handle is
// built, and from traceLevelsIs() at any time. Syntax:
//     KEL_TRACE="Horvane:1-3,8;Other:all"
// a handle name, a colon, and levels as numbers 0..15, ranges N-M, "all" or
// "none"; several handles separated by ';'.
//
// A record is written as
//     KEL_TRACE_RECORD(handle, level, file, line, function) << "text " << value;
// which builds nothing at all while the level is off.
//
// Cost while a level is on: building one record and handing it to a sink
// takes about 400 ns on the development machine (bench cases *_Trace*, into
// a sink that drops the record: 445 ns for the one level-8 record of a
// ptpTime call, 380 ns each for its 11 level-1 records, 400 ns each for the
// 6 level-3 records of a utcTime call and the 15 level-2 records of a
// sample), and two heap allocations when the text is longer than 15
// characters (the stream's buffer and the copied text), none below. The
// default sink's line on standard error comes on top.
//
// The sink (traceSinkIs) is called synchronously from inside the traced
// operation and may release the traced object; an operation that reads its
// object after a record must hold a reference to it while it traces (the
// state machine's operations do).
#pragma once

#include <Kel/Types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace Kel {

class KEL_EXPORT TraceHandle {
public:
    // `allOn`: every level starts on (otherwise every level starts off).
    // KEL_TRACE, or an earlier traceLevelsIs() for this name, then applies.
    TraceHandle(char const* name, bool allOn);
    ~TraceHandle();
    TraceHandle(TraceHandle const&) = delete;
    TraceHandle& operator=(TraceHandle const&) = delete;

    // Bit N on means level N is on.
    U16 levels() const noexcept { return levels_.load(std::memory_order_relaxed); }
    void levelsIs(U16 mask) noexcept { levels_.store(mask, std::memory_order_relaxed); }
    bool enabled(unsigned level) const noexcept { return level < 16 && ((unsigned{levels()} >> level) & 1u) != 0; }
    char const* name() const noexcept { return name_.c_str(); }

private:
    std::string name_;
    std::atomic<U16> levels_;
};

// Parses a level list ("1-3,8", "all", "none"); false when it is malformed,
// leaving *mask unchanged.
KEL_EXPORT bool parseTraceLevels(std::string_view text, U16* mask);
// Sets the levels of the handle named `name`, now if it exists and when it
// is built otherwise. False for a malformed list (nothing changes).
KEL_EXPORT bool traceLevelsIs(std::string_view name, std::string_view levels);
// Applies a whole setting in the KEL_TRACE syntax; false if any part is
// malformed (the well-formed parts still apply).
KEL_EXPORT bool traceSettingIs(std::string_view setting);

struct TraceRecord {
    std::chrono::system_clock::time_point time;
    char const* handle;
    unsigned level;
    char const* file;
    unsigned line;
    char const* function;
    std::string_view text;
};

using TraceSink = std::function<void(TraceRecord const&)>;
// Replaces where records go; an empty sink restores the default, which
// writes one line per record to standard error:
//     2026-12-22T18:33:32.123456Z Horvane 1 /src/Ptp/Horvane:120 ptpTime: local time is 5
KEL_EXPORT void traceSinkIs(TraceSink sink);

// The text of one record. Numbers print in full: integers in decimal,
// doubles in the shortest form that reads back to the same value, bool as
// "true" or "false", pointers in hex.
class KEL_EXPORT TraceStream {
public:
    TraceStream& operator<<(char const* s);
    TraceStream& operator<<(std::string_view s);
    TraceStream& operator<<(bool b);
    TraceStream& operator<<(char c);
    TraceStream& operator<<(S64 v);
    TraceStream& operator<<(U64 v);
    TraceStream& operator<<(double v);
    TraceStream& operator<<(void const* p);

    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    TraceStream& operator<<(T v)
    {
        if constexpr (std::is_signed_v<T>)
            return *this << static_cast<S64>(v);
        else
            return *this << static_cast<U64>(v);
    }

    // Anything else with a stream insertion.
    template <class T>
        requires(!std::is_arithmetic_v<std::remove_cvref_t<T>> && !std::is_convertible_v<T, char const*> &&
                 requires(std::ostream & os, T const& v) { os << v; })
    TraceStream& operator<<(T const& v)
    {
        os_ << v;
        return *this;
    }

    std::string text() const { return os_.str(); }

private:
    std::ostringstream os_;
};

// Opens one record; its destructor emits it.
class KEL_EXPORT TraceHelper {
public:
    TraceHelper(TraceHandle const& handle, unsigned level, char const* file, unsigned line, char const* function);
    ~TraceHelper();
    TraceHelper(TraceHelper const&) = delete;
    TraceHelper& operator=(TraceHelper const&) = delete;
    TraceStream& stream() { return stream_; }

private:
    TraceHandle const& handle_;
    unsigned level_;
    char const* file_;
    unsigned line_;
    char const* function_;
    TraceStream stream_;
};

// Turns a streamed record into void, for the conditional in KEL_TRACE_RECORD.
struct TraceVoidify {
    void operator&(TraceStream&) const noexcept {}
};

} // namespace Kel

// The level test comes first; the helper and every streamed argument are
// built only when the level is on. The whole record is one expression, so it
// is safe as the body of an unbraced if.
// NOLINTBEGIN(bugprone-macro-parentheses): the record stays an open expression, so that the caller can stream into it.
#define KEL_TRACE_RECORD(handle, level, file, line, function)                                                          \
    KEL_TRACE_RECORD_IF(true, handle, level, file, line, function)

// As KEL_TRACE_RECORD, written only where `condition` holds; it is tested
// first, so a condition that is false at compile time leaves no code at all,
// not even the level test (and `handle` is not evaluated).
#define KEL_TRACE_RECORD_IF(condition, handle, level, file, line, function)                                            \
    !((condition) && (handle).enabled(level))                                                                          \
        ? (void)0                                                                                                      \
        : ::Kel::TraceVoidify() & ::Kel::TraceHelper((handle), (level), (file), (line), (function)).stream()
// NOLINTEND(bugprone-macro-parentheses)
