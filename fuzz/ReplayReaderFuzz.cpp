// Fuzz target: the reader of `horvane replay`'s input (inputs/ReplayReader.h),
// a file any user or program may have written.
//
// Each input is read twice: as a whole file (through a pipe-free memory
// file, so that the reader's own read(2) loop, line bound and end-of-file
// handling run), and its first line alone as one event line after the
// header. A fault of the input is a UsageError; nothing else may escape.
//
// Checked, besides no crash and no sanitizer report: the events of a file
// that was accepted carry strictly increasing line numbers, none beyond the
// lines the file has; every flag is 0 or 1, every OFFSET_S at most 65535,
// every SKEW finite; every message is under 1000 bytes with no control
// character; and each event, written back as a line (integers in digits,
// SKEW with 17 significant digits), reads back to the same event, bit for
// bit.
#include "errors/Errors.h"
#include "inputs/ReplayReader.h"

#include <unistd.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using HorvaneTool::UsageError;
using Kel::S64;
using Kel::U64;
using namespace HorvaneTool::ReplayInput;

[[noreturn]] void fail(char const* what, U64 line)
{
    std::fprintf(stderr, "ReplayReaderFuzz: %s (event of line %" PRIu64 ")\n", what, line);
    std::abort();
}

// A message that reaches the terminal: no control character of the input
// (which could move the cursor or retitle the window) and a bounded length.
void checkMessage(std::string_view text)
{
    if (text.size() > 1000)
        fail("a message of over 1000 bytes", 0);
    for (char const c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            fail("a control character in a message", 0);
}

EventForm const& formOf(Event const& ev)
{
    for (EventForm const& f : eventForms())
        if (f.kind == ev.kind && std::string_view(f.name) == ev.name)
            return f;
    fail("event of no form", ev.line);
}

// The event as a line the reader accepts.
std::string lineOf(Event const& ev)
{
    EventForm const& form = formOf(ev);
    std::string line = form.name;
    char text[40];
    for (std::size_t i = 0; i < form.args.size(); ++i) {
        switch (form.args[i].type) {
        case ArgType::signedNs:
            std::snprintf(text, sizeof text, "%" PRId64, ev.v[i].s);
            break;
        case ArgType::skew:
            std::snprintf(text, sizeof text, "%.17g", ev.v[i].d);
            break;
        default:
            std::snprintf(text, sizeof text, "%" PRIu64, ev.v[i].u);
            break;
        }
        line.append(",").append(text);
    }
    return line;
}

bool sameEvent(Event const& a, Event const& b)
{
    if (a.kind != b.kind)
        return false;
    for (std::size_t i = 0; i < 5; ++i)
        if (a.v[i].u != b.v[i].u || a.v[i].s != b.v[i].s ||
            std::bit_cast<U64>(a.v[i].d) != std::bit_cast<U64>(b.v[i].d))
            return false;
    return true;
}

void checkEvent(Event const& ev, U64 lines)
{
    if (ev.line == 0 || ev.line > lines)
        fail("line number outside the file", ev.line);
    EventForm const& form = formOf(ev);
    for (std::size_t i = 0; i < form.args.size(); ++i) {
        Value const& v = ev.v[i];
        if (form.args[i].type == ArgType::flag && v.u > 1)
            fail("flag other than 0 or 1", ev.line);
        if (form.args[i].type == ArgType::seconds16 && v.u > 65535)
            fail("OFFSET_S over 65535", ev.line);
        if (form.args[i].type == ArgType::skew && !std::isfinite(v.d))
            fail("SKEW not finite", ev.line);
    }
    // Written back and read again: the same event.
    EventStore again;
    try {
        readEventLine(lineOf(ev), ev.line, "again", again);
    } catch (UsageError const& e) {
        std::fprintf(stderr, "%s\n", e.what());
        fail("an accepted event, written back, is refused", ev.line);
    }
    int n = 0;
    again.forEach([&](Event const& back) {
        ++n;
        if (!sameEvent(ev, back) || back.line != ev.line)
            fail("an accepted event, written back, reads as another", ev.line);
        return true;
    });
    if (n != 1)
        fail("an event line, written back, gives other than one event", ev.line);
}

void readFile(std::uint8_t const* data, std::size_t size)
{
    int const fd = memfd_create("replay-input", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    for (std::size_t at = 0; at < size;) {
        ssize_t const n = write(fd, data + at, size - at);
        if (n <= 0)
            std::abort();
        at += static_cast<std::size_t>(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    U64 const lines = static_cast<U64>(std::count(data, data + size, '\n')) + 1;
    EventStore events;
    bool accepted = false;
    try {
        accepted = readEvents(fd, "input", events);
    } catch (UsageError const& e) {
        checkMessage(e.what());
    }
    close(fd);
    if (!accepted)
        return;
    U64 last = 0;
    events.forEach([&](Event const& ev) {
        if (ev.line <= last)
            fail("line numbers not increasing", ev.line);
        last = ev.line;
        checkEvent(ev, lines);
        return true;
    });
}

void readLine(std::uint8_t const* data, std::size_t size)
{
    auto const* const begin = reinterpret_cast<char const*>(data);
    std::string_view text(begin, size);
    text = text.substr(0, text.find('\n'));
    EventStore events;
    try {
        readEventLine(text, 2, "line", events);
    } catch (UsageError const& e) {
        checkMessage(e.what());
        return;
    }
    events.forEach([&](Event const& ev) {
        checkEvent(ev, 2);
        return true;
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    readFile(data, size);
    readLine(data, size);
    return 0;
}
