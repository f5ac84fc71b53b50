#!/usr/bin/env python3
"""The one check of the bound's truth on the rows of `horvane ptp4l --csv`.

The truth: beside two real ptp4l on this machine's CLOCK_REALTIME (the test
bed's set-up), the time a grandmaster puts on the wire is a reading of that
clock, so the PTP time that belongs to the tool's own CLOCK_REALTIME reading
(local_time_ns, --clock realtime) is that reading itself; a recording made
there keeps the same truth. UTC is that less the UTC offset in force (the
offset the grandmaster announces valid on the PTP timescale, else 0: the
state machine applies none then). Every row in currentDS mode, without
exception:

  |ptp_time_ns - local_time_ns|                     <= bound
  |utc_time_ns - (local_time_ns - offset in force)| <= bound

where bound is the row's bound_ns (the tool's own bound for that poll), or
the caller's default for a CSV without that column. A difference equal to
the bound passes. A row in another mode is not checked here. A currentDS row
whose local, PTP or UTC time, or bound_ns where the column exists, is empty
or not a whole number is a fault: the tool labelled good a figure it did not
give.

As a module: check_row() for one row (transition_check.py, peer_check.py).
As a command, over every row of a CSV with one offset for the whole run:

  bound_check.py --csv FILE [--utc-offset S | --utc-offset-column NAME]
                 [--default-bound-ns N] [--min-current N]

Exit status 0 when every currentDS row holds (and at least --min-current
rows are in currentDS), 1 with each bad row named, 2 on bad input.
"""

import argparse
import csv
import sys

CURRENT = "currentDS"
S = 1_000_000_000


class Verdict:
    """What check_row found: checked (a currentDS row), the differences from
    the truth in ns, the bound, and the faults, one (kind, text) each."""

    def __init__(self):
        self.checked = False
        self.ptp_away = None
        self.utc_away = None
        self.offset_s = None
        self.bound = None
        self.faults = []


def whole(text):
    """A whole number of ns from a CSV cell, or None when there is none."""
    if text is None or text == "" or text.strip() != text:
        return None
    try:
        return int(text)
    except ValueError:
        return None


def truth_of(row, offsets_s):
    """(ptp_time - truth, utc_time - truth, offset_s) in ns for a row, with
    the UTC offset among offsets_s (seconds in force) that fits it best; None
    for each figure that is missing."""
    local, ptp, utc = whole(row.get("local_time_ns")), whole(row.get("ptp_time_ns")), whole(row.get("utc_time_ns"))
    ptp_away = None if local is None or ptp is None else ptp - local
    utc_away = offset = None
    if local is not None and utc is not None:
        offset = min(offsets_s or [0], key=lambda o: abs(utc - (local - o * S)))
        utc_away = utc - (local - offset * S)
    return ptp_away, utc_away, offset


def check_row(row, offsets_s, default_bound_ns):
    """The bound's truth on one row. offsets_s: the UTC offsets (s) that may be
    in force at the row's time (0 where none is); default_bound_ns: the bound
    of a CSV without a bound_ns column."""
    v = Verdict()
    if row.get("mode") != CURRENT:
        return v
    v.checked = True
    poll = row.get("poll", "?")
    if "bound_ns" in row:
        v.bound = whole(row["bound_ns"])
        if v.bound is None or v.bound <= 0:
            v.faults.append(("bound", "poll %s: mode currentDS without a bound_ns (%r)" % (poll, row["bound_ns"])))
            v.bound = None
    else:
        v.bound = default_bound_ns
    v.ptp_away, v.utc_away, v.offset_s = truth_of(row, offsets_s)
    if v.ptp_away is None or v.utc_away is None:
        v.faults.append(("number", "poll %s: mode currentDS with a time that is missing or not a number" % poll))
        return v
    if v.bound is None:
        return v
    if abs(v.ptp_away) > v.bound:
        v.faults.append(("ptp", "poll %s: ptp_time is %+d ns from the wire time, over its bound %d ns" %
                         (poll, v.ptp_away, v.bound)))
    if abs(v.utc_away) > v.bound:
        v.faults.append(("utc", "poll %s: utc_time is %+d ns from the wire time less %d s, over its bound %d ns" %
                         (poll, v.utc_away, v.offset_s, v.bound)))
    return v


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--csv", required=True)
    parser.add_argument("--utc-offset", type=int, default=0, help="the offset in force for the whole run, s")
    parser.add_argument("--utc-offset-column", help="the column that carries the offset in force, s, on each row")
    parser.add_argument("--default-bound-ns", type=int, default=100_000)
    parser.add_argument("--min-current", type=int, default=1)
    a = parser.parse_args()
    try:
        with open(a.csv, newline="") as f:
            rows = list(csv.DictReader(f))
    except OSError as e:
        print("bound_check: %s" % e, file=sys.stderr)
        return 2
    faults = 0
    current = 0
    worst = 0
    for r in rows:
        offset = a.utc_offset
        if a.utc_offset_column:
            offset = whole(r.get(a.utc_offset_column))
        v = check_row(r, [0 if offset is None else offset], a.default_bound_ns)
        if not v.checked:
            continue
        current += 1
        if offset is None:
            v.faults.append(("number", "poll %s: no %s" % (r.get("poll", "?"), a.utc_offset_column)))
        if v.ptp_away is not None:
            worst = max(worst, abs(v.ptp_away))
        for _, text in v.faults:
            print("bound_check: %s" % text)
        faults += len(v.faults)
    print("bound_check: %d rows, %d currentDS, largest |ptp_time - wire| %d ns, %d faults" %
          (len(rows), current, worst, faults))
    if current < a.min_current:
        print("bound_check: %d currentDS rows, fewer than %d" % (current, a.min_current))
        return 1
    return 0 if faults == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
