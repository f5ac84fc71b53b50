#include "commands/Simulate.h"

#include "output/Numbers.h"
#include "run/Run.h"
#include "run/Signals.h"

#include <algorithm>
#include <cmath>

namespace HorvaneTool {
namespace {

// In ns this is 1e15, far inside the range of S64, so the conversion of a step cannot overflow.
constexpr double kMaxStepS = 1e6;

// Rounds to the nearest ns instead of truncating, so a decimal fraction that a double holds
// slightly too low still gives the intended count.
S64 secondsToNs(double s) { return static_cast<S64>(std::llround(s * Kel::kNsPerSecond)); }

// A step as given: seconds, checked against --duration once every option
// is read.
struct StepSeconds {
    // Simulated time from the start of the run; `stepS` is signed, and negative sets the system
    // clock back.
    double atS;
    double stepS;
};

// "SECONDS@AT", e.g. "0.5@30": the system clock jumps 0.5 s at 30 s.
StepSeconds parseStep(std::string_view text)
{
    std::size_t const at = text.find('@');
    if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos)
        throw UsageError("'" + std::string(text) +
                         "' is not SECONDS@AT (e.g. 0.5@30: the system clock jumps 0.5 s at 30 s)");
    // Each half named by its fault: "time empty value" named neither.
    if (at == 0)
        throw UsageError("'" + std::string(text) + "' has no step before the @ (SECONDS@AT, e.g. 0.5@30)");
    if (at + 1 == text.size())
        throw UsageError("'" + std::string(text) + "' has no time after the @ (SECONDS@AT, e.g. 0.5@30)");
    Parsed<double> const step = parseReal(text.substr(0, at), -kMaxStepS, kMaxStepS, "seconds");
    if (!step.ok())
        throw UsageError("step " + step.problem);
    Parsed<double> const when = parseReal(text.substr(at + 1), 0, kMaxDurationS, "seconds");
    if (!when.ok())
        throw UsageError("time " + when.problem);
    return {when.value, step.value};
}

// Checks only against the longest duration allowed; the run's own duration may come in a later
// option, so simulateMain compares the two after parsing.
double parseResetTime(std::string_view text)
{
    Parsed<double> const when = parseReal(text, 0, kMaxDurationS, "seconds");
    if (!when.ok())
        throw UsageError(when.problem);
    return when.value;
}

// A time equal to the duration passes. `what` is put directly before the number, so it brings its
// own trailing space or is empty.
void requireWithin(char const* option, char const* what, double atS, double durationS)
{
    if (atS > durationS)
        throw UsageError(std::string(option) + ": " + what + realText(atS) +
                         " s is after the end of the run (--duration " + realText(durationS) + " s)");
}

// What the command line gives beyond SimulateOptions' own fields: the steps
// and resets in seconds and the master and UTC offset as given, folded into
// the options once every option is read (foldInto).
struct SimulateArgs {
    std::vector<StepSeconds> steps;
    std::vector<double> resets;
    S64 masterOffsetNs = 0;
    double masterPpm = 0;
    bool master = false;
    U64 utcOffsetS = 0;
    bool utcOffset = false;
};

// --step and --reset-at: what happens to the clocks and the state machine
// during the run.
void addEventOptions(OptionParser& parser, SimulateArgs& given)
{
    parser.option("--step", "SECONDS@AT",
                  "the system clock jumps SECONDS (may be negative) at simulated time AT seconds; repeatable",
                  [&](std::string_view v) { given.steps.push_back(parseStep(v)); });
    parser.option("--reset-at", "AT", "clear and set again `enabled` of Ptp::Config at AT seconds; repeatable",
                  [&](std::string_view v) { given.resets.push_back(parseResetTime(v)); });
}

// --master-offset-ns, --master-ppm and --utc-offset: the PTP master and the
// time properties the state machine is given.
void addMasterOptions(OptionParser& parser, SimulateArgs& given)
{
    parser.option("--master-offset-ns", "NS",
                  "add a PTP master this many ns ahead of the system clock at the start, and a servo that keeps "
                  "Ptp::CurrentDS (default 0; -1e15 to 1e15 ns)",
                  [&](std::string_view v) {
                      Parsed<S64> const p = parseSigned(v, -1'000'000'000'000'000, 1'000'000'000'000'000, "ns");
                      if (!p.ok())
                          throw UsageError(p.problem);
                      given.masterOffsetNs = p.value;
                      given.master = true;
                  });
    parser.option("--master-ppm", "PPM",
                  "add a PTP master (as --master-offset-ns) whose rate against the system clock is PPM, in ppm "
                  "(default 0; -1000 to 1000 ppm)",
                  [&](std::string_view v) {
                      Parsed<double> const p = parseReal(v, -1000, 1000, "ppm");
                      if (!p.ok())
                          throw UsageError(p.problem);
                      given.masterPpm = p.value;
                      given.master = true;
                  });
    parser.option("--utc-offset", "S",
                  "keep Ptp::TimePropertiesDS with PTP timescale and this valid UTC offset, in seconds (0 to 65535)",
                  [&](std::string_view v) {
                      Parsed<U64> const p = parseUnsigned(v, 0, 65535, "seconds");
                      if (!p.ok())
                          throw UsageError(p.problem);
                      given.utcOffsetS = p.value;
                      given.utcOffset = true;
                  });
}

// The steps and resets checked against --duration and put in ns, the master
// and the UTC offset set where given.
void foldInto(SimulateArgs const& given, SimulateOptions& options)
{
    for (StepSeconds const& st : given.steps) {
        requireWithin("--step", "time ", st.atS, options.durationS);
        options.steps.push_back({secondsToNs(st.atS), secondsToNs(st.stepS)});
    }
    for (double at : given.resets) {
        requireWithin("--reset-at", "", at, options.durationS);
        options.resetsAtNs.push_back(secondsToNs(at));
    }
    if (given.master)
        options.master = MasterClockConfig{given.masterOffsetNs, given.masterPpm};
    if (given.utcOffset)
        options.utcOffsetS = static_cast<U16>(given.utcOffsetS);
}

} // namespace

