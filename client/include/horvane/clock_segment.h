/* The clock segment: the layout that `horvane ptp4l --publish PATH` writes
 * and libhorvane-client reads, one definition for both. C and C++; every
 * field has a fixed size and offset (static assertions below), so a reader
 * built by another compiler or in another language reads the same bytes.
 * Native byte order: a segment never leaves the host that wrote it.
 *
 * One writer, any number of readers, no lock: a sequence lock. The writer
 * makes `sequence` odd, writes the fields, and makes it even again (one
 * higher); a reader reads `sequence`, the fields, and `sequence` again, and
 * keeps what it read only when both were the same even value. Every access
 * to a field after the file is made goes through the atomic accessors
 * below, so that the pattern is a correct program under the C11 and C++
 * memory models, not a data race that happens to work: the writer's stores
 * are release stores (each keeps the odd sequence before it), a reader's
 * loads acquire loads (each keeps the second load of the sequence after
 * it), so a reader that loaded any field of a newer write sees the newer
 * sequence. No fence is needed (ThreadSanitizer does not model fences); on
 * x86-64 every one of these is a plain move. A reader's mapping is
 * read-only: it never writes.
 *
 * Times are ns: `local` on the clock the segment names (clock_kind), PTP
 * time since the PTP epoch (TAI), unsigned 64-bit, wrapping after 584
 * years; CLOCK_MONOTONIC ns since boot.
 *
 * PTP time at a local reading t, exactly as libHorvane's ptpTime converts
 * it from the current data set the writer gave it:
 *     d = t - anchor_local              (modulo 2^64, read as signed)
 *     m = (rate_numerator * d) / 2^rate_shift, truncated toward zero
 *         (the product in 128 bits: exact, as the library's binary128
 *         product of skew = rate_numerator / 2^41 and d is)
 *     ptp = anchor_ptp + m              (modulo 2^64)
 * and the bound: true PTP time lies within ptp +- bound, where
 *     bound = bound_ns + ceil(growth * |t - bound_local| / 2^rate_shift)
 * with growth = bound_growth while synchronized and holdover_growth after
 * (see libhorvane-client(3)). */
#ifndef HORVANE_CLOCK_SEGMENT_H
#define HORVANE_CLOCK_SEGMENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "HVCLKSEG" read as a little-endian 64-bit word. */
#define HORVANE_SEGMENT_MAGIC UINT64_C(0x4745534b4c435648)
/* A change of any field's meaning or place is a new version; a reader
 * reads only the version it was built for. */
#define HORVANE_SEGMENT_VERSION 1u
#define HORVANE_SEGMENT_SIZE 256u

/* status: what the writer vouches for at its last update. 0 is unknown, so
 * that a zeroed segment claims nothing. */
#define HORVANE_SEGMENT_UNKNOWN 0u      /* no data: ptp4l unreachable, or nothing yet */
#define HORVANE_SEGMENT_FREE_RUNNING 1u /* the writer's rules do not vouch for the current data set */
#define HORVANE_SEGMENT_SYNCHRONIZED 2u /* the current data set, with a bound the rules derived */

/* flags: bits. */
#define HORVANE_SEGMENT_HAS_ANCHOR (1u << 0)     /* anchor, rate and bound hold a synchronized poll's model */
#define HORVANE_SEGMENT_UTC_VALID (1u << 1)      /* currentUtcOffsetValid */
#define HORVANE_SEGMENT_PTP_TIMESCALE (1u << 2)  /* ptpTimescale */
#define HORVANE_SEGMENT_LEAP61 (1u << 3)         /* the UTC day ends with a 61st second */
#define HORVANE_SEGMENT_LEAP59 (1u << 4)         /* the UTC day ends after its 59th */
#define HORVANE_SEGMENT_TIME_TRACEABLE (1u << 5) /* timeTraceable */
#define HORVANE_SEGMENT_FREQ_TRACEABLE (1u << 6) /* frequencyTraceable */
#define HORVANE_SEGMENT_WRITER_STOPPED (1u << 7) /* the writer ended (cleanly): nothing more comes */

/* clock_kind: the local clock, and how a reader reads it. */
#define HORVANE_SEGMENT_CLOCK_REALTIME 0u /* clock_gettime(CLOCK_REALTIME): the vDSO, no system call */
#define HORVANE_SEGMENT_CLOCK_PHC                                                                                      \
    1u /* the PTP hardware clock clock_device names: open it, read it with                                             \
        * clock_gettime(FD_TO_CLOCKID(fd)) (a system call) */

