// ptp4l-mgmt: the management client as a small command for the test
// script, which uses it to set up the two ptp4l instances and to wait for
// their state.
//
//   ptp4l-mgmt --uds PATH [--timeout-ms N] [--domain N] COMMAND
//
//   time-status            gm_present=1 ingress_time=... master_offset=...
//   time-properties        current_utc_offset=37 current_utc_offset_valid=1 ptp_timescale=1
//   port-state             SLAVE
//   set-gm NAME=VALUE...   GET GRANDMASTER_SETTINGS_NP, change the named fields
//                          (currentUtcOffset, currentUtcOffsetValid, ptpTimescale,
//                          timeTraceable, frequencyTraceable, leap59, leap61,
//                          timeSource, clockClass), SET, print what ptp4l answered
//   set-sync-uncertain V   SET SYNCHRONIZATION_UNCERTAIN_NP to V (0, 1, 255)
//
// Exit status 0, or 1 with the client's error on standard error.
#include "ManagementSet.h"
#include "ptp4l/Ptp4lClient.h"

#include "run/Signals.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

namespace {

using namespace HorvaneTool::Ptp4l;

// Reads a decimal or 0x-prefixed number that must fill the whole text and lie in low..high: "0x1F"
// gives 31, while "12x", "" and a bare "0x" are refused. `*out` may have been written even when
// the result is false, so callers use it only on true.
bool number(std::string_view text, long low, long high, long* out)
{
    // Still right after remove_prefix, which moves just the start of the text.
    auto const* end = text.data() + text.size();
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    auto const r = std::from_chars(text.data(), end, *out, base);
    return !text.empty() && r.ec == std::errc() && r.ptr == end && *out >= low && *out <= high;
}

// Returns the exit status, so that main can report and leave in one statement.
int fail(std::string const& text)
{
    std::cerr << "ptp4l-mgmt: " << text << '\n';
    return 1;
}

void printSettings(GrandmasterSettings const& g)
{
    // unsigned{} makes the one-byte fields print as numbers; a character type would go out as a
    // character.
    std::cout << "clock_class=" << unsigned{g.clockClass} << " current_utc_offset=" << g.currentUtcOffset
              << " current_utc_offset_valid=" << ((g.timeFlags & TimeFlags::currentUtcOffsetValid) ? 1 : 0)
              << " ptp_timescale=" << ((g.timeFlags & TimeFlags::ptpTimescale) ? 1 : 0)
              << " time_flags=" << unsigned{g.timeFlags} << " time_source=" << unsigned{g.timeSource} << '\n';
}

// Sets or clears one bit and leaves the others: with flags 0x0C and bit 0x04, value 0 gives 0x08.
// A value other than 0 or 1 changes nothing and returns false.
bool setFlag(GrandmasterSettings& g, U8 bit, long value)
{
    if (value != 0 && value != 1)
        return false;
    g.timeFlags = static_cast<U8>(value ? (g.timeFlags | bit) : (g.timeFlags & ~bit));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    ClientOptions o;
    int i = 1;
    // Options are taken in pairs, up to the first word that is no option. An option with a refused
    // value, such as "--domain 300", also ends the loop and is then taken as the command.
    for (; i + 1 < argc; i += 2) {
        std::string_view const name = argv[i];
        long v = 0;
        if (name == "--uds")
            o.socketPath = argv[i + 1];
        else if (name == "--timeout-ms" && number(argv[i + 1], 1, 60000, &v))
            o.timeoutMs = static_cast<int>(v);
        else if (name == "--domain" && number(argv[i + 1], 0, 255, &v))
            o.domainNumber = static_cast<U8>(v);
        else
            break;
    }
    if (i >= argc || o.socketPath.empty())
        return fail("usage: ptp4l-mgmt --uds PATH [--timeout-ms N] [--domain N] COMMAND [ARGS]");
    // From here `i` is the index of the command's first argument.
    std::string_view const command = argv[i++];

    HorvaneTool::stopOnSignals();
    std::string error;
    auto client = Ptp4lClient::open(o, &error);
    if (!client)
        return fail(error);
    client->stopTestIs(&HorvaneTool::stopRequested);

    if (command == "time-status") {
        auto t = client->timeStatus();
        if (!t)
            return fail(t.error());
        std::cout << "gm_present=" << (t->gmPresent ? 1 : 0) << " ingress_time=" << t->ingressTime
                  << " master_offset=" << t->masterOffset
                  << " cumulative_scaled_rate_offset=" << t->cumulativeScaledRateOffset << '\n';
        return 0;
    }
    if (command == "time-properties") {
        auto t = client->timeProperties();
        if (!t)
            return fail(t.error());
        std::cout << "current_utc_offset=" << t->currentUtcOffset.value()
                  << " current_utc_offset_valid=" << (t->currentUtcOffsetValid ? 1 : 0)
                  << " ptp_timescale=" << (t->ptpTimescale ? 1 : 0) << '\n';
        return 0;
    }
    if (command == "port-state") {
        auto p = client->portDataSet();
        if (!p)
            return fail(p.error());
        std::cout << portStateName(p->portState) << '\n';
        return 0;
    }
    if (command == "set-sync-uncertain") {
        long v = 0;
        if (i >= argc || !number(argv[i], 0, 255, &v))
            return fail("set-sync-uncertain needs a value 0..255");
        auto r = synchronizationUncertainIs(*client, static_cast<U8>(v));
        if (!r)
            return fail(r.error());
        // An exit status of 0 thus means that ptp4l answered with the very value sent.
        if (*r != v)
            return fail("ptp4l answered " + std::to_string(*r) + " to SET " + std::to_string(v));
        std::cout << "synchronization_uncertain=" << unsigned{*r} << '\n';
        return 0;
    }
    if (command == "set-gm") {
        // The fields not named keep the values ptp4l reports.
        auto current = grandmasterSettings(*client);
        if (!current)
            return fail(current.error());
        // A SET carries all the fields at once, so it starts from a full copy. clockAccuracy and
        // offsetScaledLogVariance have no name below and go back as they were read.
        GrandmasterSettings g = *current;
        // All arguments are checked before the SET, so one bad argument means that nothing is
        // sent. When a name is repeated, the last value wins.
        for (; i < argc; ++i) {
            std::string_view const arg = argv[i];
            auto const eq = arg.find('=');
            long v = 0;
            // The range spans what any of the fields can hold; the narrower limits follow by name.
            // The test for '=' has to come first, since npos + 1 wraps to 0 and would hand the
            // whole argument to number(). For "currentUtcOffset=37", eq is 16 and the value text
            // is "37".
            if (eq == std::string_view::npos || !number(arg.substr(eq + 1), -32768, 65535, &v))
                return fail("set-gm takes NAME=VALUE, not '" + std::string(arg) + "'");
            std::string_view const name = arg.substr(0, eq);
            bool ok = true;
            // A value outside a field's range fails its condition and falls through to the last
            // else: "clockClass=300" passes number() but is refused here, just like an unknown
            // name.
            if (name == "currentUtcOffset" && v >= -32768 && v <= 32767)
                g.currentUtcOffset = static_cast<std::int16_t>(v);
            else if (name == "currentUtcOffsetValid")
                ok = setFlag(g, TimeFlags::currentUtcOffsetValid, v);
            else if (name == "ptpTimescale")
                ok = setFlag(g, TimeFlags::ptpTimescale, v);
            else if (name == "timeTraceable")
                ok = setFlag(g, TimeFlags::timeTraceable, v);
            else if (name == "frequencyTraceable")
                ok = setFlag(g, TimeFlags::frequencyTraceable, v);
            else if (name == "leap59")
                ok = setFlag(g, TimeFlags::leap59, v);
            else if (name == "leap61")
                ok = setFlag(g, TimeFlags::leap61, v);
            else if (name == "timeSource" && v >= 0 && v <= 255)
                g.timeSource = static_cast<U8>(v);
            else if (name == "clockClass" && v >= 0 && v <= 255)
                g.clockClass = static_cast<U8>(v);
            else
                ok = false;
            if (!ok)
                return fail("set-gm: bad field or value '" + std::string(arg) + "'");
        }
        auto answered = grandmasterSettingsIs(*client, g);
        if (!answered)
            return fail(answered.error());
        // Printed before the comparison, so that the output shows the answer even when it differs.
        printSettings(*answered);
        // Compares the four fields that the arguments can change; a difference in the other two
        // does not fail the command.
        if (answered->currentUtcOffset != g.currentUtcOffset || answered->timeFlags != g.timeFlags ||
            answered->timeSource != g.timeSource || answered->clockClass != g.clockClass)
            return fail("ptp4l's answer differs from the settings sent");
        return 0;
    }
    // Each command above returns, so only an unmatched name gets here, and only after the client
    // has been opened.
    return fail("unknown command '" + std::string(command) + "'");
}
