#!/usr/bin/env python3
"""transition_check.py on made-up runs, so that a fault in the checker (one
that lets a bad row through, or fails a good run) shows without real ptp4l.

Each case is a series of polls, one every 250 ms, with the truth built beside
it by hand: ptpTime is the poll's CLOCK_REALTIME reading, utcTime that less
37 s (offset valid on the PTP timescale); a case then spoils what it names.
Exit status 0 when every case gives the verdict in the table.
"""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "transition_check.py")
T0 = 1_798_000_000_000_000_000  # CLOCK_REALTIME of the first poll, ns
STEP = 250_000_000
S = 1_000_000_000
COLUMNS = ["poll", "port_state", "gm_identity", "master_offset_ns", "path_delay_ns", "ingress_time_ns",
           "local_time_ns", "ptp_time_ns", "utc_time_ns", "mode", "reason", "rate_source", "rate_ppm"]


def run(n, **spoil):
    """n polls in steady state, each a dict of the CSV's columns."""
    rows = []
    for i in range(n):
        local = T0 + i * STEP
        rows.append({"poll": str(i + 1), "port_state": "SLAVE", "gm_identity": "aa.fffe.01",
                     "master_offset_ns": str(37 * S + 1000 + i), "path_delay_ns": "12000",
                     "ingress_time_ns": str(local - 100_000_000), "local_time_ns": str(local),
                     "ptp_time_ns": str(local), "utc_time_ns": str(local - 37 * S), "mode": "currentDS",
                     "reason": "", "rate_source": "trend", "rate_ppm": "+0.100"})
    return rows


def at(i):
    return T0 + i * STEP


def shift(rows, i, column, ns):
    rows[i][column] = str(int(rows[i][column]) + ns)
    return rows


def local(rows, *indices, state="SLAVE", mode="local"):
    for i in indices:
        rows[i].update(mode=mode, port_state=state, reason="made up")
    return rows


BASE_EVENTS = [(T0 - S, "tp 37 1 1"), (T0 - S, "tp-seen"), (T0, "settled the start")]


def events(*more):
    return BASE_EVENTS + list(more)


def with_bound(rows, bound):
    for r in rows:
        r["bound_ns"] = str(bound)
    return rows


def offset_change(rows, first_new, seen, utc_offset_from):
    """The grandmaster announces 38 from poll index first_new on; the slave
    reports it from index seen; rows from utc_offset_from on convert with 38."""
    for r in rows[utc_offset_from:]:
        r["utc_time_ns"] = str(int(r["local_time_ns"]) - 38 * S)
    return rows, events((at(first_new) - 1, "mark offset 37 to 38"), (at(first_new) - 1, "tp 38 1 1"),
                        (at(seen) - 1, "tp-seen"), (at(seen), "settled the change"))


def stale(rows, new_pair, new_delay=False):
    """Polls 10-13 out of SLAVE; poll 14 on, a new session whose first row
    carries the last pair of the old one (or its master_offset with a new
    delay, ptp4l's Delay_Resp before its first computed offset), or a new
    pair."""
    local(rows, 10, 11, 12, 13, state="LISTENING")
    if not new_pair:
        rows[14]["master_offset_ns"] = rows[9]["master_offset_ns"]
        rows[14]["path_delay_ns"] = str(int(rows[9]["path_delay_ns"]) + (7 if new_delay else 0))
    return rows, events((at(10), "mark restart"), (at(14) - 1, "settled restart"))


def invalid_offset(rows, utc_back):
    for r in rows:
        if utc_back:
            r["utc_time_ns"] = r["local_time_ns"]
    return rows, [(T0 - S, "tp 37 0 1"), (T0 - S, "tp-seen"), (T0, "settled the start")]


