/*
 * Turns a command line into a paced polling loop that carries ptp4l's answers into the state
 * machine's records and its conversions out to text and CSV. Parsing comes first; the run then
 * opens the clock, the CSV file and the socket in that order, and gives up with kExitBadInput if
 * one fails. A poll gathers four answers before it touches the records, so the converter, which
 * was built on those records, does not see half an update. Log messages raised by a conversion
 * come back through DiscrepancySink, which holds the log sink for the length of the loop. Pacing
 * uses CLOCK_MONOTONIC, while the times converted come from the hardware clock and CLOCK_REALTIME.
 */
#include "Ptp4lCommand.h"

#include "Ptp4lClient.h"
#include "StopSignals.h"

#include <Kel/Log.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace Horvane::Ptp4l {

char const kPtp4lUsage[] = "usage: horvane ptp4l --uds PATH [options]\n"
                           "  Polls a running ptp4l over its management socket, feeds its current data set and\n"
                           "  time properties to the state machine, and prints ptpTime and utcTime of a fresh\n"
                           "  hardware-clock reading.\n"
                           "  --uds PATH               ptp4l's uds_address (e.g. /var/run/ptp4l)\n"
                           "  --clock PATH             the clock ptp4l time-stamps with: /dev/ptpN, or realtime\n"
                           "                           (software time stamping; the default)\n"
                           "  --domain N               domainNumber of the requests, 0..255 (default 0)\n"
                           "  --transport-specific N   transportSpecific of the requests, 0..15 (default 0)\n"
                           "  --timeout-ms N           wait per request, 1..60000 (default 1000)\n"
                           "  --rate HZ                polls per second, above 0 and up to 100 (default 4)\n"
                           "  --duration S             seconds to run; 0 runs until SIGINT or SIGTERM (default 0)\n"
                           "  --csv FILE               one row per poll: ptp4l's values and the conversions\n"
                           "  --library PATH           libHorvane.so to load (default: $HORVANE_LIBRARY, else\n"
                           "                           beside the program)\n"
                           "exit status: 0 done, 1 some polls failed, 2 bad input or ptp4l unreachable,\n"
                           "128+N stopped by signal N (after the summary)\n";

namespace {

// Used both to find the handle and to recognise its messages in the sink, so the two always agree.
constexpr char kDiscrepancyLog[] = "PTP_TIME_DISCREPANCY";
// A power of two, so dividing by it changes the exponent of a double and loses no digits.
constexpr double kTwo41 = 2199023255552.0; // 2^41
constexpr U64 kNsPerSecond = 1000000000u;

// A dynamic POSIX clock id for an open clock device (the kernel's encoding
// of a file descriptor as a clockid_t).
constexpr clockid_t fdToClockId(int fd) { return static_cast<clockid_t>((~static_cast<unsigned>(fd) << 3) | 3u); }

// On failure *ns keeps its old value. A time before the epoch counts as a failure because it has
// no U64 form.
bool readClock(clockid_t id, U64* ns)
{
    timespec ts{};
    if (::clock_gettime(id, &ts) != 0 || ts.tv_sec < 0)
        return false;
    *ns = static_cast<U64>(ts.tv_sec) * kNsPerSecond + static_cast<U64>(ts.tv_nsec);
    return true;
}

// Accepts text that is a number from its first to its last character and lies in [low, high];
// otherwise *out is left alone, which keeps the option's default.
template <class T>
bool parseInteger(std::string_view text, T low, T high, T* out)
{
    // Parsed wide and range-checked before the cast: "256" for a U8 is seen as 256 and refused,
    // where a direct cast would wrap it to 0.
    long long v = 0;
    auto const* end = text.data() + text.size();
    auto const r = std::from_chars(text.data(), end, v);
    if (text.empty() || r.ec != std::errc() || r.ptr != end || v < static_cast<long long>(low) ||
        v > static_cast<long long>(high))
        return false;
    *out = static_cast<T>(v);
    return true;
}

// lowOpen excludes the lower bound itself: --rate refuses 0, while --duration accepts it as "no
// limit".
bool parseDecimal(std::string_view text, double low, double high, bool lowOpen, double* out)
{
    double v = 0;
    auto const* end = text.data() + text.size();
    // The fixed format stops at an exponent, so "1e3" leaves "e3" unread and fails the r.ptr test.
    // from_chars does read "inf" and "nan", hence the isfinite test.
    auto const r = std::from_chars(text.data(), end, v, std::chars_format::fixed);
    if (text.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(v) || v > high ||
        (lowOpen ? v <= low : v < low))
        return false;
    *out = v;
    return true;
}

// "1797966646.715426684": seconds and nanoseconds of a U64 ns count.
std::string secondsText(U64 ns)
{
    // The largest U64 gives 11 digits of seconds, a point and 9 digits of nanoseconds: 22 bytes
    // with the NUL. The zero padding matters: 5 ns must read 0.000000005, not 0.5.
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(ns / kNsPerSecond),
                  static_cast<unsigned long long>(ns % kNsPerSecond));
    return text;
}

