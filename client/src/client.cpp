// libhorvane-client: the reader of the clock segment (horvane/client.h).
// The fast path, horvane_client_now, is one clock_gettime (the vDSO for
// CLOCK_REALTIME), one sequence-locked copy of the segment's fields and
// integer arithmetic; it writes nothing but the caller's result.
#include "horvane/client.h"

#include "horvane/clock_segment.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

using U64 = std::uint64_t;
using S64 = std::int64_t;
__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 S128;

constexpr U64 kNsPerS = 1'000'000'000;
constexpr U64 kNsPerDay = 86'400 * kNsPerS;
// The largest bound a read gives (ns, about 146 years): beyond it the
// interval means nothing and the sums below could wrap.
constexpr U64 kMaxBoundNs = U64{1} << 62;

// The fields of one write, copied out of the segment under the sequence lock.
struct Snapshot {
    U64 magic, generation, updateLocal, updateInterval, session;
    U64 anchorLocal, anchorPtp, rateNumerator, bound, boundLocal, boundGrowth, holdoverGrowth;
    U64 validFrom, validUntil;
    // Widened to 64 bits: two adjacent 32-bit stores read back as one 64-bit
    // load (the compiler merges the tests of status and flags) would stall
    // on store forwarding, a third of a read's own cost.
    U64 status, flags, rateShift;
    std::uint32_t version, size;
    std::int32_t utcOffset;
};

void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// 0 or HORVANE_CLIENT_E_BUSY after every retry met a write.
int snapshotOf(horvane_clock_segment const* s, Snapshot& out)
{
    for (int attempt = 0; attempt < HORVANE_CLIENT_MAX_RETRIES; ++attempt) {
        U64 const begin = horvane_segment_read_begin(s);
        if ((begin & 1u) != 0) {
            pause();
            continue;
        }
        out.magic = horvane_segment_load64(&s->magic);
        out.version = horvane_segment_load32(&s->version);
        out.size = horvane_segment_load32(&s->size);
        out.generation = horvane_segment_load64(&s->generation);
        out.updateLocal = horvane_segment_load64(&s->update_local_ns);
        out.updateInterval = horvane_segment_load64(&s->update_interval_ns);
        out.status = horvane_segment_load32(&s->status);
        out.flags = horvane_segment_load32(&s->flags);
        out.utcOffset =
            static_cast<std::int32_t>(horvane_segment_load32(reinterpret_cast<std::uint32_t const*>(&s->utc_offset_s)));
        out.session = horvane_segment_load64(&s->session);
        out.anchorLocal = horvane_segment_load64(&s->anchor_local_ns);
        out.anchorPtp = horvane_segment_load64(&s->anchor_ptp_ns);
        out.rateNumerator = horvane_segment_load64(&s->rate_numerator);
        out.rateShift = horvane_segment_load32(&s->rate_shift);
        out.bound = horvane_segment_load64(&s->bound_ns);
        out.boundLocal = horvane_segment_load64(&s->bound_local_ns);
        out.boundGrowth = horvane_segment_load64(&s->bound_growth);
        out.holdoverGrowth = horvane_segment_load64(&s->holdover_growth);
        out.validFrom = horvane_segment_load64(&s->valid_from_local_ns);
        out.validUntil = horvane_segment_load64(&s->valid_until_local_ns);
        if (horvane_segment_read_valid(s, begin))
            return 0;
    }
    return HORVANE_CLIENT_E_BUSY;
}

// The same from bytes that nobody writes (a copy): no lock needed.
void snapshotOfCopy(horvane_clock_segment const& s, Snapshot& out)
{
    out.magic = s.magic;
    out.version = s.version;
    out.size = s.size;
    out.generation = s.generation;
    out.updateLocal = s.update_local_ns;
    out.updateInterval = s.update_interval_ns;
    out.status = s.status;
    out.flags = s.flags;
    out.utcOffset = s.utc_offset_s;
    out.session = s.session;
    out.anchorLocal = s.anchor_local_ns;
    out.anchorPtp = s.anchor_ptp_ns;
    out.rateNumerator = s.rate_numerator;
    out.rateShift = s.rate_shift;
    out.bound = s.bound_ns;
    out.boundLocal = s.bound_local_ns;
    out.boundGrowth = s.bound_growth;
    out.holdoverGrowth = s.holdover_growth;
    out.validFrom = s.valid_from_local_ns;
    out.validUntil = s.valid_until_local_ns;
}

