/* libhorvane-client: PTP time and UTC as an interval that contains true
 * time, for any program on a host where `horvane ptp4l --publish PATH`
 * runs. The writer keeps the vouched-for clock model in a small shared
 * segment (horvane/clock_segment.h); a reader maps it read-only and turns a
 * reading of the local clock into [earliest, latest] with no lock and no
 * system call beyond the clock read (CLOCK_REALTIME through the vDSO).
 *
 * What a reader is promised: on a read whose status is
 * HORVANE_CLIENT_SYNCHRONIZED, true PTP time at the local reading lies in
 * [ptp.earliest_ns, ptp.latest_ns], as far as the writer's rules vouch for
 * the grandmaster's time (tests check it against the wire time beside real
 * ptp4l). Anything else is not synchronized and says why (`reason`).
 *
 * The conversion is exact to the bit: the interval's midpoint is the PTP
 * time libHorvane's ptpTime gives for the same reading from the same
 * current data set (128-bit integers, no floating point), and the bound
 * is rounded up to whole ns.
 *
 * UTC here is PTP time less currentUtcOffset whole seconds, exact to the
 * ns for every reading (the state machine's utcTime rounds readings above
 * 2^53 ns to a double first; this does not). It is given only while the
 * grandmaster says the offset is valid and the timescale is PTP; a pending
 * leap second widens the UTC interval by 1 s on the side the leap moves it
 * when the interval reaches within 1 s of the end of the UTC day.
 *
 * Thread safety: a handle may be read (now, at) from any number of threads
 * at once; reads write nothing shared. horvane_client_reopen and
 * horvane_client_close must not run beside a read of the same handle.
 * Example: examples/client/ (C and C++), docs: libhorvane-client(3). */
#ifndef HORVANE_CLIENT_H
#define HORVANE_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define HORVANE_CLIENT_API __attribute__((visibility("default")))
#else
#define HORVANE_CLIENT_API
#endif

/* status */
#define HORVANE_CLIENT_UNKNOWN 0 /* nothing to vouch for: see reason */
#define HORVANE_CLIENT_FREE_RUNNING                                                                                    \
    1                                 /* the last synchronized model held over, interval growing with the              \
                                       * whole band of plausible rates; not vouched for */
#define HORVANE_CLIENT_SYNCHRONIZED 2 /* true PTP time lies in the interval */

/* reason: why a read is not synchronized (0 when it is). */
#define HORVANE_CLIENT_OK 0
#define HORVANE_CLIENT_WRITER_NO_DATA 1     /* the writer has no data (ptp4l unreachable, nothing yet) */
#define HORVANE_CLIENT_WRITER_LOCAL 2       /* the writer's rules do not vouch for ptp4l's data now */
#define HORVANE_CLIENT_WRITER_STALE 3       /* no update within the writer's interval plus the grace */
#define HORVANE_CLIENT_WRITER_STOPPED 4     /* the writer ended */
#define HORVANE_CLIENT_GENERATION_CHANGED 5 /* another writer's segment: reopen */
#define HORVANE_CLIENT_SYNC_TOO_OLD 6       /* the reading is past the last Sync's freshness bound */
#define HORVANE_CLIENT_OUTSIDE_SESSION 7    /* the reading is before the session's first synchronized Sync */
#define HORVANE_CLIENT_CLOCK_STEPPED 8      /* the local clock reads before the writer's last update */

/* Errors: negative return values. */
#define HORVANE_CLIENT_E_OPEN (-1)        /* the path cannot be opened or mapped (errno says why) */
#define HORVANE_CLIENT_E_NOT_SEGMENT (-2) /* not a clock segment (magic), or not a regular file */
#define HORVANE_CLIENT_E_VERSION (-3)     /* a segment of another layout version */
#define HORVANE_CLIENT_E_SIZE (-4)        /* a segment of another size, or a file shorter than one */
#define HORVANE_CLIENT_E_BUSY (-5)        /* every retry met a write in progress */
#define HORVANE_CLIENT_E_CLOCK (-6)       /* the local clock cannot be read */
#define HORVANE_CLIENT_E_RANGE (-7)       /* the reading is too far from the anchor for 64-bit ns */
#define HORVANE_CLIENT_E_ARGUMENT (-8)    /* a null handle or result */