// A CSV field: quoted, with inner quotes doubled, when it needs it.
std::string csvField(std::string const& s)
{
    if (s.find_first_of(",\"\n\r") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + '"';
}

// Counts PTP_TIME_DISCREPANCY messages while alive; other messages go to
// `err` in the default form. The default sink comes back afterwards.
class DiscrepancySink {
public:
    // The handle is looked up once, here; if there is none at this moment, raised() stays 0 for
    // the life of the object.
    explicit DiscrepancySink(std::ostream& err) : handle_(Kel::LogHandle::find(kDiscrepancyLog))
    {
        // The callback holds this object's address and a reference to err. That is why the class
        // cannot be copied, and why err must outlive it.
        Kel::logSinkIs([this, &err](Kel::LogRecord const& r) {
            if (r.handle && r.handle->name().view() == kDiscrepancyLog) {
                ++logged_;
                ++loggedThisPoll_;
                // Added up from logged records alone, so a suppression that no later record
                // reports is missing from the total.
                suppressedReported_ += r.suppressedBefore;
                last_ = r.value;
                return;
            }
            err << (r.handle ? r.handle->name().view() : std::string_view("log")) << ": " << r.text << '\n';
        });
    }
    ~DiscrepancySink() { Kel::logSinkIs({}); }
    DiscrepancySink(DiscrepancySink const&) = delete;
    DiscrepancySink& operator=(DiscrepancySink const&) = delete;

    // Resets the per-poll count only. last_ keeps its value from earlier polls, so it belongs to
    // the current poll only when loggedThisPoll() is above 0.
    void pollStarts() noexcept { loggedThisPoll_ = 0; }
    // Raises counted by the library's handle; 0 without one.
    U64 raised() const noexcept { return handle_ ? handle_->raised() : 0; }
    U64 logged() const noexcept { return logged_; }
    U64 loggedThisPoll() const noexcept { return loggedThisPoll_; }
    U64 suppressedReported() const noexcept { return suppressedReported_; }
    long long last() const noexcept { return last_; }

private:
    // Not owned; null when the lookup found nothing.
    Kel::LogHandle const* handle_;
    U64 logged_ = 0;
    U64 loggedThisPoll_ = 0;
    U64 suppressedReported_ = 0;
    long long last_ = 0;
};

// The records the command owns, as an agent would keep them.
struct Records {
    Kel::Ptr<Ptp::HwTime> hwTime = Ptp::HwTime::HwTimeIs();
    Kel::Ptr<Ptp::Status> status = Ptp::Status::StatusIs();
    Kel::Ptr<Ptp::Config> config = Ptp::Config::ConfigIs(true);
    Kel::Ptr<Ptp::CurrentDS> currentDs = Ptp::CurrentDS::CurrentDSIs();
    Kel::Ptr<Ptp::TimePropertiesDS> timeProperties = Ptp::TimePropertiesDS::TimePropertiesDSIs();

    Records()
    {
        // Ties the two data sets to the status record, which is the one the converter factory
        // receives; it gets neither data set directly.
        status->currentDSIs(currentDs);
        status->timePropertiesDSIs(timeProperties);
        status->discrepancyCheckEnabledIs(true);
    }
};

struct PollValues {
    TimeStatusNp timeStatus;
    TimeProperties timeProperties;
    PortDataSet port;
    CurrentDataSet current;
};

// All four answers, or the first error.
Parsed<PollValues> askPtp4l(Ptp4lClient& client)
{
    // The requests run one after another, each with its own timeout, so at the default 1000 ms a
    // poll can take close to 4 s. The first failure ends it, and its fault is passed on because
    // the loop tells an interruption from an error by it.
    PollValues v;
    auto ts = client.timeStatus();
    if (!ts)
        return Parsed<PollValues>::failure(ts);
    v.timeStatus = *ts;
    auto tp = client.timeProperties();
    if (!tp)
        return Parsed<PollValues>::failure(tp);
    v.timeProperties = *tp;
    auto port = client.portDataSet();
    if (!port)
        return Parsed<PollValues>::failure(port);
    v.port = *port;
    auto cur = client.currentDataSet();
    if (!cur)
        return Parsed<PollValues>::failure(cur);
    v.current = *cur;
    return v;
}

void writeRecords(Records& r, PollValues const& v)
{
    TimeStatusNp const& ts = v.timeStatus;
    // A time stamp at or before the epoch is no time stamp: 0 keeps the
    // state machine in local mode.
    U64 const ingress = ts.ingressTime > 0 ? static_cast<U64>(ts.ingressTime) : 0;
    Ptp::CurrentDS& ds = *r.currentDs;
    ds.realLastSyncLocalTimeIs(ingress);
    ds.lastSyncLocalTimeIs(ingress);
    ds.offsetFromHardwareIs(ts.masterOffset);
    // A negative offset wraps when cast to U64, and the sum wraps back: -1024 gives 2199023255552
    // - 1024 = 2199023254528. The offset is a 32-bit value, far smaller than 2^41, so the result
    // stays positive.
    ds.skewNumeratorIs(static_cast<U64>(S64{1} << 41) + static_cast<U64>(S64{ts.cumulativeScaledRateOffset}));
    ds.skewDenominatorIs(U64{1} << 41);
    ds.skewIs(skewOfRateOffset(ts.cumulativeScaledRateOffset));
    ds.offsetFromMasterIs(v.current.offsetFromMaster);
    ds.meanPathDelayIs(v.current.meanPathDelay);
    ds.stepsRemovedIs(v.current.stepsRemoved);

    TimeProperties const& tp = v.timeProperties;
    Ptp::TimePropertiesDS& t = *r.timeProperties;
    // Handed over in the form it arrived in; the CSV row is where value() turns it into a plain
    // number.
    t.currentUtcOffsetIs(tp.currentUtcOffset);
    t.currentUtcOffsetValidIs(tp.currentUtcOffsetValid);
    t.leap59Is(tp.leap59);
    t.leap61Is(tp.leap61);
    t.timeTraceableIs(tp.timeTraceable);
    t.frequencyTraceableIs(tp.frequencyTraceable);
    t.ptpTimescaleIs(tp.ptpTimescale);
    t.timeSourceIs(tp.timeSource);

    // Last, once the data set is complete.
    r.status->currentDsActiveIs(ts.gmPresent);
}

// One hardware and system clock pair: the system clock read on both sides
// of the hardware clock, its midpoint paired with the hardware reading.
bool samplePair(clockid_t hardware, U64* hw, U64* system)
{
    // Reading the system clock on both sides cancels most of the delay of the hardware read: 1000
    // before and 1600 after pair the hardware time with 1300. If one of the reads fails, *system
    // is not written, so the caller must drop the pair.
    U64 before = 0, after = 0;
    if (!readClock(CLOCK_REALTIME, &before) || !readClock(hardware, hw) || !readClock(CLOCK_REALTIME, &after))
        return false;
    *system = before + (after - before) / 2;
    return true;
}

// The column order is repeated by hand in the two places of runPtp4l that write rows; a column
// added here has to be added in both.
constexpr char kCsvHeader[] =
    "poll,error,port_state,gm_present,master_offset_ns,ingress_time_ns,cumulative_scaled_rate_offset,"
    "current_utc_offset_s,current_utc_offset_valid,ptp_timescale,local_time_ns,system_time_ns,ptp_time_ns,"
    "utc_time_ns,mode,discrepancy_raised,discrepancy_logged,discrepancy_last_ns";

// The hardware clock: CLOCK_REALTIME or an open clock device.
class HardwareClock {
public:
    // CLOCK_REALTIME needs no descriptor, so fd_ stays -1 for it. A device's clock id is built
    // from fd_ and is valid only while this object lives.
    ~HardwareClock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool open(std::string const& path, std::string* error)
    {
        // An empty path is what the options hold when --clock was not given.
        if (path.empty() || path == "realtime" || path == "CLOCK_REALTIME") {
            id_ = CLOCK_REALTIME;
            name_ = "CLOCK_REALTIME";
            return true;
        }
        // O_NONBLOCK: a FIFO or such at that path must not hang the open.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) {
            *error = "cannot open the clock " + path + ": " + std::strerror(errno);
            return false;
        }
        // The failure returns from here on leave fd_ open; the destructor closes it.
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISCHR(st.st_mode)) {
            *error = "the clock " + path + " is not a character device (expected /dev/ptpN)";
            return false;
        }
        // The descriptor's complement goes above the low three bits, which are set to 3: fd 3
        // gives (-4 << 3) | 3 = -29.
        id_ = fdToClockId(fd_);
        // A trial read, so that a character device which is not a clock is refused at the start
        // instead of failing at every poll.
        U64 ns = 0;
        if (!readClock(id_, &ns)) {
            *error = "cannot read the clock " + path + ": " + std::strerror(errno);
            return false;
        }
        name_ = path;
        return true;
    }
    clockid_t id() const noexcept { return id_; }
    std::string const& name() const noexcept { return name_; }

