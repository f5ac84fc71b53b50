/*
 * Keeps a table of options, each with a callback that takes the value's text, and walks the
 * arguments, running the callbacks in the order given. Typed options are built on option(): they
 * wrap a range-checked parse and a store through a reference, so the target has to outlive
 * parse(). Callbacks throw UsageError with the bare problem and parse() puts the option's name in
 * front. usage() prints the same table in registration order.
 */
#include "run/Options.h"

#include "output/Numbers.h"

#include <algorithm>
#include <cstdio>

namespace HorvaneTool {
namespace {

// std::to_string would print a double with six decimals (0.01 as 0.010000), so doubles go through
// realText.
template <class T>
std::string defaultText(T v)
{
    if constexpr (std::is_same_v<T, double>)
        return realText(v);
    else
        return std::to_string(v);
}

// "sample rate (default 8; 0.01 to 1000 Hz)"
template <class T>
std::string typedHelp(std::string help, T def, T min, T max, std::string const& unit)
{
    std::string const u = unit.empty() ? "" : " " + unit;
    return std::move(help) + " (default " + defaultText(def) + u + "; " + defaultText(min) + " to " + defaultText(max) +
           u + ")";
}

// What an option whose value is a path needs, by its value name; nothing
// for other values. An empty path never means "off" or "the default":
// leaving the option out does.
char const* pathNeeded(std::string_view valueName)
{
    // The match is on the exact value name shown in --help: renaming FILE there also drops the
    // refusal of an empty value.
    if (valueName == "FILE")
        return "a file name";
    if (valueName == "PATH")
        return "a path";
    if (valueName == "DEVICE")
        return "a device path";
    return nullptr;
}

// Throws before the caller's assignment happens, so a rejected value leaves the target as it was.
template <class T>
T valueOrThrow(Parsed<T> p)
{
    if (!p.ok())
        throw UsageError(p.problem);
    return p.value;
}

} // namespace

OptionParser::OptionParser(std::string synopsis, std::string about)
    : synopsis_(std::move(synopsis)), about_(std::move(about))
{
}

void OptionParser::option(std::string name, std::string valueName, std::string help,
                          std::function<void(std::string_view)> apply)
{
    options_.push_back({std::move(name), std::move(valueName), std::move(help), std::move(apply)});
}

void OptionParser::flag(std::string name, std::string help, std::function<void()> apply)
{
    // The empty value name is what marks a flag for parse() and usage().
    options_.push_back(
        {std::move(name), "", std::move(help), [apply = std::move(apply)](std::string_view) { apply(); }});
}

void OptionParser::real(std::string name, std::string valueName, std::string help, double& target, double min,
                        double max, std::string unit)
{
    // Built before the lambda below moves unit away, and from target's value at this moment: a
    // default changed later would not show in the help.
    std::string h = typedHelp(std::move(help), target, min, max, unit);
    option(std::move(name), std::move(valueName), std::move(h),
           [&target, min, max, unit = std::move(unit)](std::string_view text) {
               target = valueOrThrow(parseReal(text, min, max, unit));
           });
}

void OptionParser::unsignedInteger(std::string name, std::string valueName, std::string help, Kel::U64& target,
                                   Kel::U64 min, Kel::U64 max, std::string unit)
{
    std::string h = typedHelp(std::move(help), target, min, max, unit);
    option(std::move(name), std::move(valueName), std::move(h),
           [&target, min, max, unit = std::move(unit)](std::string_view text) {
               target = valueOrThrow(parseUnsigned(text, min, max, unit));
           });
}

void OptionParser::signedInteger(std::string name, std::string valueName, std::string help, Kel::S64& target,
                                 Kel::S64 min, Kel::S64 max, std::string unit)
{
    std::string h = typedHelp(std::move(help), target, min, max, unit);
    option(std::move(name), std::move(valueName), std::move(h),
           [&target, min, max, unit = std::move(unit)](std::string_view text) {
               target = valueOrThrow(parseSigned(text, min, max, unit));
           });
}

OptionParser::OptionDef const* OptionParser::find(std::string_view name) const
{
    auto it = std::find_if(options_.begin(), options_.end(), [&](OptionDef const& s) { return s.name == name; });
    // Points into options_, so registering another option may invalidate it; parse() holds it
    // across the apply call.
    return it == options_.end() ? nullptr : &*it;
}

std::vector<std::string> OptionParser::parse(std::span<char const* const> args)
{
    // --help wins over everything else, wherever it stands before "--".
    for (char const* a : args) {
        // A pass of its own, so that no callback has run and no bad option before --help can raise
        // an error. It does not know which arguments are values: "--csv --help" asks for the help
        // too.
        std::string_view const arg = a;
        if (arg == "--")
            break;
        if (arg == "--help" || arg == "-h") {
            helpWanted_ = true;
            return {};
        }
    }
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view const arg = args[i];
        if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // "-" alone and the empty string are positional; the size test also keeps front() off an
        // empty view.
        if (arg.size() < 2 || arg.front() != '-') {
            positional.emplace_back(arg);
            continue;
        }
        // Splits at the first '=' only: "--csv=a=b" gives the name --csv and the value "a=b".
        std::size_t const eq = arg.find('=');
        std::string_view const name = arg.substr(0, eq);
        // A single dash is not looked up, so a positional such as -5 has to follow "--".
        OptionDef const* def = arg.starts_with("--") ? find(name) : nullptr;
        if (!def)
            throw UsageError("unknown option '" + std::string(name) + "'");
        std::string_view value;
        if (def->valueName.empty()) {
            if (eq != std::string_view::npos)
                throw UsageError(def->name + " takes no value");
        } else if (eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is the value even when it starts with '-'
            // ("--drift-ppm -50").
            value = args[++i];
        } else {
            throw UsageError(def->name + " needs a value (" + def->valueName + ")");
        }
        // An option enters given_ only after both checks pass, though its callback may already
        // have stored an empty path by then.
        try {
            def->apply(value);
            // After the option's own check, which may say more ("a socket
            // path").
            if (char const* const needed = pathNeeded(def->valueName); needed && value.empty())
                throw UsageError(std::string("needs ") + needed);
            given_.push_back(def->name);
        } catch (UsageError const& e) {
            throw UsageError(def->name + ": " + e.what());
        }
    }
    return positional;
}

