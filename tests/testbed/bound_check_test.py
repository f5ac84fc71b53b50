#!/usr/bin/env python3
"""bound_check.py on made-up rows whose verdict is worked out by hand, so
that a checker that lets a bad row through, or fails a good one, shows
without real ptp4l. Every row's truth is its local time T (the wire time);
each case states its PTP time, UTC, bound and the verdict. Exit status 0
when every case gets the verdict in the table.
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bound_check  # noqa: E402

T = 1_798_000_000_123_456_789  # local_time_ns of the rows: the truth
S = 1_000_000_000


def row(ptp=T, utc=T - 37 * S, bound="1000", mode="currentDS", local=T):
    r = {"poll": "7", "mode": mode, "local_time_ns": str(local), "ptp_time_ns": str(ptp), "utc_time_ns": str(utc)}
    if bound is not None:
        r["bound_ns"] = bound
    return r


# name, row, offsets in force (s), default bound, checked, fault kinds, text in the first fault
CASES = [
    ("on the truth", row(), [37], 0, True, [], None),
    ("1000 ns ahead, on its bound of 1000: passes", row(ptp=T + 1000, utc=T - 37 * S + 1000), [37], 0, True, [], None),
    ("1000 ns behind, on its bound: passes", row(ptp=T - 1000, utc=T - 37 * S - 1000), [37], 0, True, [], None),
    ("1001 ns ahead, 1 ns outside its bound", row(ptp=T + 1001), [37], 0, True, ["ptp"],
     "ptp_time is +1001 ns from the wire time, over its bound 1000 ns"),
    ("1001 ns behind", row(ptp=T - 1001), [37], 0, True, ["ptp"], "-1001 ns"),
    ("37 s ahead: ptp4l's correction left in", row(ptp=T + 37 * S, utc=T), [37], 0, True, ["ptp", "utc"],
     "+37000000000 ns"),
    ("UTC without the 37 s taken off", row(utc=T), [37], 0, True, ["utc"],
     "utc_time is +37000000000 ns from the wire time less 37 s"),
    ("UTC is PTP time where no offset is in force", row(utc=T), [0], 0, True, [], None),
    ("UTC 38 s off while 37 or 38 may be in force", row(utc=T - 38 * S), [37, 38], 0, True, [], None),
    ("UTC 39 s off while 37 or 38 may be in force", row(utc=T - 39 * S), [37, 38], 0, True, ["utc"],
     "less 38 s"),
    ("a local row 37 s off is not checked", row(ptp=T + 37 * S, mode="local", bound=""), [37], 0, False, [], None),
    ("a fallback row is not checked", row(ptp=T + 5 * S, mode="fallback"), [37], 0, False, [], None),
    ("a currentDS row without its PTP time", dict(row(), ptp_time_ns=""), [37], 0, True, ["number"],
     "missing or not a number"),
    ("a currentDS row without its UTC", dict(row(), utc_time_ns=""), [37], 0, True, ["number"], None),
    ("a local time that is not a number", dict(row(), local_time_ns="1798000000123456789x"), [37], 0, True,
     ["number"], None),
    ("a currentDS row without its bound", row(bound=""), [37], 0, True, ["bound"], "without a bound_ns"),
    ("a bound of 0 is none", row(bound="0"), [37], 0, True, ["bound"], None),
    ("no bound_ns column: the default, 100 us, on it", row(ptp=T + 100_000, utc=T - 37 * S, bound=None), [37],
     100_000, True, [], None),
    ("no bound_ns column: 1 ns outside the default", row(ptp=T + 100_001, bound=None), [37], 100_000, True, ["ptp"],
     "over its bound 100000 ns"),
]


def check_rows():
    failures = 0
    for name, r, offsets, default, checked, kinds, text in CASES:
        v = bound_check.check_row(r, offsets, default)
        got = [k for k, _ in v.faults]
        problem = None
        if v.checked != checked:
            problem = "checked %s, expected %s" % (v.checked, checked)
        elif got != kinds:
            problem = "faults %s, expected %s: %s" % (got, kinds, v.faults)
        elif text is not None and text not in v.faults[0][1]:
            problem = "the fault says %r, not %r" % (v.faults[0][1], text)
        if problem:
            failures += 1
            print("FAIL %s: %s" % (name, problem))
    return failures


def check_command():
    """The command over a CSV: every row checked, the count of currentDS
    rows, and the exit status."""
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bound_check.py")
    columns = ["poll", "mode", "local_time_ns", "ptp_time_ns", "utc_time_ns", "bound_ns", "current_utc_offset_s"]
    good = [row(), row(mode="local", bound=""), row(ptp=T + 999)]
    bad = good + [row(ptp=T - 5000)]
    cases = [("a good run", good, [], 0, "2 currentDS"),
             ("one bad row among good ones", bad, [], 1, "-5000 ns"),
             ("fewer currentDS rows than asked", good, ["--min-current", "3"], 1, "fewer than 3"),
             ("the offset from a column", good, ["--utc-offset-column", "current_utc_offset_s"], 0, "0 faults")]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "run.csv")
        for name, rows, args, status, text in cases:
            with open(path, "w") as f:
                f.write(",".join(columns) + "\n")
                for r in rows:
                    r = dict(r, current_utc_offset_s="37")
                    f.write(",".join(r.get(c, "") for c in columns) + "\n")
            p = subprocess.run([sys.executable, check, "--csv", path, "--utc-offset", "37"] + args,
                               capture_output=True, text=True)
            if p.returncode != status or text not in p.stdout:
                failures += 1
                print("FAIL %s: exit %d (expected %d), output:\n%s%s" % (name, p.returncode, status, p.stdout,
                                                                         p.stderr))
    return failures


def main():
    failures = check_rows() + check_command()
    if failures:
        return 1
    print("bound_check: every made-up row gets the verdict worked out by hand")
    return 0


if __name__ == "__main__":
    sys.exit(main())
