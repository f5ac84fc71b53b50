// Command-line options of the subcommands: `--name VALUE`, `--name=VALUE`
// or `--name` alone; `--` ends the options. Each option says its unit and
// range in --help, and a value is parsed strictly (Numbers.h).
#pragma once

#include "errors/Errors.h"

#include <Kel/Types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace HorvaneTool {

// The arguments after a subcommand's name.
using CommandArgs = std::span<char const* const>;

class OptionParser {
public:
    // `synopsis` follows "usage: horvane " in --help ("simulate [OPTIONS]");
    // `about` is the paragraph under it.
    OptionParser(std::string synopsis, std::string about);

    // An option with a value; `apply` gets the text and throws UsageError
    // (with the problem alone: the option's name is added) when it is wrong.
    // A value named FILE, PATH or DEVICE is a path, and an empty one is
    // refused for every such option ("--csv: needs a file name"), after
    // `apply` has had its say.
    void option(std::string name, std::string valueName, std::string help, std::function<void(std::string_view)> apply);
    void flag(std::string name, std::string help, std::function<void()> apply);
    // Typed options; the help line gets the current value of `target` as
    // its default, and the range with its unit.
    void real(std::string name, std::string valueName, std::string help, double& target, double min, double max,
              std::string unit);
    void unsignedInteger(std::string name, std::string valueName, std::string help, Kel::U64& target, Kel::U64 min,
                         Kel::U64 max, std::string unit);
    void signedInteger(std::string name, std::string valueName, std::string help, Kel::S64& target, Kel::S64 min,
                       Kel::S64 max, std::string unit);
    // Text put at the end of --help (formats, examples).
    void epilogue(std::string text) { epilogue_ = std::move(text); }

    // Parses the arguments after the subcommand's name and returns the
    // positional ones. With --help (or -h) anywhere, stops and returns
    // nothing with helpWanted() true.
    std::vector<std::string> parse(std::span<char const* const> args);
    bool helpWanted() const { return helpWanted_; }
    // The options parse() applied, by name, in the order given (an option
    // given twice, twice).
    std::vector<std::string> const& given() const { return given_; }
    // parse() for a subcommand: with --help, prints the usage to standard
    // output and returns nothing (the command then ends with 0); more than
    // `maxPositional` positional arguments are a UsageError.
    std::optional<std::vector<std::string>> parseCommand(std::span<char const* const> args, std::size_t maxPositional);
    std::string usage() const;

private:
    struct OptionDef {
        std::string name;
        std::string valueName; // empty: a flag
        std::string help;
        std::function<void(std::string_view)> apply;
    };
    OptionDef const* find(std::string_view name) const;

    std::string synopsis_;
    std::string about_;
    std::string epilogue_;
    std::vector<OptionDef> options_;
    bool helpWanted_ = false;
    std::vector<std::string> given_;
};

} // namespace HorvaneTool