std::optional<std::vector<std::string>> OptionParser::parseCommand(std::span<char const* const> args,
                                                                   std::size_t maxPositional)
{
    std::vector<std::string> positional = parse(args);
    if (helpWanted_) {
        std::fputs(usage().c_str(), stdout);
        return std::nullopt;
    }
    if (positional.size() > maxPositional)
        throw UsageError("unexpected argument '" + positional[maxPositional] + "'");
    return positional;
}

std::string OptionParser::usage() const
{
    std::string out = "usage: horvane " + synopsis_ + "\n\n" + about_ + "\n\noptions:\n";
    // The widest "name VALUE" sets the column: beside "--trace LEVELS" (14), "--csv FILE" (10) is
    // padded with 14 - 10 + 2 = 6 spaces.
    std::size_t width = 0;
    for (OptionDef const& s : options_)
        width = std::max(width, s.name.size() + (s.valueName.empty() ? 0 : s.valueName.size() + 1));
    for (OptionDef const& s : options_) {
        std::string left = s.name + (s.valueName.empty() ? "" : " " + s.valueName);
        out += "  " + left + std::string(width - left.size() + 2, ' ') + s.help + "\n";
    }
    // --help is not in options_, so width may be below its 6 characters; the test keeps the
    // unsigned subtraction from wrapping.
    out += "  --help" + std::string(width > 6 ? width - 6 + 2 : 2, ' ') + "this text\n";
    if (!epilogue_.empty())
        out += "\n" + epilogue_;
    return out;
}

} // namespace HorvaneTool