// Needs a rate above zero, since the sample interval is divided by it. After a stop signal the
// totals cover the samples taken until then.
SimulationTotals runSimulation(SimulateOptions const& options, Host& host,
                               std::function<void(SampleRow const&)> const& onRow)
{
    SimClockConfig clockConfig;
    clockConfig.driftPpm = options.driftPpm;
    clockConfig.jitterNs = options.jitterNs;
    clockConfig.steps = options.steps;
    SimClockPair const clocks(clockConfig);
    // Built even without a master, from a default configuration, but consulted only where
    // options.master is set.
    Servo const servo(clocks, options.master.value_or(MasterClockConfig{}));
    // Noise and query times draw from this one generator in turn, so adding, removing or
    // reordering a draw changes every later value for the same seed.
    Rng rng(options.seed);

    // Options may give the resets in any order; the sorted copy lets `nextReset` move forward only
    // and apply each one once.
    std::vector<S64> resets = options.resetsAtNs;
    std::sort(resets.begin(), resets.end());
    std::size_t nextReset = 0;

    if (options.master)
        host.discrepancyCheckEnabledIs(true);
    if (options.utcOffsetS)
        host.timePropertiesIs(true, true, *options.utcOffsetS);
    // Subtracted from PTP time to get the true UTC; the zero is not used when no offset was given.
    S64 const utcOffsetNs = options.utcOffsetS ? S64{*options.utcOffsetS} * static_cast<S64>(Kel::kNsPerSecond) : 0;

    // Kept as a real number because the interval need not be whole: 3 Hz gives 333333333.33 ns.
    double const intervalNs = Kel::kNsPerSecond / options.rateHz;
    double const durationNs = options.durationS * Kel::kNsPerSecond;
    SimulationTotals totals;
    totals.trueSkew = clocks.trueSkew();
    double noiseSquares = 0;
    U64 sinceReset = 0;
    for (U64 k = 0;; ++k) {
        // Computed from k each time, so rounding does not add up: at 3 Hz sample 3 falls on
        // 1000000000 ns, where adding a rounded 333333333 three times would give 999999999.
        S64 const tau = std::llround(static_cast<double>(k) * intervalNs);
        // The end is exclusive: 10 s at 1 Hz gives samples at 0 to 9 s, ten in all.
        if (static_cast<double>(tau) >= durationNs || stopRequested())
            break;
        // The same formula as the next pass uses for `tau`, so the two agree on where this
        // interval ends.
        S64 const nextTau = std::llround(static_cast<double>(k + 1) * intervalNs);
        // Applies every reset that has come due, before the sample is fed. At 1 Hz a reset at 2.5
        // s takes effect at 3 s, and the sample at 3 s is the first of the new model.
        for (; nextReset < resets.size() && resets[nextReset] <= tau; ++nextReset) {
            host.enabledIs(false);
            host.enabledIs(true);
            sinceReset = 0;
        }

        SamplePair const pair = clocks.samplePair(tau, rng);
        // The noise is recovered as the stamp minus the true time; the unsigned difference is cast
        // to signed so that a stamp before the truth counts as a small negative number, not a huge
        // one.
        double const hwNoise = static_cast<double>(static_cast<S64>(pair.fpgaTime - clocks.hwTime(tau)));
        double const systemNoise = static_cast<double>(static_cast<S64>(pair.systemTime - clocks.systemTime(tau)));
        noiseSquares += hwNoise * hwNoise + systemNoise * systemNoise;
        host.sampleIs(pair.fpgaTime, pair.systemTime);
        ++sinceReset;
        // The servo gets the noisy hardware stamp of this sample, not the clock's true time, and
        // the data set is written after the sample and before this pass's queries.
        if (options.master)
            host.currentDsIs(true, servo.syncAt(tau, pair.fpgaTime));

        SampleRow row;
        row.index = k;
        row.timeS = static_cast<double>(tau) * 1e-9;
        row.fpgaTime = pair.fpgaTime;
        row.systemTime = pair.systemTime;
        row.model = host.model();
        // One sample after a reset gives no skew yet; from the second on, the row is warm.
        row.warm = sinceReset >= 2;

        // Strictly between this sample and the next.
        S64 const gap = std::max<S64>(nextTau - tau - 1, 0);
        // At 10000 Hz the interval is 100000 ns and the gap 99999; a draw of 0.5 gives 49999 after
        // truncation, so the query is 50000 ns after the sample.
        S64 const queryTau = tau + 1 + static_cast<S64>(rng.uniform() * static_cast<double>(gap));
        // The query uses the hardware clock without noise, so the errors below come from the model
        // and the data set, not from the reading of the query time.
        U64 const local = clocks.hwTime(queryTau);
        // Always measured against the system clock, even with a master: this is the error of the
        // model alone.
        row.errorNs = static_cast<S64>(host.modelPtpTime(local) - clocks.systemTime(queryTau));
        // PTP time should follow the master where there is one; otherwise the system clock stands
        // as the truth.
        U64 const ptpTruth = options.master ? servo.masterTime(queryTau) : clocks.systemTime(queryTau);
        if (options.master)
            row.masterErrorNs = static_cast<S64>(host.ptpTime(local) - ptpTruth);
        // Truth for UTC is the PTP truth less the offset: with an offset of 37 s, 37000000000 ns
        // are taken off before comparing.
        if (options.utcOffsetS)
            row.utcErrorNs = static_cast<S64>(host.utcTime(local) - (ptpTruth - static_cast<U64>(utcOffsetNs)));
        // The row is local to this pass, so a callback that wants to keep it must copy it.
        onRow(row);
        ++totals.samples;
    }
    // Without a sample the division is skipped. The 2 is there because each sample adds two
    // squares, one per clock: a single sample with noises of 3 and 4 ns gives sqrt(25 / 2), about
    // 3.5 ns.
    if (totals.samples)
        totals.noiseRmsNs = std::sqrt(noiseSquares / (2.0 * static_cast<double>(totals.samples)));
    return totals;
}

