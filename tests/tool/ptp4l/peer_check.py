#!/usr/bin/env python3
"""Checks the CSV of one phase of ptp4l_peer_test.sh (`horvane ptp4l` beside
two real ptp4l in network namespaces, --clock realtime) against the wire
time, the truth the tool does not compute (tests/testbed/bound_check.py says
why it is one).

Every currentDS row holds the bound's truth as bound_check.py checks it
(within its own bound_ns), and also within --bound-ns of the wire time;
its Sync (local_time - ingress_time, worked out here) is at most
--sync-bound-ns old. Rows in local mode follow the library's model of
CLOCK_REALTIME, which is the same clock: they are held to --bound-ns too, so
that a jump between the two modes shows up as a fault. A row in any other
mode is a fault. The UTC offset in force is --utc-offset s where the row
says the grandmaster's offset is valid on the PTP timescale, else 0.

  peer_check.py --csv FILE --phase NAME [--utc-offset S] [--bound-ns N]
                [--sync-bound-ns N] [--expect currentDS|local|fallback]

--expect currentDS: at least 3 rows in currentDS; local: none, and at least
3 local rows; fallback: currentDS rows, then local rows, and no currentDS row
after the first local one. Prints the largest deviations found.

Exit status 0 when every row passes, 1 otherwise, with one line per fault.
"""

import argparse
import csv
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed"))
import bound_check  # noqa: E402

NEEDED = ("poll", "ingress_time_ns", "local_time_ns", "ptp_time_ns", "utc_time_ns", "mode", "reason",
          "current_utc_offset_valid", "ptp_timescale", "master_offset_ns", "bound_ns")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--csv", required=True)
    parser.add_argument("--phase", required=True)
    parser.add_argument("--utc-offset", type=int, default=0)
    parser.add_argument("--bound-ns", type=int, default=100_000)
    parser.add_argument("--sync-bound-ns", type=int, default=250_000_000)
    parser.add_argument("--expect", choices=("currentDS", "local", "fallback"), default="currentDS")
    a = parser.parse_args()
    try:
        with open(a.csv, newline="") as f:
            reader = csv.DictReader(f)
            rows = list(reader)
            header = reader.fieldnames or []
    except OSError as e:
        print("peer_check: %s" % e, file=sys.stderr)
        return 1
    missing = [n for n in NEEDED if n not in header]
    if missing:
        print("peer_check: no column %s" % ", ".join(missing), file=sys.stderr)
        return 1

    faults = 0

    def fault(poll, text):
        nonlocal faults
        faults += 1
        print("poll %s: %s" % (poll, text), file=sys.stderr)

    current = local_rows = other = current_after_local = 0
    worst_ptp = worst_utc = worst_local = worst_age = 0
    last_reason = ""
    before_switch = after_switch = 0
    switched = False
    for r in rows:
        poll, mode = r["poll"], r["mode"]
        if None in r or any(v is None for v in r.values()):
            fault(poll, "the row has not as many fields as the header")
            continue
        if mode not in ("currentDS", "local"):
            other += 1
            fault(poll, "mode %s: %s" % (mode, r["reason"]))
            continue
        valid, timescale = bound_check.whole(r["current_utc_offset_valid"]), bound_check.whole(r["ptp_timescale"])
        in_force = a.utc_offset if valid and timescale else 0
        ptp_away, utc_away, _ = bound_check.truth_of(r, [in_force])
        if ptp_away is None or utc_away is None or valid is None or timescale is None:
            fault(poll, "a field is not a number")
            continue
        if abs(ptp_away) > a.bound_ns:
            fault(poll, "%s: ptp_time is %d ns from the wire time" % (mode, ptp_away))
        if abs(utc_away) > a.bound_ns:
            fault(poll, "%s: utc_time is %d ns from the wire time less %d s" % (mode, utc_away, in_force))
        if mode == "currentDS":
            current += 1
            if switched:
                current_after_local += 1
            worst_ptp, worst_utc = max(worst_ptp, abs(ptp_away)), max(worst_utc, abs(utc_away))
            before_switch = ptp_away
            ingress = bound_check.whole(r["ingress_time_ns"])
            age = int(r["local_time_ns"]) - ingress if ingress and ingress > 0 else -1
            worst_age = max(worst_age, age)
            if age < 0 or age > a.sync_bound_ns:
                fault(poll, "currentDS on a Sync %d ns old, over the bound %d" % (age, a.sync_bound_ns))
            # The bound the tool derived for this row holds against the wire.
            for _, text in bound_check.check_row(r, [in_force], a.bound_ns).faults:
                fault(poll, text)
        else:
            local_rows += 1
            worst_local = max(worst_local, abs(ptp_away))
            if current > 0 and not switched:
                switched, after_switch = True, ptp_away
            last_reason = r["reason"]

    print("%s: %d rows, %d currentDS, %d local (last reason: %s), %d other; largest |ptp - wire| %d ns in "
          "currentDS, %d ns in local; |utc - (wire - offset)| %d ns; oldest Sync used %d ns; %d faults" %
          (a.phase, len(rows), current, local_rows, last_reason, other, worst_ptp, worst_local, worst_utc, worst_age,
           faults))
    if switched:
        print("%s: at the switch to local mode ptp - wire went from %d ns to %d ns: a step of %d ns" %
              (a.phase, before_switch, after_switch, after_switch - before_switch))
    if a.expect == "currentDS" and current < 3:
        print("expected at least 3 rows in currentDS mode", file=sys.stderr)
        return 1
    if a.expect == "local" and (current > 0 or local_rows < 3):
        print("expected local rows only", file=sys.stderr)
        return 1
    if a.expect == "fallback":
        if current < 1 or local_rows < 1:
            print("expected currentDS rows and then local rows", file=sys.stderr)
            return 1
        if current_after_local > 0:
            print("currentDS mode came back after the grandmaster went", file=sys.stderr)
            return 1
    return 0 if faults == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