// The header's checks: 0 or the error.
int headerCheck(U64 magic, std::uint32_t version, std::uint32_t size)
{
    if (magic != HORVANE_SEGMENT_MAGIC)
        return HORVANE_CLIENT_E_NOT_SEGMENT;
    if (version != HORVANE_SEGMENT_VERSION)
        return HORVANE_CLIENT_E_VERSION;
    if (size != HORVANE_SEGMENT_SIZE)
        return HORVANE_CLIENT_E_SIZE;
    return 0;
}

// PTP time at `t` from the model, exact: anchorPtp + trunc(num * d / 2^shift).
// false when the scaled elapsed time does not fit 64 bits.
bool ptpAt(Snapshot const& s, U64 t, U64& ptp)
{
    S64 const d = static_cast<S64>(t - s.anchorLocal);
    S128 const product = static_cast<S128>(s.rateNumerator) * d; // |product| < 2^127
    bool const negative = product < 0;
    U128 const magnitude = (negative ? -static_cast<U128>(product) : static_cast<U128>(product)) >> s.rateShift;
    if (magnitude > (negative ? U128{U64{1} << 63} : U128{U64{1} << 63} - 1))
        return false;
    U64 const m = static_cast<U64>(magnitude);
    ptp = negative ? s.anchorPtp - m : s.anchorPtp + m;
    return true;
}

// The bound at `t` (ns): bound + ceil(growth |t - boundLocal| / 2^shift);
// false beyond kMaxBoundNs.
bool boundAt(Snapshot const& s, U64 t, U64 growth, U64& bound)
{
    U64 const distance = t >= s.boundLocal ? t - s.boundLocal : s.boundLocal - t;
    U128 const one = U128{1} << s.rateShift;
    U128 const extra = (static_cast<U128>(growth) * distance + (one - 1)) >> s.rateShift;
    if (s.bound > kMaxBoundNs || extra > kMaxBoundNs - s.bound)
        return false;
    bound = s.bound + static_cast<U64>(extra);
    return true;
}

void notSynchronized(horvane_reading& r, int status, int reason)
{
    r.status = status;
    r.reason = reason;
}