void addClockOptions(OptionParser& parser, SimulateOptions& options)
{
    parser.real("--drift-ppm", "PPM", "rate of the hardware clock against the system clock, in ppm (positive: fast)",
                options.driftPpm, -1000, 1000, "ppm");
    parser.real("--jitter-ns", "NS", "standard deviation of the noise on each sample time stamp, in ns",
                options.jitterNs, 0, 1e6, "ns");
    // The lower bound also keeps the division by the rate in runSimulation away from zero.
    parser.real("--rate", "HZ", "samples per second, in Hz", options.rateHz, 0.01, 10000, "Hz");
    parser.real("--duration", "SECONDS", "simulated time to run, in seconds", options.durationS, 0.001, kMaxDurationS,
                "seconds");
}

namespace {

// The options of `horvane simulate`, checked; false where the command is done
// without a run (its help printed).
bool parseSimulateOptions(CommandArgs args, SimulateOptions& options, CommonOptions& common)
{
    OptionParser parser("simulate [OPTIONS]",
                        "Drives the state machine with a simulated hardware clock and system clock, as fast as the\n"
                        "CPU allows, and measures its errors against the simulation's truth. The hardware clock\n"
                        "starts at 1000 s and runs DRIFT ppm fast; the system clock starts at 2024-01-01 UTC.\n"
                        "Deterministic for a given --seed.");
    addClockOptions(parser, options);
    SimulateArgs given;
    addEventOptions(parser, given);
    parser.unsignedInteger("--seed", "N", "seed of the noise and of the query times", options.seed, 0,
                           std::numeric_limits<U64>::max(), "");
    addMasterOptions(parser, given);
    addCommonOptions(parser, common);
    parser.epilogue("The summary line: samples, the model's skew and the true one (system ns per hardware ns,\n"
                    "as ppm away from 1), the median, p99 and maximum absolute error in ns of the model's\n"
                    "system time (err_), of PTP time through the current data set (master_err_) and of UTC\n"
                    "(utc_err_), the RMS of the noise put on the samples, and how often PTP_TIME_DISCREPANCY\n"
                    "was raised. Errors count once the model has had a skew sample.\n\n"
                    "example: horvane simulate --drift-ppm 50 --jitter-ns 200 --duration 120 --step 1@60\n");
    if (!parser.parseCommand(args, 0))
        return false;
    checkOutputPaths({{"--csv", common.csvPath, NamedPath::Kind::outputOrStdout}, {"--plot", common.plotPath}});
    requireSampleCount(options.durationS, options.rateHz);
    foldInto(given, options);
    return true;
}

// The summary line's text: the true skew, the master's and UTC's errors
// where kept, the noise, and how often the discrepancy was raised.
std::string summaryOf(Run& run, SimulateOptions const& options, SimulationTotals const& totals)
{
    SummaryLine line = run.summaryStart();
    line.add("true_skew_ppm", skewPpm(totals.trueSkew), 4);
    if (options.master)
        line.addErrors("master_err", run.masterErrors());
    if (options.utcOffsetS)
        line.addErrors("utc_err", run.utcErrors());
    line.add("noise_rms_ns", totals.noiseRmsNs, 1);
    if (options.master)
        line.add("discrepancy_raised", run.host().discrepancyRaised());
    return line.text();
}

// How many raised discrepancies the log sink saw and how many its rate limit
// held back, on standard error after the summary.
void reportDiscrepancyLog(Host& host)
{
    U64 const raised = host.discrepancyRaised();
    U64 const emitted = host.discrepancyEmitted();
    std::fprintf(stderr,
                 "log: PTP_TIME_DISCREPANCY raised %llu times (hardware and master time 50 ns or more apart); "
                 "%llu reached the log sink, %llu held back by its rate limit\n",
                 static_cast<unsigned long long>(raised), static_cast<unsigned long long>(emitted),
                 static_cast<unsigned long long>(raised - emitted));
}

} // namespace

int simulateMain(CommandArgs args)
{
    SimulateOptions options;
    CommonOptions common;
    if (!parseSimulateOptions(args, options, common))
        return 0;

    // Progress on a pipe: ten lines over the simulated duration.
    Run run("simulate", common, options.durationS / 10);
    SimulationTotals const totals = runSimulation(options, run.host(), [&](SampleRow const& row) { run.rowIs(row); });
    int const status = run.finish(summaryOf(run, options, totals));
    if (options.master)
        reportDiscrepancyLog(run.host());
    return status;
}

} // namespace HorvaneTool
