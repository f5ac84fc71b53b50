/*
 * Turns a stream of polls and raise counts into a few paced lines of text. Discrepancy raises
 * gather in pending_ until a line may go out; failed polls gather in outage_, which exists only
 * while an outage lasts. Nothing here has a timer: a line that has come due goes out at the next
 * call, and finish hands over what is still held back.
 */
#include "ptp4l/Journal.h"

#include "output/Text.h"

namespace HorvaneTool::Ptp4l {
namespace {

// Rounded to whole seconds: 59.6 s reads as "60".
std::string secondsText(U64 ns) { return Text::fixed(static_cast<double>(ns) * 1e-9, 0); }

std::string pollsText(U64 n) { return std::to_string(n) + (n == 1 ? " poll" : " polls"); }

} // namespace

// Reasons are matched by their exact text. Once kMaxReasons are listed, a new one only raises
// otherReasonPolls, while those already listed go on being counted by name.
void JournalPacer::Outage::reasonIs(std::string const& reason)
{
    for (auto& [text, n] : reasons)
        if (text == reason) {
            ++n;
            return;
        }
    if (reasons.size() < kMaxReasons)
        reasons.emplace_back(reason, 1);
    else
        ++otherReasonPolls;
}

std::string JournalPacer::Outage::reasonsText() const
{
    std::string text;
    for (auto const& [reason, n] : reasons)
        text += (text.empty() ? "" : "; ") + reason + " (" + pollsText(n) + ")";
    if (otherReasonPolls > 0)
        text += "; other reasons (" + pollsText(otherReasonPolls) + ")";
    return text;
}

// Reads pending_ and the time of the line before without changing them, so a caller must update
// both after this call, not before it.
std::string JournalPacer::discrepancyLine(U64 nowNs) const
{
    std::string line = "horvane ptp4l: PTP_TIME_DISCREPANCY ";
    if (!lastDiscrepancyLineNs_) {
        line += "raised";
        if (pending_ > 1)
            line += " " + std::to_string(pending_) + " times";
        line += "; from now on counted, a line a minute at most";
    } else {
        line += "raised " + std::to_string(pending_) + (pending_ == 1 ? " time" : " times") + " in the last " +
                secondsText(nowNs - *lastDiscrepancyLineNs_) + " s (" + std::to_string(raisedTotal_) + " in the run)";
    }
    if (!lastText_.empty())
        line += "; the last logged: " + lastText_ + " ns";
    return line;
}

std::vector<std::string> JournalPacer::discrepanciesIs(U64 nowNs, U64 raisedTotal)
{
    // A count that went back (it never should) is taken as the new base.
    if (raisedTotal > raisedTotal_)
        pending_ += raisedTotal - raisedTotal_;
    raisedTotal_ = raisedTotal;
    // The first raise passes at once, as no line time is set yet. After a line at 10 s, raises at
    // 30 s and 50 s stay in pending_ and go out with the first call from 70 s on. The difference
    // is unsigned, so nowNs must not run backwards.
    if (pending_ == 0 || (lastDiscrepancyLineNs_ && nowNs - *lastDiscrepancyLineNs_ < kPeriodNs))
        return {};
    std::vector<std::string> lines{discrepancyLine(nowNs)};
    lastDiscrepancyLineNs_ = nowNs;
    pending_ = 0;
    return lines;
}

std::string JournalPacer::Outage::what() const { return differ ? "replies that differ" : "no answer from ptp4l"; }

std::string JournalPacer::Outage::endLine(U64 nowNs, U64 number) const
{
    return std::string("horvane ptp4l: ") + (differ ? "the replies agree again" : "ptp4l answers again") + " at poll " +
           std::to_string(number) + ", after " + pollsText(polls) +
           (differ ? " whose replies differed" : " without an answer") + " over " + secondsText(nowNs - startNs) +
           " s (from poll " + std::to_string(firstPoll) + "): " + reasonsText();
}

std::vector<std::string> JournalPacer::pollIs(U64 nowNs, U64 number, bool answered, std::string const& reason,
                                              bool repliesDiffer)
{
    // A poll whose replies differ got answers, none to vouch for: a run of
    // its own, never told as no answer.
    bool const differ = !answered && repliesDiffer;
    std::vector<std::string> lines;
    // A change of kind ends the outage as an answer does; the same call then opens the next one
    // and returns two lines.
    if (outage_ && (answered || outage_->differ != differ)) {
        lines.push_back(outage_->endLine(nowNs, number));
        outage_.reset();
    }
    if (answered)
        return lines;
    if (!outage_) {
        // The values follow the order of Outage's fields. lastLineNs starts at nowNs because the
        // opening line counts for the pacing: the first reminder comes a full period later.
        outage_ = Outage{number, nowNs, 1, nowNs, {}, 0, differ};
        outage_->reasonIs(reason);
        lines.push_back("horvane ptp4l: " + outage_->what() + " from poll " + std::to_string(number) + ": " + reason);
        return lines;
    }
    // The poll and its reason are counted before the pacing check, so that polls which print
    // nothing still show in the next line.
    Outage& o = *outage_;
    ++o.polls;
    o.reasonIs(reason);
    if (nowNs - o.lastLineNs < kPeriodNs)
        return lines;
    o.lastLineNs = nowNs;
    lines.push_back("horvane ptp4l: still " + o.what() + ": " + pollsText(o.polls) + " over " +
                    secondsText(nowNs - o.startNs) + " s from poll " + std::to_string(o.firstPoll) + ": " +
                    o.reasonsText());
    return lines;
}

// Ignores the pacing period, since no later call would bring the held-back counts out. Both states
// are cleared, so a second call straight after returns nothing.
std::vector<std::string> JournalPacer::finish(U64 nowNs)
{
    std::vector<std::string> lines;
    if (pending_ > 0) {
        lines.push_back(discrepancyLine(nowNs));
        lastDiscrepancyLineNs_ = nowNs;
        pending_ = 0;
    }
    if (outage_) {
        lines.push_back("horvane ptp4l: the run ends with " + outage_->what() + ": " + pollsText(outage_->polls) +
                        " over " + secondsText(nowNs - outage_->startNs) + " s from poll " +
                        std::to_string(outage_->firstPoll) + ": " + outage_->reasonsText());
        outage_.reset();
    }
    return lines;
}

} // namespace HorvaneTool::Ptp4l
