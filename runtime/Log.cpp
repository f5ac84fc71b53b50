#include <Kel/Log.h>

#include "internal/TimeText.h"

#include <cstdio>
#include <map>
#include <string>

namespace Kel {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, LogHandle*, std::less<>> handles;
    LogSink sink;
};

Registry& registry()
{
    static Registry* r = new Registry; // leaked: handles die during static destruction
    return *r;
}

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
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.handles.find(name_.view()); it != r.handles.end() && it->second == this)
        r.handles.erase(it);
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
    interval_ = interval;
    inWindow_ = 0;
}

bool LogHandle::admit(U64* suppressedBefore)
{
    std::lock_guard lock(limitMutex_);
    if (burst_ != 0) {
        auto const now = std::chrono::steady_clock::now();
        if (inWindow_ == 0 || now - windowStart_ >= interval_) {
            windowStart_ = now;
            inWindow_ = 0;
        }
        if (inWindow_ >= burst_) {
            ++suppressedSinceEmit_;
            return false;
        }
        ++inWindow_;
    }
    *suppressedBefore = suppressedSinceEmit_;
    suppressedSinceEmit_ = 0;
    return true;
}

void logSinkIs(LogSink sink)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.sink = std::move(sink);
}

void log(LogHandle& handle, long long const& value)
{
    handle.raised_.fetch_add(1, std::memory_order_relaxed);
    handle.last_.store(value, std::memory_order_relaxed);
    U64 suppressedBefore = 0;
    if (!handle.admit(&suppressedBefore))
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
