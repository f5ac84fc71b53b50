/*
 * Fills the library's state machine with simulated samples and prints what it then holds, reading
 * each attribute through the generic access layer rather than the class's header. inspectMain
 * parses the options, loads the library, builds the host on it and runs the simulation before it
 * hands the host's object to printInspection, so the table shows the state that the run left
 * behind. printInspection writes nothing until it knows that the type has a module and attributes,
 * then leans on valueText and typeText for the cells.
 */
#include "commands/Inspect.h"

#include "clocks/SimClock.h"
#include "commands/Simulate.h"
#include "host/Host.h"
#include "host/Library.h"
#include "run/Run.h"

#include <Kel/GenericAccess.h>
#include <Kel/Trace.h>

#include <string>

namespace HorvaneTool {
namespace {

namespace GA = Kel::GenericAccess;

// std::visit needs a call operator for each alternative the variant can hold, so an alternative
// added to GA::Value needs its overload here too.
std::string valueText(GA::Value const& v)
{
    struct Visitor {
        std::string operator()(std::monostate) const { return "-"; }
        std::string operator()(U64 x) const { return std::to_string(x); }
        std::string operator()(S64 x) const { return std::to_string(x); }
        std::string operator()(bool x) const { return x ? "true" : "false"; }
        std::string operator()(double x) const
        {
            char buf[40];
            // Seventeen significant digits let the text be read back as the same double, at the
            // price of 0.1 showing as 0.10000000000000001. The longest such text is about 24
            // characters, so 40 bytes are enough.
            std::snprintf(buf, sizeof buf, "%.17g", x);
            return buf;
        }
        std::string operator()(Kel::Ptr<Kel::PtrInterface const> const& p) const
        {
            if (!p)
                return "null";
            std::string name(GA::typeName(p->fwkType()));
            char buf[40];
            std::snprintf(buf, sizeof buf, " at %p", static_cast<void const*>(p.ptr()));
            // A type without a name is shown as "object", so the address does not stand alone in
            // the cell.
            return (name.empty() ? std::string("object") : name) + buf;
        }
    };
    return std::visit(Visitor{}, v);
}

// Puts the key type in brackets and arguments in parentheses, such as T[K] or R(A x, B y). A
// handler without arguments still gets "()".
std::string typeText(GA::AttrInfo const& a)
{
    std::string t(a.typeName);
    if (!a.keyTypeName.empty())
        t.append("[").append(a.keyTypeName).append("]");
    if (a.kind == GA::AttrKind::handler || a.kind == GA::AttrKind::operation) {
        std::string args;
        for (GA::ArgInfo const& arg : a.args)
            args += (args.empty() ? "" : ", ") + std::string(arg.typeName) + " " + std::string(arg.name);
        t += "(" + args + ")";
    }
    return t;
}

} // namespace

// Works in two passes: the table first, with the queues set aside on the way, then the entries of
// each queue. Both false cases return before anything is written to `out`.
bool printInspection(Kel::PtrInterface& object, std::FILE* out)
{
    Kel::FwkType const type = object.fwkType();
    std::vector<GA::AttrInfo> const attrs = GA::attributes(type);
    if (!type.module || attrs.empty())
        return false;
    std::fprintf(out, "%s (module %s), %zu attributes\n", std::string(GA::typeName(type)).c_str(),
                 type.module->name ? type.module->name : "?", attrs.size());
    std::fprintf(out, "  %-6s %-32s %-10s %-26s %s\n", "id", "name", "kind", "type", "value");
    std::vector<GA::AttrInfo> queues;
    for (GA::AttrInfo const& a : attrs) {
        std::string value;
        switch (a.kind) {
        case GA::AttrKind::value:
        case GA::AttrKind::record: {
            // An attribute that cannot be read shows its error name in parentheses in the value
            // column, so one failure does not end the table.
            GA::Result<GA::Value> const r = GA::read(object, a.id);
            value = r ? valueText(r.value) : std::string("(").append(GA::accessErrorName(r.error)).append(")");
            break;
        }
        case GA::AttrKind::queue: {
            auto const count = GA::op(object, a.id, Kel::GenericIf::AttributeOp::count);
            auto const version = GA::op(object, a.id, Kel::GenericIf::AttributeOp::version);
            value = valueText(count.value) + " entries, version " + valueText(version.value);
            queues.push_back(a);
            break;
        }
        case GA::AttrKind::handler:
        case GA::AttrKind::operation:
            // Handlers and operations are listed only; nothing here calls them.
            value = a.generic ? "(callable)" : "(not callable here)";
            break;
        }
        std::fprintf(out, "  0x%-4x %-32s %-10s %-26s %s\n", static_cast<unsigned>(a.id), std::string(a.name).c_str(),
                     std::string(GA::attrKindName(a.kind)).c_str(), typeText(a).c_str(), value.c_str());
    }
    for (GA::AttrInfo const& q : queues) {
        std::fprintf(out, "\n%s, front to back (index: value):\n", std::string(q.name).c_str());
        // Four entries fill a row and set the column back to 0. The newline after the loop is
        // therefore needed only for a part-filled row: five entries give two rows, eight give two
        // rows and no blank line.
        int column = 0;
        GA::forEach(object, q.id, [&](GA::Value const& key, GA::Value const& value) {
            std::fprintf(out, "%s%10s: %-12s", column == 0 ? "  " : " ", valueText(key).c_str(),
                         valueText(value).c_str());
            if (++column == 4) {
                std::fputc('\n', out);
                column = 0;
            }
        });
        if (column != 0)
            std::fputc('\n', out);
    }
    return true;
}

int inspectMain(CommandArgs args)
{
    SimulateOptions options;
    options.durationS = 20;
    std::string libraryPath;
    std::string trace;
    OptionParser parser("inspect [OPTIONS]",
                        "Runs a short simulation (as `horvane simulate`, default 20 simulated seconds), then shows\n"
                        "every attribute of the state machine by name, id, kind and type with its value, and the\n"
                        "entries of the two recent-skew queues. Everything is read through the module record that\n"
                        "the library registered when it was loaded, not through the class's header.");
    addClockOptions(parser, options);
    parser.unsignedInteger("--seed", "N", "seed of the noise", options.seed, 0, std::numeric_limits<U64>::max(), "");
    parser.option("--library", "PATH", "libHorvane.so to load (default: next to the tool)",
                  [&](std::string_view v) { libraryPath = std::string(v); });
    parser.option("--trace", "LEVELS", "trace levels of the handle \"Horvane\", e.g. 1-3,8", [&](std::string_view v) {
        // Takes effect during parsing, so the levels are set before the library is loaded and the
        // simulation runs.
        if (!Kel::traceLevelsIs("Horvane", v))
            throw UsageError("expected levels such as 1-3,8, all or none");
        trace = std::string(v);
    });
    if (!parser.parseCommand(args, 0))
        return 0;
    // Needs the final duration and rate together, so it comes after parsing.
    requireSampleCount(options.durationS, options.rateHz);

    // Declared before the host so that it is destroyed after it: the host is built from the
    // library.
    Library const library = Library::load(libraryPath);
    Host host(library);
    // The rows are dropped; only the totals and the state left in the host matter here.
    SimulationTotals const totals = runSimulation(options, host, [](SampleRow const&) {});
    std::printf("after %llu simulated samples at %g Hz, drift %g ppm:\n",
                static_cast<unsigned long long>(totals.samples), options.rateHz, options.driftPpm);
    if (!printInspection(host.object(), stdout)) {
        std::fprintf(stderr, "horvane inspect: the state machine's type has no registered module record\n");
        return 1;
    }
    return 0;
}

} // namespace HorvaneTool
