#!/usr/bin/env bash
# Checks that every repository path a comment names exists: in the tracked
# C++, shell and CMake files, a word in a comment that begins with one of the
# tree's top-level folders (src/, tests/, tools/, ...) must name a file or
# folder of the tree (tracked, or new and not ignored). A path that ends in a placeholder or a pattern
# (fuzz/corpus/<target>/, tests/tool/...) is checked up to that point.
# Changes nothing; lists each path that does not exist and exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 - <<'PY'
import os
import re
import subprocess
import sys

# The files git tracks or would track (untracked ones that are not ignored
# count), as they are in the working tree.
listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                        capture_output=True, text=True, check=True).stdout.split("\0")
files = sorted({f for f in listed if f and os.path.isfile(f)})
tracked = set(files)
folders = {os.path.dirname(f) for f in files}
while True:
    parents = {os.path.dirname(d) for d in folders} - folders
    if not parents:
        break
    folders |= parents
tops = sorted({f.split("/", 1)[0] for f in files if "/" in f})

# A path: a top-level folder, then path characters; not part of a longer
# path (/usr/include/Kel/...) or word.
path_re = re.compile(r"(?<![\w./-])((?:%s)/[\w./+-]*)" % "|".join(re.escape(t) for t in tops))


def comment_text(name, line):
    """The comment part of a line, or '' (approximate: quotes are counted)."""
    if name.endswith((".h", ".cpp")):
        marker = "//"
    elif name.endswith((".sh", ".cmake", ".in", ".txt")) or name in (".ci/run", ".clang-tidy") or name.endswith("CMakeLists.txt"):
        marker = "#"
    else:
        return ""
    at = 0
    while True:
        at = line.find(marker, at)
        if at < 0:
            return ""
        before = line[:at]
        if before.count('"') % 2 == 0 and (marker != "#" or at == 0 or line[at - 1] in " \t"):
            return line[at + len(marker):]
        at += len(marker)


missing = []
checked = 0
for name in files:
    try:
        with open(name, encoding="utf-8") as f:
            lines = f.readlines()
    except (UnicodeDecodeError, IsADirectoryError, FileNotFoundError):
        continue
    for number, line in enumerate(lines, 1):
        text = comment_text(name, line)
        for m in path_re.finditer(text):
            path = m.group(1)
            # "tests/tool/<name>" or "tests/tool/…": the last, partial part
            # is left out.
            if text[m.end(1):m.end(1) + 1] in ("<", "*", "{", "\u2026"):
                path = path[: path.rfind("/")]
            path = path.rstrip(".,;:").rstrip("/")
            checked += 1
            if path not in tracked and path not in folders:
                missing.append(f"{name}:{number}: {path}")

if missing:
    print(f"check-comment-paths: {len(missing)} of {checked} paths named in comments do not exist:")
    for entry in missing:
        print(f"  {entry}")
    sys.exit(1)
print(f"check-comment-paths: {checked} paths named in comments exist")
PY
