#!/usr/bin/env python3
"""Writes a test copy of a Prometheus rules file with its durations scaled.

    scale-rules.py FACTOR IN OUT

Every `for:` value and every range selector (`[5m]`) of the rules is
multiplied by FACTOR (0 < FACTOR <= 1), so that a test against a real
Prometheus sees the shipped rules' alerts fire within seconds, not minutes;
thresholds and expressions stay as shipped. Durations are written in whole
milliseconds, at least one. A line of another shape is copied as it is.
"""
import re
import sys

UNITS_MS = {"ms": 1, "s": 1000, "m": 60000, "h": 3600000, "d": 86400000}
DURATION = re.compile(r"(\d+)(ms|s|m|h|d)")


def duration_ms(text):
    """Milliseconds of a Prometheus duration such as 1m30s; None if not one."""
    parts = DURATION.findall(text)
    if not parts or "".join(n + u for n, u in parts) != text:
        return None
    return sum(int(n) * UNITS_MS[u] for n, u in parts)


def scaled(text, factor):
    ms = duration_ms(text)
    if ms is None:
        raise ValueError("not a duration: %r" % text)
    return "%dms" % max(1, round(ms * factor))


def scale_line(line, factor):
    m = re.match(r"^(\s*for:\s*)(\S+)(\s*)$", line)
    if m:
        return m.group(1) + scaled(m.group(2), factor) + m.group(3)
    return re.sub(r"\[(\w+)\]", lambda r: "[" + scaled(r.group(1), factor) + "]", line)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: scale-rules.py FACTOR IN OUT\n")
        return 2
    factor = float(argv[1])
    if not 0 < factor <= 1:
        sys.stderr.write("scale-rules.py: FACTOR must lie in (0, 1]\n")
        return 2
    with open(argv[2]) as f:
        lines = f.readlines()
    in_annotations = False
    out = []
    for line in lines:
        # Annotation texts are prose: copied as they are.
        stripped = line.lstrip()
        indent = len(line) - len(stripped)
        if stripped.startswith("annotations:"):
            in_annotations, annotation_indent = True, indent
            out.append(line)
            continue
        if in_annotations and stripped and indent <= annotation_indent:
            in_annotations = False
        if in_annotations or stripped.startswith("#"):
            out.append(line)
        else:
            out.append(scale_line(line, factor))
    with open(argv[3], "w") as f:
        f.writelines(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
