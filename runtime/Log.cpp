#include <Kel/Log.h>

#include "internal/TimeText.h"
#include "internal/Unload.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

namespace Kel {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, LogHandle*, std::less<>> handles;
    LogSink sink;
};

// Released when the runtime is unloaded (internal/Unload.h), after every
// library whose handles it lists.
constinit internal::Lazy<Registry> theRegistry;

Registry& registry() { return theRegistry.get(); }

// A sink still installed when the runtime is unloaded: its code went with
// the library that installed it, so it is never destroyed. Held here so
// that it counts as reachable while the runtime is mapped (at exit).
Registry* volatile abandoned = nullptr; // volatile: written, never read, kept

// text1 with its first "%s" replaced by the value; a text without one gets
// the value appended, so it is never lost.
std::string fill(std::string_view text, long long value)
{
    std::string const v = std::to_string(value);
    std::size_t at = text.find("%s");
    if (at == std::string_view::npos)
        return std::string(text) + " " + v;
    std::string out(text.substr(0, at));
    out += v;
    out += text.substr(at + 2);
    return out;
}

} // namespace

char const* logSeverityName(LogSeverity s)
{
    static char const* const names[] = {"emergency", "alert",  "critical", "error",
                                        "warning",   "notice", "info",     "debug"};
    auto i = static_cast<unsigned>(s);
    return i < 8 ? names[i] : "unknown";
}

LogHandle::LogHandle(String name, LogSeverity severity, String text1, String text2, String text3, Seconds holdOff,
                     double threshold, U32 count1, U32 count2)
    : name_(std::move(name)), severity_(severity), text1_(std::move(text1)), text2_(std::move(text2)),
      text3_(std::move(text3)), holdOff_(holdOff), threshold_(threshold), count1_(count1), count2_(count2)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.handles.insert_or_assign(std::string(name_.view()), this);
}

LogHandle::~LogHandle()
{
    Registry* const r = theRegistry.peek();
    if (!r)
        return;
    std::lock_guard lock(r->mutex);
    if (auto it = r->handles.find(name_.view()); it != r->handles.end() && it->second == this)
        r->handles.erase(it);
}

void internal::releaseLogRegistry() noexcept
{
    Registry* const r = theRegistry.take();
    if (r && r->sink) {
        r->handles.clear();
        abandoned = r;
        return;
    }
    delete r;
}

LogHandle* LogHandle::find(std::string_view name)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.handles.find(name);
    return it == r.handles.end() ? nullptr : it->second;
}

void LogHandle::rateLimitIs(U32 burst, std::chrono::nanoseconds interval)
{
    std::lock_guard lock(limitMutex_);
    burst_ = burst;
    intervalNs_.store(interval.count(), std::memory_order_relaxed);
    inWindow_ = 0;
    windowFull_.store(false, std::memory_order_relaxed);
}

namespace {

// Nanoseconds of CLOCK_MONOTONIC_COARSE: a read of the vDSO's tick-updated
// copy (about 10 ns here, a third of a full monotonic read), good to one
// kernel tick.
S64 coarseNowNs() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<S64>(ts.tv_sec) * 1000000000 + static_cast<S64>(ts.tv_nsec);
}

// The suppressed path reads the clock once per `clockEvery_` raises, a
// number that doubles (up to kMaxClockEvery) while those reads come less
// than kClockGapNs apart and falls back to 1 when they come 4 * kClockGapNs
// or more apart. Raises on every conversion (millions a second) cost a
// clock read per 64; rare raises read it each time. The price: when raises
// stop coming fast, the end of a window is seen up to kMaxClockEvery - 1
// raises late (the counts stay exact).
constexpr U32 kMaxClockEvery = 64;
constexpr S64 kClockGapNs = 1000000;

} // namespace

bool LogHandle::suppressedQuickly() noexcept
{
    if (!windowFull_.load(std::memory_order_acquire))
        return false;
    S64 const now = coarseNowNs();
    if (now - windowStartNs_.load(std::memory_order_relaxed) >= intervalNs_.load(std::memory_order_relaxed))
        return false; // the window is over: the locked path opens the next
    U32 every = clockEvery_.load(std::memory_order_relaxed);
    S64 const gap = now - lastClockNs_.exchange(now, std::memory_order_relaxed);
    if (gap < kClockGapNs && every < kMaxClockEvery)
        every *= 2;
    else if (gap >= 4 * kClockGapNs)
        every = 1;
    clockEvery_.store(every, std::memory_order_relaxed);
    clockSkips_.store(every - 1, std::memory_order_relaxed);
    return true;
}

bool LogHandle::admit(U64 n, U64* suppressedBefore)
{
    std::lock_guard lock(limitMutex_);
    if (burst_ != 0) {
        S64 const now = coarseNowNs();
        if (inWindow_ == 0 ||
            now - windowStartNs_.load(std::memory_order_relaxed) >= intervalNs_.load(std::memory_order_relaxed)) {
            windowStartNs_.store(now, std::memory_order_relaxed);
            inWindow_ = 0;
            windowFull_.store(false, std::memory_order_relaxed);
        }
        if (inWindow_ >= burst_)
            return false;
        if (++inWindow_ >= burst_) {
            // From here on the suppressed path decides without the lock.
            lastClockNs_.store(now, std::memory_order_relaxed);
            clockEvery_.store(1, std::memory_order_relaxed);
            clockSkips_.store(0, std::memory_order_relaxed);
            windowFull_.store(true, std::memory_order_release);
        }
    }
    // The raises between the last emitted one and this were suppressed.
    // Raises of other threads may reach here out of their order: one that
    // comes late counts nothing, so that no figure is counted twice.
    *suppressedBefore = n > raisedAtLastEmit_ ? n - raisedAtLastEmit_ - 1 : 0;
    if (n > raisedAtLastEmit_)
        raisedAtLastEmit_ = n;
    return true;
}

void logSinkIs(LogSink sink)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.sink = std::move(sink);
}

void log(LogHandle& handle, long long const& value) { handle.raise(value); }

void LogHandle::raiseChecked(U64 n, long long value)
{
    LogHandle& handle = *this;
    if (handle.suppressedQuickly())
        return;
    U64 suppressedBefore = 0;
    if (!handle.admit(n, &suppressedBefore))
        return;
    handle.emitted_.fetch_add(1, std::memory_order_relaxed);
    try {
        LogRecord rec{std::chrono::system_clock::now(), &handle, fill(handle.text1().view(), value), value,
                      suppressedBefore};
        LogSink sink;
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            sink = r.sink;
        }
        if (sink) {
            sink(rec);
            return;
        }
        std::string const when = internal::utcText(rec.time);
        if (suppressedBefore)
            std::fprintf(stderr, "%s %s %s: %s (%llu similar messages suppressed before this one)\n", when.c_str(),
                         logSeverityName(handle.severity()), handle.name().c_str(), rec.text.c_str(),
                         static_cast<unsigned long long>(suppressedBefore));
        else
            std::fprintf(stderr, "%s %s %s: %s\n", when.c_str(), logSeverityName(handle.severity()),
                         handle.name().c_str(), rec.text.c_str());
    } catch (...) {
        // Logging never takes the caller down.
    }
}

} // namespace Kel
