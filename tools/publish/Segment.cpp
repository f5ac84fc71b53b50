#include "publish/Segment.h"

#include "clocks/Clocks.h"
#include "errors/Errors.h"
#include "os/Owned.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>

namespace HorvaneTool::Publish {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

[[noreturn]] void refuse(std::string const& path, std::string const& why)
{
    throw UsageError("--publish: " + path + " " + why);
}

U64 randomGeneration()
{
    U64 g = 0;
    while (g == 0) {
        if (::getrandom(&g, sizeof g, 0) != static_cast<ssize_t>(sizeof g))
            throw RunError(std::string("--publish: no random generation: ") + errnoText(errno));
    }
    return g;
}

std::uint32_t timeFlagsOf(Ptp4l::TimeProperties const& tp)
{
    std::uint32_t f = 0;
    f |= tp.currentUtcOffsetValid ? HORVANE_SEGMENT_UTC_VALID : 0u;
    f |= tp.ptpTimescale ? HORVANE_SEGMENT_PTP_TIMESCALE : 0u;
    f |= tp.leap61 ? HORVANE_SEGMENT_LEAP61 : 0u;
    f |= tp.leap59 ? HORVANE_SEGMENT_LEAP59 : 0u;
    f |= tp.timeTraceable ? HORVANE_SEGMENT_TIME_TRACEABLE : 0u;
    f |= tp.frequencyTraceable ? HORVANE_SEGMENT_FREQ_TRACEABLE : 0u;
    return f;
}

} // namespace

U64 growthOf(double rateUncertainty)
{
    // The skew is rounded to 2^-41, so the rate a reader extrapolates with
    // is off by up to one more part in 2^41 (+1 below).
    double const scaled = std::ceil(std::fabs(rateUncertainty) * static_cast<double>(Ptp4l::kTwo41));
    return static_cast<U64>(scaled) + 1;
}

SegmentFields segmentOf(Ptp4l::PollRecord const& record, PublishState& state, U64 monotonicNs, U64 intervalNs)
{
    SegmentFields f;
    f.updateMonotonicNs = monotonicNs;
    f.updateLocalNs = record.localNs;
    f.updateIntervalNs = intervalNs;
    if (record.answered) {
        Ptp4l::TimeProperties const& tp = record.replies.timeProperties;
        state.utcFlags = timeFlagsOf(tp);
        // An offset not vouched for is published as not valid, so that no
        // reader takes UTC from it.
        if (!record.utcDisagreement.empty())
            state.utcFlags &= ~std::uint32_t{HORVANE_SEGMENT_UTC_VALID};
        state.utcOffsetS = Ptp4l::utcOffsetOf(tp);
    }
    bool const current = record.mode == Ptp4l::Mode::currentDs && record.boundNs && *record.boundNs >= 0;
    if (current) {
        SegmentModel m;
        // The data set as the command writes it: both anchors at the Sync's
        // ingress, offsetFromHardware the offset it carries (local minus
        // master), so PTP time at the anchor is ingress less the offset.
        m.anchorLocalNs = record.ingressNs;
        m.anchorPtpNs = record.ingressNs - static_cast<U64>(record.dsOffsetNs);
        m.rateNumerator = record.skewNumerator;
        m.boundNs = static_cast<U64>(*record.boundNs);
        m.boundLocalNs = record.localNs;
        m.boundGrowth = growthOf(record.rateSigma);
        // Held over, the master's rate may be anywhere in the band the rules
        // believe (+-kMaxRatePpm against the local clock) while the model
        // goes on with its own: the distance between the two grows by at
        // most the band's edge plus the model's own rate offset.
        m.holdoverGrowth = growthOf(Ptp4l::RateTrend::kMaxRatePpm * 1e-6 + std::fabs(record.rateOffset));
        m.validFromLocalNs =
            state.model && state.session == record.session ? state.model->validFromLocalNs : record.ingressNs;
        m.validUntilLocalNs = record.ingressNs + static_cast<U64>(record.syncBoundNs);
        state.model = m;
        state.session = record.session;
    }
    if (state.model)
        static_cast<SegmentModel&>(f) = *state.model;
    f.status = current                              ? HORVANE_SEGMENT_SYNCHRONIZED
               : record.mode == Ptp4l::Mode::noData ? HORVANE_SEGMENT_UNKNOWN
                                                    : HORVANE_SEGMENT_FREE_RUNNING;
    f.flags = state.utcFlags | (state.model ? HORVANE_SEGMENT_HAS_ANCHOR : 0u);
    f.utcOffsetS = state.utcOffsetS;
    f.session = record.session;
    return f;
}