private:
    int fd_ = -1;
    clockid_t id_ = CLOCK_REALTIME;
    std::string name_;
};

U64 monotonicNs()
{
    // A failed reading comes back as 0, since the result of readClock is not passed on.
    U64 ns = 0;
    readClock(CLOCK_MONOTONIC, &ns);
    return ns;
}

// Sleeps until the CLOCK_MONOTONIC time `ns`, or until a stop signal.
void sleepUntil(U64 ns)
{
    // An absolute deadline: sleeping again after an interruption does not lengthen the wait, and a
    // deadline already past returns at once.
    timespec ts{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
    while (!StopSignals::requested()) {
        int const r = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        // clock_nanosleep returns its error number instead of setting errno. After EINTR the loop
        // condition decides whether the signal was a stop request or the sleep goes on.
        if (r != EINTR)
            return;
    }
}

} // namespace

double skewOfRateOffset(S32 cumulativeScaledRateOffset)
{
    // An offset of 2199023 gives about 1.000001, a rate one part per million fast; 0 gives exactly
    // 1.
    return 1.0 + static_cast<double>(cumulativeScaledRateOffset) / kTwo41;
}

std::optional<Ptp4lOptions> parsePtp4lOptions(std::span<char const* const> args, std::ostream& out, std::ostream& err,
                                              bool* helpShown)
{
    *helpShown = false;
    Ptp4lOptions o;
    bool haveUds = false;
    // Returns nullopt so that a caller can report and leave in one statement.
    auto bad = [&err](std::string const& text) {
        err << "horvane ptp4l: " << text << " (see --help)\n";
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A null argument is read as empty text and then refused as an unexpected argument.
        std::string_view arg = args[i] ? args[i] : "";
        // Takes effect when it is reached: a bad argument ahead of it is reported instead, and
        // whatever follows it is not looked at.
        if (arg == "--help" || arg == "-h") {
            out << kPtp4lUsage;
            *helpShown = true;
            return std::nullopt;
        }
        if (arg.substr(0, 2) != "--")
            return bad("unexpected argument '" + std::string(arg) + "'");
        std::string_view name = arg;
        std::string_view value;
        bool haveValue = false;
        // Split at the first '=', so the value may contain more of them: --csv=a=b.csv names the
        // file a=b.csv.
        if (auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            haveValue = true;
        }
        // Must list the same names as the chain of branches below; a name that is only here would
        // be accepted and its value silently ignored.
        static constexpr std::string_view known[] = {"--uds",        "--clock", "--domain",   "--transport-specific",
                                                     "--timeout-ms", "--rate",  "--duration", "--csv",
                                                     "--library"};
        bool isKnown = false;
        for (auto k : known)
            isKnown = isKnown || k == name;
        // Tested before a value is fetched, so a misspelt last option is reported as unknown and
        // not as lacking a value.
        if (!isKnown)
            return bad("unknown option '" + std::string(name) + "'");
        if (!haveValue) {
            // The next argument is taken as the value whatever it looks like, even with a leading
            // "--". The form "--csv=" does not come this way; its empty value is caught by the
            // option's own test.
            if (i + 1 >= args.size() || !args[i + 1])
                return bad("option " + std::string(name) + " needs a value");
            value = args[++i];
        }
        // An option given twice keeps the later value.
        std::string const v(value);
        if (name == "--uds") {
            if (v.empty())
                return bad("--uds needs a socket path");
            if (v.size() > maxSocketPathLength())
                return bad("--uds path is " + std::to_string(v.size()) + " bytes, longer than the " +
                           std::to_string(maxSocketPathLength()) + " a Unix socket path can have");
            o.socketPath = v;
            haveUds = true;
        } else if (name == "--clock") {
            if (v.empty())
                return bad("--clock needs /dev/ptpN or realtime");
            o.clockPath = v;
        } else if (name == "--domain") {
            if (!parseInteger<U8>(v, 0, 255, &o.domainNumber))
                return bad("--domain '" + v + "' is not an integer from 0 to 255");
        } else if (name == "--transport-specific") {
            if (!parseInteger<U8>(v, 0, 15, &o.transportSpecific))
                return bad("--transport-specific '" + v + "' is not an integer from 0 to 15");
        } else if (name == "--timeout-ms") {
            if (!parseInteger<int>(v, 1, 60000, &o.timeoutMs))
                return bad("--timeout-ms '" + v + "' is not an integer from 1 to 60000");
        } else if (name == "--rate") {
            // Zero must be refused because the polling period is 1e9 divided by the rate.
            if (!parseDecimal(v, 0, 100, true, &o.rateHz))
                return bad("--rate '" + v + "' is not a number above 0 and up to 100");
        } else if (name == "--duration") {
            // 10^7 s is about 116 days.
            if (!parseDecimal(v, 0, 1e7, false, &o.durationSeconds))
                return bad("--duration '" + v + "' is not a number of seconds from 0 to 10000000");
        } else if (name == "--csv") {
            if (v.empty())
                return bad("--csv needs a file name");
            o.csvPath = v;
        } else if (name == "--library") {
            if (v.empty())
                return bad("--library needs a path");
            o.libraryPath = v;
        }
    }
    if (!haveUds)
        return bad("--uds PATH is required");
    return o;
}

