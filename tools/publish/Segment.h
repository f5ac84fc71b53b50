// `horvane ptp4l --publish PATH`: the clock segment that lets any program on
// the host read the vouched-for PTP time as an interval (the layout:
// client/include/horvane/clock_segment.h; the reader: libhorvane-client).
//
// Two parts, apart as the rules are from the command's I/O:
// - segmentOf, a pure function from one poll record (and what the writer
//   keeps from earlier polls) to the segment's fields;
// - SegmentFile, the file: made without races beside PATH and renamed into
//   place, then rewritten in place under the sequence lock at each poll.
// Tests: tests/client/ (the writer against readers, the file's refusals).
#pragma once

#include "ptp4l/Rules.h"
#include "run/Options.h"

#include <horvane/clock_segment.h>

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace HorvaneTool::Publish {

using Kel::S64;
using Kel::U64;

// The clock model a reader converts with: the anchor, the rate, the bound
// and its growth, and the local times it holds between.
struct SegmentModel {
    U64 anchorLocalNs = 0;
    U64 anchorPtpNs = 0;
    U64 rateNumerator = 0;
    std::uint32_t rateShift = 41; // the rate is rateNumerator / 2^41, as the skew's
    U64 boundNs = 0;
    U64 boundLocalNs = 0;
    U64 boundGrowth = 0;
    U64 holdoverGrowth = 0;
    U64 validFromLocalNs = 0; // the session's first synchronized Sync
    U64 validUntilLocalNs = 0;
};

// What the writer keeps from poll to poll: the last synchronized model,
// held over while the rules do not vouch for a newer one.
struct PublishState {
    std::optional<SegmentModel> model;
    U64 session = 0;            // of the held model
    std::uint32_t utcFlags = 0; // the last answered poll's time properties
    std::int32_t utcOffsetS = 0;
};

// The fields a poll rewrites (everything but the header and the clock): the
// model held (zero while there is none) and the write's own.
struct SegmentFields : SegmentModel {
    U64 updateMonotonicNs = 0;
    U64 updateLocalNs = 0;
    U64 updateIntervalNs = 0;
    std::uint32_t status = HORVANE_SEGMENT_UNKNOWN;
    std::uint32_t flags = 0;
    std::int32_t utcOffsetS = 0;
    U64 session = 0;
};

// ns of bound per 2^41 ns of age, rounded up, for a rate uncertainty
// (ns per ns) and the skew's own rounding (one part in 2^41).
U64 growthOf(double rateUncertainty);

// The fields for one poll. `monotonicNs` is CLOCK_MONOTONIC at the write,
// `intervalNs` the writer's poll interval.
SegmentFields segmentOf(Ptp4l::PollRecord const& record, PublishState& state, U64 monotonicNs, U64 intervalNs);

// The fields of a writer that has ended: nothing more comes.
SegmentFields stoppedFields(SegmentFields last);

// The checks of --publish's path before the run (UsageError naming the
// option): a symbolic link, anything but a regular file, a file of another
// owner, a file that is not a clock segment, and one another writer keeps
// are refused.
void checkPublishPath(std::string const& path);

class SegmentFile {
public:
    // Makes the segment at `path` (checkPublishPath first) with `mode`
    // (permission bits, no write for group or others), the local clock
    // `clockKind` (HORVANE_SEGMENT_CLOCK_*; `device` for a PHC). Throws
    // UsageError naming --publish.
    SegmentFile(std::string path, mode_t mode, std::uint32_t clockKind, std::string const& device);
    ~SegmentFile();
    SegmentFile(SegmentFile const&) = delete;
    SegmentFile& operator=(SegmentFile const&) = delete;

    // One write under the sequence lock; never fails (the mapping is ours).
    void write(SegmentFields const& f);
    U64 generation() const { return generation_; }
    std::string const& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    horvane_clock_segment* segment_ = nullptr;
    U64 generation_ = 0;
    SegmentFields last_;
};

// Writes `f` into `s` under the sequence lock (the writer's one store path;
// the tests' writers use it too).
void writeFields(horvane_clock_segment& s, SegmentFields const& f);

// --publish and --publish-mode, as `horvane ptp4l` takes them.
struct PublishOptions {
    std::string path; // empty: no segment
    mode_t mode = 0644;
};
void addPublishOptions(OptionParser& parser, PublishOptions& o);
// "0644": octal permission bits without write for group or others (a
// segment others could write would let them forge its status); none for
// anything else.
std::optional<mode_t> publishModeOf(std::string_view text);

// The command's side: the segment made at the start, one write a poll.
class Publisher {
public:
    // `clockDevice` empty for CLOCK_REALTIME; `rateHz` the poll rate.
    Publisher(PublishOptions const& o, std::string const& clockDevice, double rateHz);
    void pollIs(Ptp4l::PollRecord const& record);

private:
    SegmentFile file_;
    PublishState state_;
    U64 intervalNs_;
};

} // namespace HorvaneTool::Publish
