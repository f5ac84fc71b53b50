// A file of metrics in the Prometheus text format (--metrics), replaced
// whole at each write: written to a temporary file beside it and renamed
// over it, so that a scrape never sees half a file. Not synced: the next
// poll rewrites it, and a crash loses nothing the restarted run does not
// write again.
#pragma once

#include <string>

namespace HorvaneTool {

class MetricsFile {
public:
    // An empty `path`: no file, and write() is never called. A path that
    // cannot be written is a UsageError here, before the run.
    explicit MetricsFile(std::string path);
    bool enabled() const { return !path_.empty(); }
    // Throws RunError when the file cannot be written.
    void write(std::string const& text) const;

private:
    std::string path_;
};

} // namespace HorvaneTool