struct horvane_clock_segment {
    /* Written once, before the file is renamed into place. */
    uint64_t magic;      /*   0: HORVANE_SEGMENT_MAGIC */
    uint32_t version;    /*   8: HORVANE_SEGMENT_VERSION */
    uint32_t size;       /*  12: HORVANE_SEGMENT_SIZE, the bytes of this struct */
    uint64_t generation; /*  16: random, new at each start of a writer; never 0 */
    /* The sequence lock: odd while a write is in progress, +2 a write. */
    uint64_t sequence; /*  24 */
    /* The writer's liveness: its last update, and the longest it means to
     * leave between two (its poll interval). */
    uint64_t update_monotonic_ns; /*  32: CLOCK_MONOTONIC at the last update */
    uint64_t update_local_ns;     /*  40: the local clock at the last update */
    uint64_t update_interval_ns;  /*  48 */
    uint32_t status;              /*  56: HORVANE_SEGMENT_UNKNOWN, _FREE_RUNNING or _SYNCHRONIZED */
    uint32_t flags;               /*  60: HORVANE_SEGMENT_* bits */
    uint32_t clock_kind;          /*  64: HORVANE_SEGMENT_CLOCK_*; written once, as clock_device */
    int32_t utc_offset_s;         /*  68: currentUtcOffset: TAI - UTC, s */
    uint64_t session;             /*  72: the writer's session (one ptp4l, one grandmaster, one run of SLAVE);
                                   *      0 before any */
    /* The model: PTP time of a local reading (see above). */
    uint64_t anchor_local_ns; /*  80: the last Sync's ingress time */
    uint64_t anchor_ptp_ns;   /*  88: PTP time at anchor_local_ns */
    uint64_t rate_numerator;  /*  96: PTP ns per local ns times 2^rate_shift */
    uint32_t rate_shift;      /* 104: 41, as the state machine's skew */
    uint32_t reserved0;       /* 108: 0 */
    /* The bound. */
    uint64_t bound_ns;        /* 112: at bound_local_ns */
    uint64_t bound_local_ns;  /* 120: the local reading of the poll that derived bound_ns */
    uint64_t bound_growth;    /* 128: ns of bound per 2^rate_shift ns of |t - bound_local_ns| while
                               *      synchronized: the rate's uncertainty */
    uint64_t holdover_growth; /* 136: the same, once not: the whole band of plausible rates */
    /* Where the synchronized model holds, on the local clock: from the
     * session's first synchronized Sync to the last Sync's freshness bound. */
    uint64_t valid_from_local_ns;  /* 144 */
    uint64_t valid_until_local_ns; /* 152 */
    char clock_device[64];         /* 160: for HORVANE_SEGMENT_CLOCK_PHC, "/dev/ptpN", NUL-terminated */
    uint64_t reserved1[4];         /* 224: 0 */
};

/* The accessors every reader and the writer use for the fields after the
 * file is made (GCC's and clang's atomic builtins, C and C++ alike). */
static inline uint64_t horvane_segment_load64(uint64_t const* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline uint32_t horvane_segment_load32(uint32_t const* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline void horvane_segment_store64(uint64_t* p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
static inline void horvane_segment_store32(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

/* Reader: the sequence before the fields (acquire: the fields read after
 * it are no older than it). */
static inline uint64_t horvane_segment_read_begin(struct horvane_clock_segment const* s)
{
    return __atomic_load_n(&s->sequence, __ATOMIC_ACQUIRE);
}
/* Reader: whether the fields read since `begin` are one write's (the
 * fields' acquire loads keep this load after them). */
static inline int horvane_segment_read_valid(struct horvane_clock_segment const* s, uint64_t begin)
{
    return (begin & 1u) == 0 && __atomic_load_n(&s->sequence, __ATOMIC_RELAXED) == begin;
}
/* Writer: the sequence odd (the fields' release stores keep it before
 * them). */
static inline void horvane_segment_write_begin(struct horvane_clock_segment* s)
{
    uint64_t const seq = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED);
    __atomic_store_n(&s->sequence, seq + 1u, __ATOMIC_RELAXED);
}
/* Writer: the sequence even again, after every store of the write. */
static inline void horvane_segment_write_end(struct horvane_clock_segment* s)
{
    uint64_t const seq = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED);
    __atomic_store_n(&s->sequence, seq + 1u, __ATOMIC_RELEASE);
}

#ifdef __cplusplus
} /* extern "C" */
#define HORVANE_SEGMENT_ASSERT(c, m) static_assert(c, m)
#else
#define HORVANE_SEGMENT_ASSERT(c, m) _Static_assert(c, m)
#endif

HORVANE_SEGMENT_ASSERT(sizeof(struct horvane_clock_segment) == HORVANE_SEGMENT_SIZE, "segment size");
HORVANE_SEGMENT_ASSERT(offsetof(struct horvane_clock_segment, sequence) == 24, "sequence offset");
HORVANE_SEGMENT_ASSERT(offsetof(struct horvane_clock_segment, update_monotonic_ns) == 32, "update offset");
HORVANE_SEGMENT_ASSERT(offsetof(struct horvane_clock_segment, status) == 56, "status offset");
HORVANE_SEGMENT_ASSERT(offsetof(struct horvane_clock_segment, session) == 72, "session offset");
HORVANE_SEGMENT_ASSERT(offsetof(struct horvane_clock_segment, anchor_local_ns) == 80, "anchor offset");
HORVANE_SEGMENT_ASSERT(offsetof(struct horvane_clock_segment, rate_shift) == 104, "rate_shift offset");
HORVANE_SEGMENT_ASSERT(offsetof(struct horvane_clock_segment, bound_ns) == 112, "bound offset");
HORVANE_SEGMENT_ASSERT(offsetof(struct horvane_clock_segment, valid_until_local_ns) == 152, "validity offset");
HORVANE_SEGMENT_ASSERT(offsetof(struct horvane_clock_segment, clock_device) == 160, "clock_device offset");
HORVANE_SEGMENT_ASSERT(offsetof(struct horvane_clock_segment, reserved1) == 224, "reserved offset");

#undef HORVANE_SEGMENT_ASSERT

#endif /* HORVANE_CLOCK_SEGMENT_H */
