#include "output/MetricsFile.h"

#include "errors/Errors.h"
#include "output/OutputFile.h"

#include <cstdio>
#include <utility>

namespace HorvaneTool {

MetricsFile::MetricsFile(std::string path) : path_(std::move(path))
{
    if (enabled())
        OutputFile("--metrics", path_, false); // a path that cannot be written fails before the run
}

void MetricsFile::write(std::string const& text) const
{
    try {
        OutputFile out("--metrics", path_, false);
        out.noteWrite(std::fputs(text.c_str(), out.stream()) >= 0);
        out.commit(OutputFile::Sync::skip);
    } catch (UsageError const& e) {
        // The path could be written at the start: now it is the run that
        // failed.
        throw RunError(e.what());
    }
}

} // namespace HorvaneTool
