/*
 * Keeps trace levels by handle name and sends finished trace records to a sink or, without one, to
 * stderr. A setting is parsed into a 16-bit mask, stored under its name and pushed to the live
 * handles of that name; a handle built later picks the stored mask up in its constructor. A
 * message is gathered in a stream and emitted when its TraceHelper is destroyed. One registry,
 * created on first use, holds handles, settings and sink under a single mutex, which is released
 * before the sink is called.
 */
#include <Kel/Trace.h>

#include "internal/TimeText.h"
#include "internal/Unload.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace Kel {
namespace {

struct Registry {
    std::mutex mutex;
    // A multimap, because several handles may carry the same name and a setting reaches them all.
    std::multimap<std::string, TraceHandle*, std::less<>> handles;
    // Levels set for a name, applied to handles built later too.
    std::map<std::string, U16, std::less<>> settings;
    TraceSink sink;
};

void applyLocked(Registry& r, std::string_view name, U16 mask);
bool applySetting(std::string_view setting, Registry* reg);

// Released when the runtime is unloaded (internal/Unload.h), after every
// library whose handles it lists.
constinit internal::Lazy<Registry> theRegistry;

Registry& registry()
{
    return theRegistry.get([] {
        auto* reg = new Registry;
        if (char const* env = std::getenv("KEL_TRACE")) {
            // The new registry is passed in directly: asking registry() for it here would re-enter
            // this initializer.
            if (!applySetting(env, reg))
                std::fprintf(stderr, "KEL_TRACE: ignoring malformed part of \"%s\"\n", env);
        }
        return reg;
    });
}

// A sink still installed when the runtime is unloaded: its code went with
// the library that installed it, so it is never destroyed. Held here so
// that it counts as reachable while the runtime is mapped (at exit).
Registry* volatile abandoned = nullptr; // volatile: written, never read, kept

} // namespace

// Turns a level list into a mask with one bit per level: "1,3-5" sets bits 1, 3, 4 and 5, giving
// 0x3a. Empty text means no levels, like "none". On failure *mask is left as it was.
bool parseTraceLevels(std::string_view text, U16* mask)
{
    auto trim = [](std::string_view s) {
        while (!s.empty() && s.front() == ' ')
            s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ')
            s.remove_suffix(1);
        return s;
    };
    text = trim(text);
    if (text == "all") {
        *mask = 0xffff;
        return true;
    }
    if (text == "none" || text.empty()) {
        *mask = 0;
        return true;
    }
    U16 out = 0;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        // The rest after the comma may be empty, so "1," is accepted as "1", while "1,,2" yields
        // an empty item and fails.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        std::size_t dash = item.find('-');
        auto num = [](std::string_view s, unsigned* v) {
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
            // The number must fill the whole item, so "3x" and the "1 " of "1 - 3" are refused;
            // the limit of 16 keeps the shift within the mask.
            return ec == std::errc{} && p == s.data() + s.size() && *v < 16;
        };
        unsigned lo = 0, hi = 0;
        if (dash == std::string_view::npos) {
            if (!num(item, &lo))
                return false;
            hi = lo;
        } else if (!num(item.substr(0, dash), &lo) || !num(item.substr(dash + 1), &hi) || lo > hi) {
            return false;
        }
        for (unsigned l = lo; l <= hi; ++l)
            out = static_cast<U16>(out | (1u << l));
    }
    *mask = out;
    return true;
}

namespace {
// Remembers the mask for handles still to come and updates the live ones. The caller holds the
// lock, or is the only one that knows the registry.
void applyLocked(Registry& r, std::string_view name, U16 mask)
{
    r.settings.insert_or_assign(std::string(name), mask);
    auto [b, e] = r.handles.equal_range(name);
    for (auto it = b; it != e; ++it)
        it->second->levelsIs(mask);
}
// Parses into `reg` without locking it (used before it is published, and
// under its lock afterwards).
bool applySetting(std::string_view setting, Registry* reg)
{
    // A malformed part makes the result false but does not stop the others: "a:1;b;c:all" gives a
    // the mask 2 and c 0xffff, and returns false. Empty parts between semicolons are not errors.
    bool ok = true;
    while (!setting.empty()) {
        std::size_t semi = setting.find(';');
        std::string_view part = setting.substr(0, semi);
        setting = semi == std::string_view::npos ? std::string_view{} : setting.substr(semi + 1);
        if (part.empty())
            continue;
        std::size_t colon = part.find(':');
        U16 mask = 0;
        // The first colon ends the name, so a name set this way cannot contain one; "a:" is valid
        // and turns a's levels off.
        if (colon == std::string_view::npos || colon == 0 || !parseTraceLevels(part.substr(colon + 1), &mask)) {
            ok = false;
            continue;
        }
        applyLocked(*reg, part.substr(0, colon), mask);
    }
    return ok;
}
} // namespace

