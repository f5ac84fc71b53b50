// The input of `horvane replay` (commands/Replay.h gives its format): a
// header line, then one event a line, each checked in full before anything
// runs. Apart from the command so that every input, a line or a whole file,
// can be fed to the reader alone (fuzz/ReplayReaderFuzz.cpp).
//
// Every fault of the input is a UsageError naming the input and the line:
// the command ends with exit 2 and no output.
#pragma once

#include <Kel/Types.h>

#include <bit>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace HorvaneTool {

using Kel::S64;
using Kel::U64;

// The input's header line.
extern char const kReplayHeader[];

namespace ReplayInput {

enum class Kind { sample, config, currentds, timeprops, ptptime, utctime };

enum class ArgType { ns, signedNs, flag, skew, seconds16 };

struct FieldForm {
    char const* name;
    ArgType type;
};

struct EventForm {
    char const* name;
    Kind kind;
    std::vector<FieldForm> args;
};

// The events a line may hold, in the order their names are listed.
std::vector<EventForm> const& eventForms();

// One argument, in the member its type uses.
struct Value {
    U64 u = 0;
    S64 s = 0;
    double d = 0;
};

struct Event {
    U64 line;
    Kind kind;
    char const* name;
    Value v[5];
};

// The checked events, packed: per event one word holding its line number
// (high 56 bits) and form (low 8), then one 64-bit word per field (a U64,
// an S64's two's complement, a double's bits). A deque, so that growing
// never copies what it holds: 24 bytes for a sample line, whose text takes
// at least 11, and typically less than the line's own text.
class EventStore {
public:
    void add(U64 line, std::size_t form, Value const* values)
    {
        words_.push_back(line << 8 | form);
        for (std::size_t i = 0; i < eventForms()[form].args.size(); ++i)
            words_.push_back(encode(eventForms()[form].args[i].type, values[i]));
    }
    // Calls `f(Event const&)` for each event in order, while `f` returns true.
    template <class F>
    void forEach(F const& f) const
    {
        for (std::size_t i = 0; i < words_.size();) {
            EventForm const& form = eventForms()[words_[i] & 0xff];
            Event ev{words_[i] >> 8, form.kind, form.name, {}};
            for (std::size_t k = 0; k < form.args.size(); ++k)
                ev.v[k] = decode(form.args[k].type, words_[i + 1 + k]);
            i += 1 + form.args.size();
            if (!f(ev))
                return;
        }
    }

private:
    static U64 encode(ArgType type, Value const& v)
    {
        if (type == ArgType::signedNs)
            return static_cast<U64>(v.s);
        if (type == ArgType::skew)
            return std::bit_cast<U64>(v.d);
        return v.u;
    }
    static Value decode(ArgType type, U64 word)
    {
        Value v;
        if (type == ArgType::signedNs)
            v.s = static_cast<S64>(word);
        else if (type == ArgType::skew)
            v.d = std::bit_cast<double>(word);
        else
            v.u = word;
        return v;
    }

    std::deque<U64> words_;
};

// Reads and checks the whole of `fd` (named `name` in messages) into
// `events`, before anything runs, so that a bad line gives its error and no
// partial output. False when a stop signal came while reading. Memory stays
// bounded whatever comes: a line over 4096 bytes is a UsageError.
bool readEvents(int fd, std::string const& name, EventStore& events);

// One line after the header, as read (spaces around fields and a CR at the
// end are allowed): nothing for a blank line or a comment, else one event
// added to `events` or a UsageError at "name:lineNo".
void readEventLine(std::string_view text, U64 lineNo, std::string const& name, EventStore& events);

} // namespace ReplayInput
} // namespace HorvaneTool