int runPtp4l(Ptp4lOptions const& options, ConverterFactory const& factory, std::ostream& out, std::ostream& err)
{
    char const* const prefix = "horvane ptp4l: ";
    HardwareClock hardware;
    std::string error;
    if (!hardware.open(options.clockPath, &error)) {
        err << prefix << error << '\n';
        return kExitBadInput;
    }
    std::ofstream csv;
    if (!options.csvPath.empty()) {
        // The file is truncated before ptp4l is contacted, so a run that cannot connect still
        // replaces an earlier file with just the header.
        csv.open(options.csvPath, std::ios::out | std::ios::trunc);
        if (!csv) {
            err << prefix << "cannot write the CSV file " << options.csvPath << ": " << std::strerror(errno) << '\n';
            return kExitBadInput;
        }
        csv << kCsvHeader << '\n';
    }

    // Declared before the client, and so destroyed after it.
    StopSignals signals;
    ClientOptions co;
    co.socketPath = options.socketPath;
    co.domainNumber = options.domainNumber;
    co.transportSpecific = options.transportSpecific;
    co.timeoutMs = options.timeoutMs;
    std::unique_ptr<Ptp4lClient> client = Ptp4lClient::open(co, &error);
    if (!client) {
        err << prefix << error << '\n';
        return kExitBadInput;
    }
    // Lets a stop signal end a wait inside a request, which then comes back as
    // ReplyFault::interrupted.
    client->stopFlagIs(StopSignals::flag());

    Records records;
    {
        // Gives the converter a clock pair to start from. A failure is let pass, because every
        // completed request round samples again.
        U64 hw = 0, system = 0;
        if (samplePair(hardware.id(), &hw, &system))
            records.hwTime->sampleIs(hw, system);
    }
    // Declared after the records it is built on, so it is destroyed before them.
    std::unique_ptr<TimeConverter> sm = factory(options, records.hwTime, records.status, records.config);
    if (!sm) {
        err << prefix << "the state machine could not be created\n";
        return kExitBadInput;
    }
    // Made once the factory has returned, since the log handle is looked up only in the
    // constructor.
    DiscrepancySink discrepancy(err);

    // unsigned{} makes the U8 values print as numbers and not as characters.
    out << "horvane ptp4l: " << options.socketPath << " (domain " << unsigned{options.domainNumber}
        << ", transportSpecific " << unsigned{options.transportSpecific} << "), hardware clock " << hardware.name()
        << ", system clock CLOCK_REALTIME, " << options.rateHz << " Hz\n"
        << std::flush;

    // 4 Hz gives 250000000 ns.
    U64 const periodNs = static_cast<U64>(std::llround(1e9 / options.rateHz));
    U64 const startNs = monotonicNs();
    // With a duration of 0 this equals startNs, so every use of it first tests durationSeconds >
    // 0.
    U64 const endNs = startNs + static_cast<U64>(std::llround(options.durationSeconds * 1e9));
    // A poll cut short by a stop signal is in polls but in none of the other three.
    U64 polls = 0, errors = 0, currentDsPolls = 0, localPolls = 0;
    std::string lastPortState = "-";
    S64 lastMasterOffset = 0;
    U64 nextNs = startNs;

    while (!StopSignals::requested()) {
        // polls > 0 guarantees one poll however short the duration. At 4 Hz for 1 s, prompt polls
        // start at 0, 250, 500 and 750 ms, and the wake-up at 1000 ms ends the loop.
        if (options.durationSeconds > 0 && polls > 0 && monotonicNs() >= endNs)
            break;
        ++polls;
        discrepancy.pollStarts();
        Parsed<PollValues> values = askPtp4l(*client);
        if (!values) {
            if (values.fault() == ReplyFault::interrupted)
                break;
            // Nothing of a failed poll is used: the data set is switched off
            // until ptp4l answers again.
            records.status->currentDsActiveIs(false);
            // A failure on the first poll means ptp4l cannot be used as configured, so the run
            // ends without a summary; later failures are counted and polling goes on.
            if (polls == 1) {
                err << prefix << values.error() << '\n';
                return kExitBadInput;
            }
            ++errors;
            err << prefix << "poll " << polls << ": " << values.error() << '\n';
            // The error text may hold commas or quotes, so it is escaped; the columns after it
            // stay empty.
            if (csv)
                csv << polls << ',' << csvField(values.error()) << ",,,,,,,,,,,,,,,,\n";
        } else {
            writeRecords(records, *values);
        }

        // Sampled after a failed poll too, so the clock pair does not go stale while ptp4l is
        // silent.
        U64 hw = 0, system = 0;
        if (samplePair(hardware.id(), &hw, &system))
            records.hwTime->sampleIs(hw, system);
        // A new reading, taken after the sample, so the converter is asked about a time later than
        // the pair it was given.
        U64 local = 0, systemNow = 0;
        if (values && readClock(hardware.id(), &local) && readClock(CLOCK_REALTIME, &systemNow)) {
            TimeStatusNp const& ts = values->timeStatus;
            TimeProperties const& tp = values->timeProperties;
            // The count is cumulative; the difference around the two calls is what this poll's
            // conversions raised.
            U64 const raisedBefore = discrepancy.raised();
            U64 const ptp = sm->ptpTime(local);
            U64 const utc = sm->utcTime(local);
            U64 const raised = discrepancy.raised() - raisedBefore;
            // The state machine's own test for currentDS mode.
            bool const currentDs = ts.gmPresent && ts.ingressTime > 0;
            // Only labels and counts the poll. The ingressTime test matches writeRecords, which
            // stores 0 for such a time, so a present grandmaster without a usable Sync time counts
            // as local.
            ++(currentDs ? currentDsPolls : localPolls);
            lastPortState = portStateName(values->port.portState);
            lastMasterOffset = ts.masterOffset;

            out << "poll " << polls << "  " << lastPortState << "  master_offset " << ts.masterOffset << " ns  ptpTime "
                << secondsText(ptp) << "  utcTime " << secondsText(utc) << "  " << (currentDs ? "currentDS" : "local")
                << "  discrepancy " << raised << " raised";
            if (discrepancy.loggedThisPoll() > 0)
                out << ", " << discrepancy.loggedThisPoll() << " logged, last " << discrepancy.last() << " ns";
            out << '\n' << std::flush;
            if (csv) {
                csv << polls << ",," << lastPortState << ',' << (ts.gmPresent ? 1 : 0) << ',' << ts.masterOffset << ','
                    << ts.ingressTime << ',' << ts.cumulativeScaledRateOffset << ',' << tp.currentUtcOffset.value()
                    << ',' << (tp.currentUtcOffsetValid ? 1 : 0) << ',' << (tp.ptpTimescale ? 1 : 0) << ',' << local
                    << ',' << systemNow << ',' << ptp << ',' << utc << ',' << (currentDs ? "currentDS" : "local") << ','
                    << raised << ',' << discrepancy.loggedThisPoll() << ',';
                // Left empty when nothing was logged, so a value from an earlier poll is not
                // repeated.
                if (discrepancy.loggedThisPoll() > 0)
                    csv << discrepancy.last();
                csv << '\n';
            }
        } else if (values) {
            // ptp4l answered but a clock read failed: the poll counts as an error and gets no CSV
            // row.
            ++errors;
            err << prefix << "poll " << polls << ": cannot read the clock " << hardware.name() << ": "
                << std::strerror(errno) << '\n';
        }

        // Advances from the planned time, not from now, so the time a poll takes does not add up.
        // With a 250 ms period, a poll due at 0 that ends at 700 ms moves the next one to 700, and
        // the one after to 950.
        nextNs += periodNs;
        U64 const now = monotonicNs();
        if (nextNs < now)
            nextNs = now; // a slow poll does not make the next ones come in a burst
        // Shortens the last sleep, so a long period does not carry the run past its duration.
        if (options.durationSeconds > 0 && nextNs > endNs)
            nextNs = endNs;
        sleepUntil(nextNs);
    }

    out << "summary: polls=" << polls << " errors=" << errors << " currentDS=" << currentDsPolls
        << " local=" << localPolls << " discrepancy_raised=" << discrepancy.raised()
        << " discrepancy_logged=" << discrepancy.logged()
        << " discrepancy_suppressed_reported=" << discrepancy.suppressedReported()
        << " last_port_state=" << lastPortState << " last_master_offset_ns=" << lastMasterOffset
        << " stale_replies=" << client->staleReplies();
    if (StopSignals::requested())
        out << " stopped_by=" << (StopSignals::signalNumber() == SIGINT ? "SIGINT" : "SIGTERM");
    out << '\n' << std::flush;
    // Pushes out buffered rows so that a write failure shows in the stream state tested next.
    if (csv)
        csv.flush();
    // is_open() limits this to runs with --csv, as a stream that was never opened also turns bad
    // once a row is sent to it. A failed file takes precedence over the signal's exit status.
    if (csv.is_open() && !csv) {
        err << prefix << "writing the CSV file " << options.csvPath << " failed\n";
        return kExitPollErrors;
    }
    // SIGINT gives 130 and SIGTERM 143, even if some polls failed.
    if (StopSignals::requested())
        return 128 + StopSignals::signalNumber();
    return errors > 0 ? kExitPollErrors : kExitOk;
}

int ptp4lMain(std::span<char const* const> args, ConverterFactory const& factory, std::ostream& out, std::ostream& err)
{
    bool help = false;
    std::optional<Ptp4lOptions> options = parsePtp4lOptions(args, out, err, &help);
    // Tested before the options, because the parser returns nothing after --help as well as after
    // bad input.
    if (help)
        return kExitOk;
    if (!options)
        return kExitBadInput;
    return runPtp4l(*options, factory, out, err);
}

} // namespace Horvane::Ptp4l