// A false result does not mean that nothing changed: the well-formed parts have taken effect.
bool traceSettingIs(std::string_view setting)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return applySetting(setting, &r);
}

bool traceLevelsIs(std::string_view name, std::string_view levels)
{
    U16 mask = 0;
    if (name.empty() || !parseTraceLevels(levels, &mask))
        return false;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    applyLocked(r, name, mask);
    return true;
}

// A record whose helper copied the previous sink before this change is still delivered to that
// one.
void traceSinkIs(TraceSink sink)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.sink = std::move(sink);
}

TraceHandle::TraceHandle(char const* name, bool allOn) : name_(name ? name : ""), levels_(allOn ? 0xffff : 0)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Lookup and listing happen under one lock, so a setting made meanwhile is either found here
    // or applied through the list. A stored setting overrides allOn.
    if (auto it = r.settings.find(name_); it != r.settings.end())
        levels_.store(it->second, std::memory_order_relaxed);
    r.handles.emplace(name_, this);
}

TraceHandle::~TraceHandle()
{
    // Looks at the registry without creating one; with none there is no list to leave.
    Registry* const r = theRegistry.peek();
    if (!r)
        return;
    std::lock_guard lock(r->mutex);
    auto [b, e] = r->handles.equal_range(name_);
    for (auto it = b; it != e; ++it) {
        // Handles may share a name, so the entry is recognised by its address.
        if (it->second == this) {
            r->handles.erase(it);
            break;
        }
    }
}

void internal::releaseTraceRegistry() noexcept
{
    Registry* const r = theRegistry.take();
    // Only an installed sink keeps the registry from being deleted; the two maps are emptied in
    // either case.
    if (r && r->sink) {
        r->handles.clear();
        r->settings.clear();
        abandoned = r;
        return;
    }
    delete r;
}

TraceStream& TraceStream::operator<<(char const* s)
{
    os_ << (s ? s : "(null)");
    return *this;
}

TraceStream& TraceStream::operator<<(std::string_view s)
{
    os_ << s;
    return *this;
}

TraceStream& TraceStream::operator<<(bool b)
{
    os_ << (b ? "true" : "false");
    return *this;
}

TraceStream& TraceStream::operator<<(char c)
{
    os_ << c;
    return *this;
}

TraceStream& TraceStream::operator<<(S64 v)
{
    os_ << v;
    return *this;
}

TraceStream& TraceStream::operator<<(U64 v)
{
    os_ << v;
    return *this;
}

TraceStream& TraceStream::operator<<(double v)
{
    char buf[64];
    // Writes the shortest digits that read back as the same value, whatever the locale: 0.1 gives
    // "0.1".
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    os_ << std::string_view(buf, ec == std::errc{} ? static_cast<std::size_t>(p - buf) : 0);
    return *this;
}

TraceStream& TraceStream::operator<<(void const* p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    os_ << buf;
    return *this;
}

TraceHelper::TraceHelper(TraceHandle const& handle, unsigned level, char const* file, unsigned line,
                         char const* function)
    : handle_(handle), level_(level), file_(file), line_(line), function_(function)
{
}

TraceHelper::~TraceHelper()
{
    std::string const text = stream_.text();
    TraceRecord rec{std::chrono::system_clock::now(), handle_.name(), level_, file_, line_, function_, text};
    Registry& r = registry();
    TraceSink sink;
    {
        std::lock_guard lock(r.mutex);
        // Copied so that the sink runs without the lock: a sink that traces or sets levels itself
        // would otherwise block on the mutex its own thread holds.
        sink = r.sink;
    }
    // An exception that left this destructor would end the process.
    try {
        if (sink) {
            sink(rec);
            return;
        }
        std::string const when = internal::utcText(rec.time);
        std::fprintf(stderr, "%s %s %u %s:%u %s: %s\n", when.c_str(), rec.handle, rec.level, rec.file, rec.line,
                     rec.function, text.c_str());
    } catch (...) {
        // A trace record never takes the traced operation down.
    }
}

} // namespace Kel