SegmentFields stoppedFields(SegmentFields last)
{
    last.status = HORVANE_SEGMENT_UNKNOWN;
    last.flags |= HORVANE_SEGMENT_WRITER_STOPPED;
    return last;
}

void writeFields(horvane_clock_segment& s, SegmentFields const& f)
{
    horvane_segment_write_begin(&s);
    horvane_segment_store64(&s.update_monotonic_ns, f.updateMonotonicNs);
    horvane_segment_store64(&s.update_local_ns, f.updateLocalNs);
    horvane_segment_store64(&s.update_interval_ns, f.updateIntervalNs);
    horvane_segment_store32(&s.status, f.status);
    horvane_segment_store32(&s.flags, f.flags);
    horvane_segment_store32(reinterpret_cast<std::uint32_t*>(&s.utc_offset_s),
                            static_cast<std::uint32_t>(f.utcOffsetS));
    horvane_segment_store64(&s.session, f.session);
    horvane_segment_store64(&s.anchor_local_ns, f.anchorLocalNs);
    horvane_segment_store64(&s.anchor_ptp_ns, f.anchorPtpNs);
    horvane_segment_store64(&s.rate_numerator, f.rateNumerator);
    horvane_segment_store32(&s.rate_shift, f.rateShift);
    horvane_segment_store64(&s.bound_ns, f.boundNs);
    horvane_segment_store64(&s.bound_local_ns, f.boundLocalNs);
    horvane_segment_store64(&s.bound_growth, f.boundGrowth);
    horvane_segment_store64(&s.holdover_growth, f.holdoverGrowth);
    horvane_segment_store64(&s.valid_from_local_ns, f.validFromLocalNs);
    horvane_segment_store64(&s.valid_until_local_ns, f.validUntilLocalNs);
    horvane_segment_write_end(&s);
}

void checkPublishPath(std::string const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return; // made at the start
        refuse(path, "cannot be checked: " + errnoText(errno));
    }
    if (S_ISLNK(st.st_mode))
        refuse(path, "is a symbolic link: a segment is never written through one");
    if (!S_ISREG(st.st_mode))
        refuse(path, "is not a regular file");
    if (st.st_uid != ::geteuid())
        refuse(path, "belongs to uid " + std::to_string(st.st_uid) + ", not to this user: it is not replaced");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        refuse(path, "cannot be read: " + errnoText(errno));
    U64 magic = 0;
    if (::pread(fd.get(), &magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
        magic != HORVANE_SEGMENT_MAGIC)
        refuse(path, "is not a clock segment: it is not replaced");
    // A live writer holds its segment locked for as long as it runs.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
        refuse(path, "is kept by another running writer");
}

