// Progress of a run on standard error: on a terminal one line redrawn at
// most ten times a second; otherwise a plain line each `periodS` of run time.
#pragma once

#include <Kel/Types.h>

#include <chrono>
#include <optional>

namespace HorvaneTool {

class Progress {
public:
    // `periodS` 0: no progress at all.
    explicit Progress(double periodS);

    void update(double runTimeS, Kel::U64 samples, double skew, std::optional<Kel::S64> lastErrorNs);
    // Clears the terminal line before other output to standard error.
    void clearLine();
    // Ends the terminal line.
    void finish();

private:
    double periodS_;
    bool tty_;
    bool lineShown_ = false;
    double nextPlainS_;
    std::chrono::steady_clock::time_point lastDraw_{};
};

} // namespace HorvaneTool