// What a reader makes of one write's fields for the reading `t`, judged
// at `nowLocal`. The checks come first: a segment that is not one of
// ours, a writer that changed, stopped or went quiet, and a reading outside
// the model's time are never synchronized.
int convert(Snapshot const& s, U64 ownGeneration, S64 grace, U64 nowLocal, U64 t, horvane_reading& out)
{
    if (int const e = headerCheck(s.magic, s.version, s.size))
        return e;
    if (s.rateShift > 62)
        return HORVANE_CLIENT_E_NOT_SEGMENT; // no writer writes it
    horvane_reading r{};
    r.local_ns = t;
    r.generation = s.generation;
    r.session = s.session;
    r.utc_offset_s = s.utcOffset;
    r.leap = (s.flags & HORVANE_SEGMENT_LEAP61) != 0 ? 1 : (s.flags & HORVANE_SEGMENT_LEAP59) != 0 ? -1 : 0;
    r.age_ns = static_cast<S64>(nowLocal - s.updateLocal);
    r.status = HORVANE_CLIENT_SYNCHRONIZED;
    r.reason = HORVANE_CLIENT_OK;
    U64 const stale = s.updateInterval + static_cast<U64>(grace);
    bool holdModel = true;
    if (ownGeneration != 0 && s.generation != ownGeneration) {
        notSynchronized(r, HORVANE_CLIENT_UNKNOWN, HORVANE_CLIENT_GENERATION_CHANGED);
    } else if ((s.flags & HORVANE_SEGMENT_WRITER_STOPPED) != 0) {
        notSynchronized(r, HORVANE_CLIENT_UNKNOWN, HORVANE_CLIENT_WRITER_STOPPED);
    } else if (r.age_ns < -grace) {
        // The local clock went back past the writer's last update: it was
        // stepped, and the model's anchor is in another time.
        notSynchronized(r, HORVANE_CLIENT_UNKNOWN, HORVANE_CLIENT_CLOCK_STEPPED);
    } else if (s.updateInterval > kMaxBoundNs || (r.age_ns > 0 && static_cast<U64>(r.age_ns) > stale)) {
        notSynchronized(r, HORVANE_CLIENT_UNKNOWN, HORVANE_CLIENT_WRITER_STALE);
    } else if (s.status == HORVANE_SEGMENT_SYNCHRONIZED && (s.flags & HORVANE_SEGMENT_HAS_ANCHOR) != 0) {
        if (t < s.validFrom) {
            notSynchronized(r, HORVANE_CLIENT_FREE_RUNNING, HORVANE_CLIENT_OUTSIDE_SESSION);
            holdModel = false; // the model is not that of the reading's time
        } else if (t > s.validUntil) {
            notSynchronized(r, HORVANE_CLIENT_FREE_RUNNING, HORVANE_CLIENT_SYNC_TOO_OLD);
        }
    } else if (s.status == HORVANE_SEGMENT_FREE_RUNNING || s.status == HORVANE_SEGMENT_SYNCHRONIZED) {
        notSynchronized(r, HORVANE_CLIENT_FREE_RUNNING, HORVANE_CLIENT_WRITER_LOCAL);
    } else {
        notSynchronized(r, HORVANE_CLIENT_UNKNOWN, HORVANE_CLIENT_WRITER_NO_DATA);
    }
    if (r.status != HORVANE_CLIENT_UNKNOWN && holdModel && (s.flags & HORVANE_SEGMENT_HAS_ANCHOR) != 0) {
        U64 mid = 0;
        U64 bound = 0;
        U64 const growth = r.status == HORVANE_CLIENT_SYNCHRONIZED ? s.boundGrowth : s.holdoverGrowth;
        if (!ptpAt(s, t, mid) || !boundAt(s, t, growth, bound) || mid < bound || mid + bound < mid) {
            if (r.status == HORVANE_CLIENT_SYNCHRONIZED)
                return HORVANE_CLIENT_E_RANGE;
        } else {
            r.has_ptp = 1;
            r.ptp.earliest_ns = mid - bound;
            r.ptp.latest_ns = mid + bound;
        }
    }
    if (r.has_ptp && (s.flags & HORVANE_SEGMENT_UTC_VALID) != 0 && (s.flags & HORVANE_SEGMENT_PTP_TIMESCALE) != 0 &&
        s.utcOffset >= 0 && s.utcOffset <= 65535) {
        U64 const offset = static_cast<U64>(s.utcOffset) * kNsPerS;
        if (r.ptp.earliest_ns >= offset + kNsPerS) {
            r.has_utc = 1;
            r.utc.earliest_ns = r.ptp.earliest_ns - offset;
            r.utc.latest_ns = r.ptp.latest_ns - offset;
            // A leap at the end of the UTC day changes the offset there by
            // one second: an interval that reaches within 1 s of midnight
            // takes both sides of it.
            if (r.leap != 0 && r.utc.latest_ns + kNsPerS >= (r.utc.earliest_ns / kNsPerDay + 1) * kNsPerDay) {
                if (r.leap > 0)
                    r.utc.earliest_ns -= kNsPerS;
                else
                    r.utc.latest_ns += kNsPerS;
            }
        }
    }
    out = r;
    return 0;
}

constexpr clockid_t phcClockId(int fd) { return static_cast<clockid_t>((~static_cast<unsigned>(fd) << 3) | 3u); }

// One open segment: its descriptors, the clock its readings are taken on,
// the mapping and the generation it was opened at.
struct Mapping {
    int fd = -1;
    int clockFd = -1;
    clockid_t clock = CLOCK_REALTIME;
    horvane_clock_segment const* segment = nullptr;
    U64 generation = 0;

    void release()
    {
        if (segment)
            ::munmap(const_cast<horvane_clock_segment*>(segment), HORVANE_SEGMENT_SIZE);
        if (fd >= 0)
            ::close(fd);
        if (clockFd >= 0)
            ::close(clockFd);
        *this = Mapping{};
    }
};

} // namespace

// Whole cache lines of its own: readers on many threads load these fields,
// and no other object's writes may share a line with them.
struct alignas(64) horvane_client {
    std::string path;
    Mapping map;
    S64 grace = HORVANE_CLIENT_DEFAULT_GRACE_NS;
};