/* A read gives up after this many writes in progress or changed under it. */
#define HORVANE_CLIENT_MAX_RETRIES 64
/* The writer is stale once it has not updated for its stated interval
 * plus this (ns), unless horvane_client_grace_is says otherwise. */
#define HORVANE_CLIENT_DEFAULT_GRACE_NS INT64_C(1000000000)

typedef struct horvane_client horvane_client;

typedef struct horvane_interval {
    uint64_t earliest_ns;
    uint64_t latest_ns;
} horvane_interval;

typedef struct horvane_reading {
    int status;           /* HORVANE_CLIENT_UNKNOWN, _FREE_RUNNING or _SYNCHRONIZED */
    int reason;           /* HORVANE_CLIENT_OK or why not synchronized */
    int has_ptp;          /* ptp holds an interval (synchronized, or free running with a held model) */
    int has_utc;          /* utc holds one: has_ptp, and the UTC offset is valid on the PTP timescale */
    horvane_interval ptp; /* PTP time (TAI), ns since the PTP epoch */
    horvane_interval utc; /* UTC, ns since the Unix epoch */
    int32_t utc_offset_s; /* currentUtcOffset */
    int leap;             /* +1: a 61st second pending, -1: a 59-second minute, 0: none */
    uint64_t local_ns;    /* the local reading converted */
    int64_t age_ns;       /* local clock now minus the writer's last update */
    uint64_t generation;  /* the writer's */
    uint64_t session;     /* the writer's session */
} horvane_reading;

/* Opens the segment at `path` read-only. NULL on failure, with *error (when
 * not NULL) set to a HORVANE_CLIENT_E_* code and errno kept. */
HORVANE_CLIENT_API horvane_client* horvane_client_open(char const* path, int* error);
HORVANE_CLIENT_API void horvane_client_close(horvane_client* client);
/* Maps the file the path names now (a restarted writer's), adopting its
 * generation. 0 or a HORVANE_CLIENT_E_* code; on failure the handle keeps
 * its old mapping. */
HORVANE_CLIENT_API int horvane_client_reopen(horvane_client* client);
/* The grace (ns, >= 0) added to the writer's interval before it is stale. */
HORVANE_CLIENT_API void horvane_client_grace_is(horvane_client* client, int64_t grace_ns);

/* The local clock now, as the writer reads it: 0 or HORVANE_CLIENT_E_CLOCK. */
HORVANE_CLIENT_API int horvane_client_local_now(horvane_client const* client, uint64_t* local_ns);
/* Reads the local clock and converts the reading. 0 or a HORVANE_CLIENT_E_*
 * code; `out` is filled on 0 only. */
HORVANE_CLIENT_API int horvane_client_now(horvane_client const* client, horvane_reading* out);
/* Converts a reading of the local clock taken earlier (or later); the
 * writer's liveness is judged at the clock's reading now. */
HORVANE_CLIENT_API int horvane_client_at(horvane_client const* client, uint64_t local_ns, horvane_reading* out);

/* "synchronized", "free running", "unknown"; the reason's and the error's
 * texts. Never NULL. */
HORVANE_CLIENT_API char const* horvane_client_status_name(int status);
HORVANE_CLIENT_API char const* horvane_client_reason_text(int reason);
HORVANE_CLIENT_API char const* horvane_client_error_text(int error);

/* The reader's checks of a segment's bytes, and its conversion, on a copy:
 * what horvane_client_at does once the fields are read. `now_local_ns` is
 * the clock's reading now, `own_generation` the generation the reader
 * opened (0: any). For the fuzz target and tests; 0 or a HORVANE_CLIENT_E_*. */
HORVANE_CLIENT_API int horvane_client_convert(void const* segment, uint64_t bytes, uint64_t own_generation,
                                              int64_t grace_ns, uint64_t now_local_ns, uint64_t local_ns,
                                              horvane_reading* out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HORVANE_CLIENT_H */
