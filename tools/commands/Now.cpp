/*
 * Turns readings of a published clock segment into key=value lines on standard output, and the
 * synchronized state into the exit status. After the options are parsed, the segment is opened
 * through the client library; each read then goes through one helper that fetches, formats and
 * flushes a line and hands the reading back for the caller to judge. A single read exits at once
 * with its result. A watch keeps one client across reads, opens it late or reopens it when the
 * writer changes, and paces itself on CLOCK_MONOTONIC.
 */
#include "commands/Now.h"

#include "clocks/Clocks.h"
#include "errors/Errors.h"
#include "output/Text.h"
#include "run/Signals.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

namespace HorvaneTool {
namespace {

struct NowOptions {
    std::string path = kDefaultSegmentPath;
    double watchHz = 0; // 0: one read
};

// "SECONDS.NNNNNNNNN" of a ns count.
std::string secondsText(Kel::U64 ns)
{
    // The largest 64-bit count gives 11 digits of seconds, so with the point, nine decimals and
    // the terminator 22 bytes are used.
    char text[32];
    // The remainder is zero-padded to nine digits, or small fractions would read wrong:
    // 5,000,000,042 ns becomes "5.000000042", not "5.42".
    std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(ns / 1'000'000'000),
                  static_cast<unsigned long long>(ns % 1'000'000'000));
    return text;
}

// "2026-12-31T23:59:59.123456789Z" of UTC ns since the Unix epoch.
std::string utcText(Kel::U64 ns)
{
    std::time_t const s = static_cast<std::time_t>(ns / 1'000'000'000);
    std::tm tm{};
    // Converts in UTC whatever the host's time zone, into the caller's own `tm`; its year counts
    // from 1900 and its month from 0, hence the additions below.
    gmtime_r(&s, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lluZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned long long>(ns % 1'000'000'000));
    return text;
}

// Reads once and prints the line (or the error); the reading, none on an
// error.
std::optional<horvane_reading> readOnce(horvane_client* client)
{
    horvane_reading r{};
    int const e = horvane_client_now(client, &r);
    // A failed read still yields a line in the same key=value form, so a consumer of standard
    // output sees one per read.
    if (e != 0)
        std::printf("status=unknown error=\"%s\"\n", horvane_client_error_text(e));
    else
        std::printf("%s\n", nowLine(r).c_str());
    // Standard output into a pipe is block-buffered, so without the flush a watch's lines would
    // arrive late and in bunches.
    std::fflush(stdout);
    return e == 0 ? std::optional(r) : std::nullopt;
}

// No reading counts as not synchronized, and so does a free-running one, even though it may carry
// an interval.
bool isSynchronized(std::optional<horvane_reading> const& r) { return r && r->status == HORVANE_CLIENT_SYNCHRONIZED; }

} // namespace

std::string nowLine(horvane_reading const& r)
{
    std::string line = "status=";
    // A status value outside the two named ones falls through to "unknown".
    line += r.status == HORVANE_CLIENT_SYNCHRONIZED   ? "synchronized"
            : r.status == HORVANE_CLIENT_FREE_RUNNING ? "free-running"
                                                      : "unknown";
    if (r.reason != HORVANE_CLIENT_OK)
        line += std::string(" reason=\"") + horvane_client_reason_text(r.reason) + "\"";
    // The PTP and UTC fields depend on separate flags, so a line can carry one interval without
    // the other.
    if (r.has_ptp) {
        Kel::U64 const width = r.ptp.latest_ns - r.ptp.earliest_ns;
        line += " ptp_earliest=" + secondsText(r.ptp.earliest_ns) + " ptp_latest=" + secondsText(r.ptp.latest_ns);
        line += " width_ns=" + std::to_string(width);
    }
    if (r.has_utc) {
        line += " utc_earliest=" + utcText(r.utc.earliest_ns) + " utc_latest=" + utcText(r.utc.latest_ns);
        line += " utc_offset_s=" + std::to_string(r.utc_offset_s);
    }
    // Only the sign is used; with no leap second pending the field is left out.
    if (r.leap != 0)
        line += r.leap > 0 ? " leap=+1" : " leap=-1";
    line += " age_ms=" + Text::fixed(static_cast<double>(r.age_ns) / 1e6, 1, true);
    line += " session=" + std::to_string(r.session);
    // Sixteen hex digits with leading zeros keep the field's width constant, so generations
    // compare as plain text.
    char generation[24];
    std::snprintf(generation, sizeof generation, "%016llx", static_cast<unsigned long long>(r.generation));
    line += std::string(" generation=") + generation;
    return line;
}

int nowMain(CommandArgs args)
{
    NowOptions o;
    OptionParser parser(
        "now [OPTIONS]",
        "Reads the clock segment that `horvane ptp4l --publish PATH` keeps and prints the interval that\n"
        "contains true PTP time and UTC now, with the status and the age of the writer's data. Exit status 0\n"
        "when the read is synchronized, 1 when it is not or the segment cannot be read, 2 bad options; --watch\n"
        "ends at SIGINT or SIGTERM with 128 + the signal's number.");
    parser.option("--publish", "PATH", std::string("the segment (default ") + kDefaultSegmentPath + ")",
                  [&o](std::string_view v) { o.path = v; });
    parser.real("--watch", "HZ", "read HZ times a second until SIGINT or SIGTERM (0: once)", o.watchHz, 0, 1000, "Hz");
    parser.epilogue(
        "One line a read, key=value: status (synchronized, free-running or unknown), reason (why not\n"
        "synchronized), ptp_earliest and ptp_latest (PTP time, s since the PTP epoch), width_ns,\n"
        "utc_earliest and utc_latest (UTC, where the grandmaster's offset is valid), utc_offset_s, leap (a\n"
        "pending leap second), age_ms (local clock since the writer's last update), session and generation\n"
        "(the writer's: a new generation is a restarted writer, which --watch follows).\n\n"
        "example: horvane now --publish /run/horvane/clock\n");
    if (!parser.parseCommand(args, 0))
        return 0;
    if (o.path.empty())
        throw UsageError("--publish: needs a path");
    int error = 0;
    horvane_client* client = horvane_client_open(o.path.c_str(), &error);
    // Only a single read gives up here; a watch goes on without a client and tries the open again
    // at each slot.
    if (!client && o.watchHz == 0) {
        std::fprintf(stderr, "horvane now: %s: %s%s%s\n", o.path.c_str(), horvane_client_error_text(error),
                     error == HORVANE_CLIENT_E_OPEN ? ": " : "",
                     error == HORVANE_CLIENT_E_OPEN ? std::strerror(errno) : "");
        std::printf("status=unknown error=\"%s\"\n", horvane_client_error_text(error));
        return 1;
    }
    if (o.watchHz == 0) {
        bool const synchronized = isSynchronized(readOnce(client));
        horvane_client_close(client);
        return synchronized ? 0 : 1;
    }
    bool synchronized = false;
    Kel::U64 const start = readClock(CLOCK_MONOTONIC);
    // The zero rate has returned above, so the division is defined; 4 Hz gives 250,000,000 ns.
    double const periodNs = 1e9 / o.watchHz;
    for (Kel::U64 k = 0; !stopRequested(); ++k) {
        if (!client) {
            client = horvane_client_open(o.path.c_str(), &error);
            if (!client)
                std::printf("status=unknown error=\"%s\"\n", horvane_client_error_text(error));
        }
        if (client) {
            // The line is printed before any reopen, so the reading from a reopened segment first
            // shows at the next slot.
            std::optional<horvane_reading> const r = readOnce(client);
            synchronized = isSynchronized(r);
            // A writer that went quiet may have been restarted: its new
            // segment is in the path now.
            if (r && (r->reason == HORVANE_CLIENT_WRITER_STALE || r->reason == HORVANE_CLIENT_WRITER_STOPPED ||
                      r->reason == HORVANE_CLIENT_GENERATION_CHANGED))
                horvane_client_reopen(client);
        } else {
            synchronized = false;
        }
        // Deadlines count from the start, so the time a read takes does not accumulate: at 4 Hz,
        // the wait after k = 2 ends 750 ms after the start.
        if (!sleepUntil(start + static_cast<Kel::U64>(std::llround(static_cast<double>(k + 1) * periodNs))))
            break;
    }
    horvane_client_close(client);
    // A watch ends only at a stop signal (or a failed sleep): it ends as
    // every command a signal cuts short does (run/Signals.h), 128 + the
    // signal's number, whatever the last read gave; its lines are the
    // results so far.
    if (int const signo = stopSignal()) {
        std::fprintf(stderr, "horvane now: interrupted by %s\n", signalName(signo).c_str());
        // SIGINT (2) gives 130 and SIGTERM (15) gives 143.
        return 128 + signo;
    }
    // Reached when the sleep failed without a stop signal; the last slot's result then decides.
    return synchronized ? 0 : 1;
}

} // namespace HorvaneTool