SegmentFile::SegmentFile(std::string path, mode_t mode, std::uint32_t clockKind, std::string const& device)
    : path_(std::move(path))
{
    if (device.size() >= sizeof(horvane_clock_segment::clock_device))
        refuse(path_, "cannot name the clock " + device + ": longer than 63 bytes");
    std::size_t const slash = path_.rfind('/');
    std::string const folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    std::string const base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // The claim is one step: the check that no running writer keeps the
    // path, and the rename of the new segment (locked) into place, happen
    // under an exclusive lock on the folder, so that two writers started at
    // once cannot both pass the check. Past the rename the segment's own
    // lock, held for the writer's life, refuses the next one. The folder's
    // lock lasts microseconds; a writer waits for it at most kClaimWaitNs and
    // is then refused (another process may hold the folder locked).
    UniqueFd const folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0)
        refuse(path_, "cannot be claimed: its folder cannot be opened: " + errnoText(errno));
    constexpr U64 kClaimWaitNs = 2'000'000'000;
    U64 const claimEnd = readClock(CLOCK_MONOTONIC) + kClaimWaitNs;
    while (::flock(folderFd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            refuse(path_, "cannot be claimed: its folder cannot be locked: " + errnoText(errno));
        if (readClock(CLOCK_MONOTONIC) >= claimEnd)
            refuse(path_, "cannot be claimed: its folder stayed locked by another process for 2 s");
        ::usleep(1000);
    }
    checkPublishPath(path_);
    generation_ = randomGeneration();
    // A new file beside the path (O_EXCL: never one that is there, never
    // through a link), complete before it is renamed into place, so that a
    // reader sees the old segment or the new one, never a half-made file.
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(randomGeneration()));
        temp = folder;
        temp.append(".").append(base).append(".").append(suffix);
        fd = UniqueFd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 && errno != EEXIST)
            refuse(path_, "cannot be made beside it (" + temp + "): " + errnoText(errno));
    }
    if (fd.get() < 0)
        refuse(path_, "cannot be made beside it: every temporary name was taken");
    auto const fail = [&](std::string const& what) {
        int const e = errno;
        ::unlink(temp.c_str());
        refuse(path_, what + ": " + errnoText(e));
    };
    if (::fchmod(fd.get(), mode) != 0)
        fail("cannot take mode " + std::to_string(mode));
    if (::ftruncate(fd.get(), HORVANE_SEGMENT_SIZE) != 0)
        fail("cannot be sized");
    void* const p = ::mmap(nullptr, HORVANE_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED)
        fail("cannot be mapped");
    segment_ = static_cast<horvane_clock_segment*>(p);
    // Nobody sees the file yet: plain stores.
    segment_->magic = HORVANE_SEGMENT_MAGIC;
    segment_->version = HORVANE_SEGMENT_VERSION;
    segment_->size = HORVANE_SEGMENT_SIZE;
    segment_->generation = generation_;
    segment_->clock_kind = clockKind;
    std::memcpy(segment_->clock_device, device.c_str(), device.size() + 1);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::rename(temp.c_str(), path_.c_str()) != 0) {
        int const e = errno;
        ::munmap(segment_, HORVANE_SEGMENT_SIZE);
        segment_ = nullptr;
        errno = e;
        fail("cannot be put in place");
    }
    fd_ = fd.release();
}

SegmentFile::~SegmentFile()
{
    if (segment_) {
        writeFields(*segment_, stoppedFields(last_));
        ::munmap(segment_, HORVANE_SEGMENT_SIZE);
    }
    if (fd_ >= 0)
        ::close(fd_);
}

void SegmentFile::write(SegmentFields const& f)
{
    writeFields(*segment_, f);
    last_ = f;
}

std::optional<mode_t> publishModeOf(std::string_view text)
{
    if (text.empty() || text.size() > 4)
        return std::nullopt;
    mode_t mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7')
            return std::nullopt;
        mode = static_cast<mode_t>(mode * 8 + static_cast<mode_t>(c - '0'));
    }
    if (mode > 0777 || (mode & 022) != 0 || (mode & 0600) != 0600)
        return std::nullopt;
    return mode;
}

void addPublishOptions(OptionParser& parser, PublishOptions& o)
{
    parser.option("--publish", "PATH",
                  "keep the clock segment at PATH (a new file on a tmpfs such as /run/horvane/clock), rewritten "
                  "each poll, for libhorvane-client and `horvane now`",
                  [&o](std::string_view v) { o.path = v; });
    parser.option("--publish-mode", "MODE",
                  "the segment's permission bits, octal (default 0644; the owner reads and writes, nobody else "
                  "writes)",
                  [&o](std::string_view v) {
                      std::optional<mode_t> const m = publishModeOf(v);
                      if (!m)
                          throw UsageError("'" + std::string(v) +
                                           "' is not an octal mode with read and write for the owner and no write "
                                           "for group or others");
                      o.mode = *m;
                  });
}

Publisher::Publisher(PublishOptions const& o, std::string const& clockDevice, double rateHz)
    : file_(o.path, o.mode, clockDevice.empty() ? HORVANE_SEGMENT_CLOCK_REALTIME : HORVANE_SEGMENT_CLOCK_PHC,
            clockDevice),
      intervalNs_(static_cast<U64>(std::llround(1e9 / rateHz)))
{
}

void Publisher::pollIs(Ptp4l::PollRecord const& record)
{
    file_.write(segmentOf(record, state_, readClock(CLOCK_MONOTONIC), intervalNs_));
}

} // namespace HorvaneTool::Publish
