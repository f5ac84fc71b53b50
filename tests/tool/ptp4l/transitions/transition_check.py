#!/usr/bin/env python3
"""Checks the --csv of `horvane ptp4l` from a run beside two real ptp4l through
a transition (transition_test.sh) against a truth the tool does not compute.

The truth: every ptp4l of the test runs on this machine's CLOCK_REALTIME, so
the time a grandmaster puts on the wire is a reading of that clock, and the
PTP time that belongs to the tool's own CLOCK_REALTIME reading (local_time_ns,
--clock realtime) is that reading itself. UTC is that less the UTC offset the
grandmaster announces, when it announces it valid on the PTP timescale, and
the same time otherwise (the state machine applies no offset then).

Every row in currentDS, without exception, holds the bound's truth as
tests/testbed/bound_check.py checks it:
  |ptp_time_ns - local_time_ns|                  <= bound
  |utc_time_ns - (local_time_ns - offset in force)| <= bound
where bound is the row's bound_ns (the tool's own bound for that poll) when
the CSV has that column, else --default-bound-ns. A row in currentDS whose
offset ptp4l has not computed (master_offset_ns and path_delay_ns both 0), or
that carries the master_offset_ns and path_delay_ns of the last Sync before a
session boundary (the port out of SLAVE, a poll without an answer, another
grandmaster) into the next session, is a fault too: ptp4l keeps its last
offset over a re-selection until it has measured the path delay again, and
starts at 0. The master_offset alone is enough: ptp4l may measure the delay
anew (a Delay_Resp between Syncs) and still carry the old offset with the
next Sync's ingress_time.

The offset in force comes from the events file, which the test writes as it
changes the grandmaster (one event a line, T in CLOCK_REALTIME ns):
  T tp OFFSET VALID PTP_TIMESCALE   the grandmaster was set to these
  T tp-seen                         the slave can no longer hold the
                                    properties before the last tp (it
                                    reports the new ones, or the new ones
                                    replaced ptp4l's defaults before they
                                    were announced)
  T settled WHAT                    the transition WHAT is over
  T mark WHAT                       the transition WHAT begins
  T steady WHAT                     the tool was in currentDS at least once
                                    since the last settled event
Between a tp and its tp-seen (plus --tp-margin-ns for a poll under way) both
the old and the new properties are accepted; before and after, only one.

The CSV holds every poll once, in order (as many as --polls, the count of
the tool's summary). After each settled event the tool must be back in
currentDS within
--recover-ns, unless a mark (the next transition) comes first; and the run
must end in currentDS: a currentDS row within --recover-ns of the last row.

Exit status 0 when every check passes, 1 with the first bad row of each kind
named (time, mode, value, truth, difference, bound), 2 on bad input.
"""

import argparse
import csv
import datetime
import os
import sys

# The one check of the bound's truth, in the test bed.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testbed"))
import bound_check  # noqa: E402

NEEDED = ("poll", "port_state", "gm_identity", "master_offset_ns", "path_delay_ns", "ingress_time_ns",
          "local_time_ns", "ptp_time_ns", "utc_time_ns", "mode", "reason")
CURRENT = "currentDS"


def iso(ns):
    seconds, rest = divmod(ns, 1_000_000_000)
    stamp = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return "%s.%09dZ" % (stamp, rest)


def seconds(ns):
    sign = "-" if ns < 0 else ""
    whole, rest = divmod(abs(ns), 1_000_000_000)
    return "%s%d.%09d" % (sign, whole, rest)


def read_events(path):
    events = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            if len(fields) < 2 or not fields[0].isdigit():
                raise ValueError("%s:%d: not 'T KIND ...': %r" % (path, number, line))
            events.append((int(fields[0]), fields[1], fields[2:]))
    return events


class TimeProperties:
    """The grandmaster's announced properties over time, from tp events."""

    def __init__(self, events, margin):
        # (set, seen, state): state holds from `set`; before `seen + margin`
        # the previous state is accepted too.
        self.changes = []
        for t, kind, args in events:
            if kind == "tp":
                offset, valid, timescale = (int(a) for a in args[:3])
                self.changes.append([t, None, (offset, valid != 0, timescale != 0)])
            elif kind == "tp-seen" and self.changes:
                self.changes[-1][1] = t
        for change in self.changes:
            if change[1] is None:
                change[1] = change[0]
        self.margin = margin

    def candidates(self, t):
        """The properties a row at local time t may have been converted with."""
        out = []
        previous = None
        for set_at, seen_at, state in self.changes:
            if set_at > t:
                break
            if previous is not None and t < seen_at + self.margin:
                out.append(previous)
            previous = state
        if previous is not None:
            out.append(previous)
        return out