namespace {

// Opens, checks and maps the segment at `path`: 0 or the error (errno kept
// for HORVANE_CLIENT_E_OPEN).
int mapSegment(std::string const& path, Mapping& m)
{
    // O_NOFOLLOW: a link put in the segment's place is refused, not followed.
    m.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (m.fd < 0) {
        int const e = errno == ELOOP ? HORVANE_CLIENT_E_NOT_SEGMENT : HORVANE_CLIENT_E_OPEN;
        return e;
    }
    struct stat st {};
    if (::fstat(m.fd, &st) != 0) {
        int const saved = errno;
        m.release();
        errno = saved;
        return HORVANE_CLIENT_E_OPEN;
    }
    if (!S_ISREG(st.st_mode)) {
        m.release();
        return HORVANE_CLIENT_E_NOT_SEGMENT;
    }
    // The header from the file first: a short file is never mapped (a read
    // beyond its end would be SIGBUS).
    horvane_clock_segment head{};
    ssize_t const got = ::pread(m.fd, &head, sizeof head, 0);
    if (got < 16 || static_cast<U64>(st.st_size) < 16) {
        m.release();
        return got < 0 ? HORVANE_CLIENT_E_OPEN : HORVANE_CLIENT_E_SIZE;
    }
    if (int const e = headerCheck(head.magic, head.version, head.size)) {
        m.release();
        return e;
    }
    if (static_cast<U64>(got) < sizeof head || static_cast<U64>(st.st_size) < sizeof head) {
        m.release();
        return HORVANE_CLIENT_E_SIZE;
    }
    void* const p = ::mmap(nullptr, HORVANE_SEGMENT_SIZE, PROT_READ, MAP_SHARED, m.fd, 0);
    if (p == MAP_FAILED) {
        int const saved = errno;
        m.release();
        errno = saved;
        return HORVANE_CLIENT_E_OPEN;
    }
    m.segment = static_cast<horvane_clock_segment const*>(p);
    // The generation is written once, before the file is renamed into
    // place: no write of the sequence lock changes it.
    m.generation = horvane_segment_load64(&m.segment->generation);
    // The clock: written once before the segment was renamed into place.
    if (head.clock_kind == HORVANE_SEGMENT_CLOCK_PHC) {
        char device[sizeof head.clock_device + 1] = {};
        std::memcpy(device, head.clock_device, sizeof head.clock_device);
        m.clockFd = ::open(device, O_RDONLY | O_CLOEXEC);
        if (m.clockFd < 0) {
            int const saved = errno;
            m.release();
            errno = saved;
            return HORVANE_CLIENT_E_CLOCK;
        }
        m.clock = phcClockId(m.clockFd);
    } else if (head.clock_kind != HORVANE_SEGMENT_CLOCK_REALTIME) {
        m.release();
        return HORVANE_CLIENT_E_NOT_SEGMENT;
    }
    return 0;
}

int readClock(horvane_client const* c, U64& ns)
{
    timespec ts{};
    if (::clock_gettime(c->map.clock, &ts) != 0 || ts.tv_sec < 0)
        return HORVANE_CLIENT_E_CLOCK;
    ns = static_cast<U64>(ts.tv_sec) * kNsPerS + static_cast<U64>(ts.tv_nsec);
    return 0;
}

int readAt(horvane_client const* c, bool now, U64 t, horvane_reading* out)
{
    if (!c || !out)
        return HORVANE_CLIENT_E_ARGUMENT;
    U64 nowLocal = 0;
    if (int const e = readClock(c, nowLocal))
        return e;
    Snapshot s;
    if (int const e = snapshotOf(c->map.segment, s))
        return e;
    return convert(s, c->map.generation, c->grace, nowLocal, now ? nowLocal : t, *out);
}

} // namespace

