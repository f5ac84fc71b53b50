// `horvane replay FILE`: a recorded sequence of record writes and queries,
// replayed into the state machine; each query's result goes out as CSV.
// The same file gives the same output on every machine.
//
// Input: a header line "event,a,b,c,d,e", then one event a line. Blank
// lines and lines starting with '#' are skipped; spaces around fields are
// ignored. Times are integer ns, flags 0 or 1.
//
//   sample,FPGA_NS,SYSTEM_NS          a sample pair into Ptp::HwTime
//   config,ENABLED                    `enabled` of Ptp::Config (0 resets the model)
//   currentds,ACTIVE,REAL_LAST_SYNC_NS,LAST_SYNC_NS,OFFSET_FROM_HW_NS,SKEW
//                                     Ptp::CurrentDS and currentDsActive of Ptp::Status
//   timeprops,PTP_TIMESCALE,OFFSET_VALID,OFFSET_S
//                                     Ptp::TimePropertiesDS (OFFSET_S 0 to 65535)
//   ptptime,LOCAL_NS                  query ptpTime
//   utctime,LOCAL_NS                  query utcTime
//
// Output: "line,query,local_ns,result_ns", then one row per query with the
// query's line number in the input.
//
// The input is read and checked by inputs/ReplayReader.h.
//
// tests/tool/ReplayCommandTest.cpp replays tools/samples/basic.csv and works
// out each result by hand.
#pragma once

#include "run/Options.h"

namespace HorvaneTool {

// The output's header line.
extern char const kReplayOutputHeader[];

int replayMain(CommandArgs args);

} // namespace HorvaneTool
