// Log messages: a handle defines a message once; Kel::log raises it.
//
// A message that its caller raises on every call must not flood the log, so
// each handle has a rate limit: at most `burst` messages reach the sink in
// any window of `interval` (by default 5 per 10 s). Raises beyond that are
// counted as suppressed, and the next message that gets through carries the
// number suppressed before it. Every raise is counted in raised(), whether
// or not it reached the sink.
//
// A suppressed raise is cheap, as a message raised on every conversion must
// be: an atomic count, a few loads and, once per up to 64 raises, a read of
// the coarse monotonic clock; no lock. Windows are measured on that clock
// (a resolution of one kernel tick, a few ms); after raises came faster
// than one per 15 us, a window's end may be seen up to 63 raises late.
//
// The sink is called synchronously from inside the raising operation and
// may release the object that raised the message (the state machine reads
// nothing of itself after its log call).
#pragma once

#include <Kel/String.h>
#include <Kel/Types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

// A member of an exported class that only the runtime calls: not
// interposable, so that calls to it inside the runtime are direct.
#define KEL_INTERNAL __attribute__((visibility("hidden")))

namespace Kel {

// Severity as syslog numbers it: 0 is the most severe.
enum class LogSeverity : U8 {
    emergency = 0,
    alert = 1,
    critical = 2,
    error = 3,
    warning = 4,
    notice = 5,
    info = 6,
    debug = 7,
};
KEL_EXPORT char const* logSeverityName(LogSeverity s);

using Seconds = std::chrono::duration<S64>;

class KEL_EXPORT LogHandle {
public:
    static constexpr U32 kDefaultBurst = 5;
    static constexpr std::chrono::seconds kDefaultInterval{10};

    // `text1` is the message, with one "%s" for the raised value; `text2`
    // says what happened and `text3` what to check. `holdOff`, `threshold`
    // and the two counts are the agent platform's alarm parameters: kept for
    // the host to read, not interpreted here.
    LogHandle(String name, LogSeverity severity, String text1, String text2, String text3, Seconds holdOff,
              double threshold, U32 count1, U32 count2);
    ~LogHandle();
    LogHandle(LogHandle const&) = delete;
    LogHandle& operator=(LogHandle const&) = delete;

    String const& name() const { return name_; }
    LogSeverity severity() const { return severity_; }
    String const& text1() const { return text1_; }
    String const& text2() const { return text2_; }
    String const& text3() const { return text3_; }
    Seconds holdOff() const { return holdOff_; }
    double threshold() const { return threshold_; }
    U32 count1() const { return count1_; }
    U32 count2() const { return count2_; }

    // Raises since construction, emitted or not.
    U64 raised() const { return raised_.load(std::memory_order_relaxed); }
    U64 emitted() const { return emitted_.load(std::memory_order_relaxed); }
    U64 suppressed() const { return raised() - emitted(); }
    // The value of the last raise.
    long long lastValue() const { return last_.load(std::memory_order_relaxed); }

    // Kel::log(*this, value), with the suppressed path inline at the
    // caller: for a message raised on every conversion.
    void raise(long long value)
    {
        U64 const n = raised_.fetch_add(1, std::memory_order_relaxed) + 1;
        last_.store(value, std::memory_order_relaxed);
        if (windowFull_.load(std::memory_order_acquire)) {
            U32 const skips = clockSkips_.load(std::memory_order_relaxed);
            if (skips != 0) {
                clockSkips_.store(skips - 1, std::memory_order_relaxed);
                return;
            }
        }
        raiseChecked(n, value);
    }

    // `burst` 0 switches the limit off.
    void rateLimitIs(U32 burst, std::chrono::nanoseconds interval);

    // The handle with this name, or null (handles register themselves).
    static LogHandle* find(std::string_view name);

private:
    friend void log(LogHandle&, long long const&);
    // raise() past its first test: raise number `n` (counted from 1) with
    // its value.
    void raiseChecked(U64 n, long long value);
    // The rate limit on the path where the message is suppressed, with a
    // clock read and no lock; true when the raise is suppressed.
    KEL_INTERNAL bool suppressedQuickly() noexcept;
    // True when raise number `n` may reach the sink; *suppressedBefore gets
    // the raises suppressed since the last emitted one. Takes the lock.
    KEL_INTERNAL bool admit(U64 n, U64* suppressedBefore);

    String name_;
    LogSeverity severity_;
    String text1_, text2_, text3_;
    Seconds holdOff_;
    double threshold_;
    U32 count1_, count2_;

    std::atomic<U64> raised_{0};
    std::atomic<U64> emitted_{0};
    std::atomic<long long> last_{0};

    // Read without the lock on the suppressed path; written under it, but
    // for the clock-read cadence, which any thread may move (a lost update
    // only shifts the next clock read).
    std::atomic<bool> windowFull_{false};
    std::atomic<S64> windowStartNs_{0}; // CLOCK_MONOTONIC_COARSE
    std::atomic<S64> intervalNs_{std::chrono::nanoseconds(kDefaultInterval).count()};
    std::atomic<U32> clockSkips_{0};  // suppressed raises left before the next clock read
    std::atomic<U32> clockEvery_{1};  // suppressed raises per clock read
    std::atomic<S64> lastClockNs_{0}; // the last clock read of the suppressed path

    std::mutex limitMutex_;
    U32 burst_ = kDefaultBurst;
    U32 inWindow_ = 0;
    U64 raisedAtLastEmit_ = 0;
};

struct LogRecord {
    std::chrono::system_clock::time_point time;
    LogHandle const* handle;
    std::string text;     // text1 with its %s filled
    long long value;      // the raised value
    U64 suppressedBefore; // raises suppressed since the previous record
};

using LogSink = std::function<void(LogRecord const&)>;
// Replaces where messages go; an empty sink restores the default, which
// writes one line per message to standard error:
//     2026-12-22T18:33:32.123456Z warning PTP_TIME_DISCREPANCY: Local vs ... detected: 50
KEL_EXPORT void logSinkIs(LogSink sink);

// Raises the handle's message with `value` filling the %s of text 1.
KEL_EXPORT void log(LogHandle& handle, long long const& value);

} // namespace Kel