extern "C" {

horvane_client* horvane_client_open(char const* path, int* error)
{
    int e = HORVANE_CLIENT_E_ARGUMENT;
    if (path) {
        auto* c = new (std::nothrow) horvane_client;
        if (!c) {
            e = HORVANE_CLIENT_E_OPEN;
            errno = ENOMEM;
        } else {
            c->path = path;
            e = mapSegment(c->path, c->map);
            if (e == 0)
                return c;
            int const saved = errno;
            delete c;
            errno = saved;
        }
    }
    if (error)
        *error = e;
    return nullptr;
}

void horvane_client_close(horvane_client* client)
{
    if (!client)
        return;
    client->map.release();
    delete client;
}

int horvane_client_reopen(horvane_client* client)
{
    if (!client)
        return HORVANE_CLIENT_E_ARGUMENT;
    Mapping fresh;
    if (int const e = mapSegment(client->path, fresh))
        return e;
    client->map.release();
    client->map = fresh;
    return 0;
}

void horvane_client_grace_is(horvane_client* client, int64_t grace_ns)
{
    if (client)
        client->grace = grace_ns < 0 ? 0 : grace_ns > S64{1} << 62 ? S64{1} << 62 : grace_ns;
}

int horvane_client_local_now(horvane_client const* client, uint64_t* local_ns)
{
    if (!client || !local_ns)
        return HORVANE_CLIENT_E_ARGUMENT;
    U64 ns = 0;
    if (int const e = readClock(client, ns))
        return e;
    *local_ns = ns;
    return 0;
}

int horvane_client_now(horvane_client const* client, horvane_reading* out) { return readAt(client, true, 0, out); }

int horvane_client_at(horvane_client const* client, uint64_t local_ns, horvane_reading* out)
{
    return readAt(client, false, local_ns, out);
}

int horvane_client_convert(void const* segment, uint64_t bytes, uint64_t own_generation, int64_t grace_ns,
                           uint64_t now_local_ns, uint64_t local_ns, horvane_reading* out)
{
    if (!segment || !out)
        return HORVANE_CLIENT_E_ARGUMENT;
    horvane_clock_segment copy{};
    std::memcpy(&copy, segment, bytes < sizeof copy ? bytes : sizeof copy);
    if (bytes < 16)
        return HORVANE_CLIENT_E_SIZE;
    if (int const e = headerCheck(copy.magic, copy.version, copy.size))
        return e;
    if (bytes < sizeof copy)
        return HORVANE_CLIENT_E_SIZE;
    Snapshot s;
    snapshotOfCopy(copy, s);
    return convert(s, own_generation, grace_ns < 0 ? 0 : grace_ns, now_local_ns, local_ns, *out);
}

char const* horvane_client_status_name(int status)
{
    switch (status) {
    case HORVANE_CLIENT_SYNCHRONIZED:
        return "synchronized";
    case HORVANE_CLIENT_FREE_RUNNING:
        return "free running";
    default:
        return "unknown";
    }
}

char const* horvane_client_reason_text(int reason)
{
    switch (reason) {
    case HORVANE_CLIENT_OK:
        return "synchronized";
    case HORVANE_CLIENT_WRITER_NO_DATA:
        return "the writer has no data from ptp4l";
    case HORVANE_CLIENT_WRITER_LOCAL:
        return "the writer does not vouch for ptp4l's data";
    case HORVANE_CLIENT_WRITER_STALE:
        return "the writer has not updated within its interval and the grace";
    case HORVANE_CLIENT_WRITER_STOPPED:
        return "the writer stopped";
    case HORVANE_CLIENT_GENERATION_CHANGED:
        return "another writer's segment: reopen";
    case HORVANE_CLIENT_SYNC_TOO_OLD:
        return "the reading is past the last Sync's freshness bound";
    case HORVANE_CLIENT_OUTSIDE_SESSION:
        return "the reading is before the session's model";
    case HORVANE_CLIENT_CLOCK_STEPPED:
        return "the local clock reads before the writer's last update";
    default:
        return "unknown reason";
    }
}

char const* horvane_client_error_text(int error)
{
    switch (error) {
    case 0:
        return "no error";
    case HORVANE_CLIENT_E_OPEN:
        return "cannot open or map the segment";
    case HORVANE_CLIENT_E_NOT_SEGMENT:
        return "not a clock segment";
    case HORVANE_CLIENT_E_VERSION:
        return "a clock segment of another layout version";
    case HORVANE_CLIENT_E_SIZE:
        return "a clock segment of another size, or a file too short for one";
    case HORVANE_CLIENT_E_BUSY:
        return "every retry met a write in progress";
    case HORVANE_CLIENT_E_CLOCK:
        return "the local clock cannot be read";
    case HORVANE_CLIENT_E_RANGE:
        return "the reading is too far from the model's anchor";
    case HORVANE_CLIENT_E_ARGUMENT:
        return "a null handle or result";
    default:
        return "unknown error";
    }
}

} // extern "C"