def offset_ns(state):
    offset, valid, timescale = state
    return offset * 1_000_000_000 if valid and timescale else 0


def describe(state):
    offset, valid, timescale = state
    return "%d s %s, %s timescale" % (offset, "valid" if valid else "invalid", "PTP" if timescale else "arbitrary")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--csv", required=True)
    parser.add_argument("--events", required=True)
    parser.add_argument("--name", default="run")
    parser.add_argument("--default-bound-ns", type=int, default=100_000)
    parser.add_argument("--tp-margin-ns", type=int, default=100_000_000)
    parser.add_argument("--recover-ns", type=int, required=True)
    parser.add_argument("--polls", type=int, help="the polls the tool's summary counts: one row each")
    a = parser.parse_args()

    try:
        events = read_events(a.events)
        with open(a.csv, newline="") as f:
            rows = list(csv.DictReader(f))
    except (OSError, ValueError) as e:
        print("transition_check: %s" % e, file=sys.stderr)
        return 2
    if not rows:
        print("%s: FAIL: the CSV has no rows" % a.name)
        return 1
    missing = [n for n in NEEDED if n not in rows[0]]
    if missing:
        print("transition_check: the CSV has no column %s" % ", ".join(missing), file=sys.stderr)
        return 2
    has_bound = "bound_ns" in rows[0]
    properties = TimeProperties(events, a.tp_margin_ns)

    # The phases of the run: from the start, and from each mark on.
    phases = [(0, "before any transition")] + [(t, " ".join(args)) for t, kind, args in events if kind == "mark"]
    faults = {}  # (phase, kind) -> [count, first message, worst size, worst message]

    def fault(kind, text, t=None, size=0):
        phase = max((i for i, (start, _) in enumerate(phases) if t is None or start <= t), default=0)
        entry = faults.setdefault((phase, kind), [0, text, size, text])
        entry[0] += 1
        if size > entry[2]:
            entry[2:] = [size, text]

    worst_ptp = worst_utc = 0
    closest = (0.0, "none")  # the largest |ptpTime - wire| / bound, and where
    current_rows = 0
    current_times = []
    # The session rule: the master_offset of the last SLAVE row before a
    # boundary (with that row's path delay or any other) may not be current
    # in the next session until ptp4l reports another.
    last_pair = None
    stale_pair = None
    stale_from = None
    session_gm = None
    in_session = False
    for r in rows:
        mode = r["mode"]
        state = r["port_state"]
        gm = r["gm_identity"]
        try:
            # An empty cell is ptp4l's 0: none computed, none measured.
            pair = (int(r["master_offset_ns"] or 0), int(r["path_delay_ns"] or 0)) if state else None
        except ValueError:
            pair = None
        if state != "SLAVE" or gm != session_gm:
            if in_session and last_pair is not None:
                stale_pair, stale_from = last_pair, last_poll
            in_session = False
        if state == "SLAVE":
            if not in_session:
                in_session, session_gm = True, gm
            elif stale_pair is not None and pair is not None and pair[0] != stale_pair[0]:
                stale_pair = None
            last_pair, last_poll = pair, r["poll"]
        if mode != CURRENT:
            continue

        current_rows += 1
        # The bound's truth is bound_check's; what is reported, and how, is
        # this run's.
        local = bound_check.whole(r["local_time_ns"])
        candidates = (properties.candidates(local) if local is not None else []) or [(0, False, False)]
        v = bound_check.check_row(r, [offset_ns(c) // 1_000_000_000 for c in candidates], a.default_bound_ns)
        if any(kind in ("number", "bound") for kind, _ in v.faults):
            fault("number", "poll %s: mode currentDS with a field that is missing or not a number (%s)" %
                  (r["poll"], "; ".join(text for _, text in v.faults)))
            continue
        ptp, utc, bound = int(r["ptp_time_ns"]), int(r["utc_time_ns"]), v.bound
        current_times.append(local)
        where = "poll %s at %s: mode currentDS" % (r["poll"], iso(local))
        if r.get("rate_source"):
            where += " (rate %s %s ppm)" % (r["rate_source"], r.get("rate_ppm", "?"))
        ptp_away, utc_away = v.ptp_away, v.utc_away
        worst_ptp = max(worst_ptp, abs(ptp_away))
        if abs(ptp_away) / bound > closest[0]:
            closest = (abs(ptp_away) / bound, "poll %s: %d ns of %d ns" % (r["poll"], abs(ptp_away), bound))
        kinds = [kind for kind, _ in v.faults]
        if "ptp" in kinds:
            fault("ptp", "%s ptpTime %s truth %s (the wire time) difference %+d ns bound %d ns" %
                  (where, seconds(ptp), seconds(local), ptp_away, bound), local, abs(ptp_away))
        worst_utc = max(worst_utc, abs(utc_away))
        if "utc" in kinds:
            best = min(candidates, key=lambda c: abs(utc - (local - offset_ns(c))))
            fault("utc", "%s utcTime %s truth %s (the wire time less the offset in force: %s) difference %+d ns "
                  "bound %d ns" % (where, seconds(utc), seconds(local - offset_ns(best)), describe(best), utc_away,
                                   bound), local, abs(utc_away))
        if pair == (0, 0):
            fault("uncomputed", "%s on master_offset_ns=0 path_delay_ns=0: an offset ptp4l has not computed" % where, local)
        elif stale_pair is not None and pair is not None and pair[0] == stale_pair[0]:
            fault("stale", "%s on master_offset_ns=%d path_delay_ns=%d, ptp4l's values from before the session "
                  "boundary (last seen on poll %s with path_delay_ns=%d)" %
                  (where, pair[0], pair[1], stale_from, stale_pair[1]), local)

    # Back to currentDS after each transition.
    marks = sorted(t for t, kind, _ in events if kind == "mark")
    for t, kind, args in events:
        if kind != "settled":
            continue
        what = " ".join(args) or "the transition"
        deadline = t + a.recover_ns
        interrupted = any(t < m <= deadline for m in marks)
        after = [c for c in current_times if c >= t]
        if interrupted:
            continue
        if not after or after[0] > deadline:
            first = ("the first at %s, %s s after it" % (iso(after[0]), seconds(after[0] - t))) if after else "none"
            fault("recover", "not back to currentDS within %s s after %s at %s (currentDS rows after it: %s)" %
                  (seconds(a.recover_ns), what, iso(t), first), t)
    for t, kind, args in events:
        if kind != "steady":
            continue
        since = max([s for s, k, _ in events if k == "settled" and s < t], default=0)
        if not any(since <= c <= t for c in current_times):
            fault("steady", "no currentDS row between %s and %s, %s" % (iso(since) if since else "the start", iso(t),
                                                                         " ".join(args)), t)
    # Every poll a row, so that every poll is checked.
    numbers = [r["poll"] for r in rows]
    if numbers != [str(n) for n in range(1, len(rows) + 1)]:
        gap = next(i for i, n in enumerate(numbers) if n != str(i + 1))
        fault("rows", "row %d is poll %s: the CSV does not hold every poll once, in order" % (gap + 1, numbers[gap]))
    if a.polls is not None and a.polls != len(rows):
        fault("rows", "the summary counts %d polls, the CSV has %d rows" % (a.polls, len(rows)))
    # The run ends in currentDS: a last poll or two may be local for a sound
    # reason (an outlier Sync on a loaded machine waits for the next one), so
    # the rule is a currentDS row within --recover-ns of the last row.
    last = rows[-1]
    try:
        end = int(last["local_time_ns"])
    except ValueError:
        end = None
    if last["mode"] != CURRENT and (end is None or not any(c >= end - a.recover_ns for c in current_times)):
        fault("end", "the run ends out of currentDS: no currentDS row within %s s of the last row (poll %s, %s: %s)" %
              (seconds(a.recover_ns), last["poll"], last["mode"], last["reason"]))

    modes = {}
    for r in rows:
        modes[r["mode"]] = modes.get(r["mode"], 0) + 1
    print("%s: %d rows (%s); bound %s; largest |ptpTime - wire| %d ns, |utcTime - (wire - offset)| %d ns over %d "
          "currentDS rows" % (a.name, len(rows), ", ".join("%s %d" % m for m in sorted(modes.items())),
                              "bound_ns per row" if has_bound else "%d ns" % a.default_bound_ns, worst_ptp,
                              worst_utc, current_rows))
    print("%s: closest to the bound: %s (%.0f %%)" % (a.name, closest[1], 100 * closest[0]))
    for t, kind, args in events:
        if kind != "tp-seen":
            print("  event %s %s %s" % (iso(t), kind, " ".join(args)))
    if not faults:
        print("%s: every currentDS row within the bound" % a.name)
        return 0
    for (phase, kind), (count, first, _, worst) in sorted(faults.items()):
        print("%s: FAIL %s (%d %s): first bad row: %s" % (a.name, phases[phase][1], count,
                                                           "time" if count == 1 else "times", first))
        if worst != first:
            print("%s:   the worst: %s" % (a.name, worst))
    return 1


if __name__ == "__main__":
    sys.exit(main())