ev = events()
# name, rows, events, recover_s, expected exit status, text the output must hold
CASES = [
    ("steady state", run(40), ev, 5, 0, "every currentDS row within the bound"),
    ("ptpTime 37 s ahead on one row", shift(run(40), 7, "ptp_time_ns", 37 * S), ev, 5, 1,
     "first bad row: poll 8 at "),
    ("the difference and bound named", shift(run(40), 7, "ptp_time_ns", 37 * S), ev, 5, 1,
     "difference +37000000000 ns bound 100000 ns"),
    ("ptpTime 100 us + 1 ns off", shift(run(40), 3, "ptp_time_ns", -100_001), ev, 5, 1, "poll 4 at "),
    ("ptpTime 100 us off, on the bound", shift(run(40), 3, "ptp_time_ns", -100_000), ev, 5, 0, "within the bound"),
    ("utcTime 1 s off", shift(run(40), 20, "utc_time_ns", S), ev, 5, 1, "poll 21 at "),
    ("the tool's bound_ns replaces 100 us", with_bound(shift(run(40), 5, "ptp_time_ns", 50_000), 10_000), ev, 5, 1,
     "bound 10000 ns"),
    ("a row in local mode is not checked", local(shift(run(40), 5, "ptp_time_ns", 37 * S), 5), ev, 5, 0,
     "within the bound"),
    ("an offset ptp4l has not computed", shift(shift(run(40), 9, "master_offset_ns", -(37 * S + 1009)), 9,
                                               "path_delay_ns", -12000), ev, 5, 1, "has not computed"),
    ("offset 38 as the slave reports it", *offset_change(run(40), 20, 22, 21), 5, 0, "within the bound"),
    ("offset 38 before the grandmaster announced it", *offset_change(run(40), 20, 22, 19), 5, 1, "poll 20 at "),
    ("offset 37 after the slave reported 38", *offset_change(run(40), 20, 22, 25), 5, 1, "poll 24 at "),
    ("offset invalid: utcTime is ptpTime", *invalid_offset(run(20), True), 5, 0, "within the bound"),
    ("offset invalid: 37 s taken off", *invalid_offset(run(20), False), 5, 1, "37 s invalid"),
    ("the old offset in the next session", *stale(run(40), False), 5, 1, "from before the session boundary"),
    ("the old offset with a new delay in the next session", *stale(run(40), False, True), 5, 1,
     "from before the session boundary"),
    ("a new offset in the next session", *stale(run(40), True), 5, 0, "within the bound"),
    ("not back within the bound", local(run(40), *range(10, 39)), events((at(10), "mark x"), (at(11), "settled x")),
     5, 1, "not back to currentDS within 5.000000000 s after x"),
    ("back within the bound", local(run(40), *range(10, 20)), events((at(10), "mark x"), (at(11), "settled x")), 5,
     0, "within the bound"),
    ("the last row local after an outlier", local(run(40), 39), ev, 5, 0, "within the bound"),
    ("the run ends out of currentDS", local(run(40), *range(15, 40)), ev, 5, 1, "the run ends out of currentDS"),
    ("a poll missing from the CSV", run(40)[:12] + run(40)[13:], ev, 5, 1, "row 13 is poll 14"),
    ("never current before the transition", local(run(40), *range(0, 12)),
     events((at(12) - 1, "steady"), (at(12) - 1, "mark x"), (at(13), "settled x")), 5, 1, "no currentDS row between"),
]


def write_csv(path, rows):
    columns = COLUMNS + (["bound_ns"] if "bound_ns" in rows[0] else [])
    with open(path, "w") as f:
        f.write(",".join(columns) + "\n")
        for r in rows:
            f.write(",".join(r[c] for c in columns) + "\n")


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, rows, evs, recover_s, status, text in CASES:
            write_csv(os.path.join(tmp, "run.csv"), rows)
            with open(os.path.join(tmp, "run.events"), "w") as f:
                for t, line in evs:
                    f.write("%d %s\n" % (t, line))
            p = subprocess.run([sys.executable, CHECK, "--csv", os.path.join(tmp, "run.csv"), "--events",
                                os.path.join(tmp, "run.events"), "--recover-ns", str(recover_s * S)],
                               capture_output=True, text=True)
            if p.returncode != status or text not in p.stdout:
                failures += 1
                print("FAIL %s: exit %d (expected %d), output:\n%s%s" % (name, p.returncode, status, p.stdout,
                                                                         p.stderr))
    if failures:
        return 1
    print("transition_check: every made-up run gets the verdict in the table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
