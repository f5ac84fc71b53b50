#!/usr/bin/env bash
# Checks that no include of the tool runs back up its layers. The layers are
# the ones tools/CMakeLists.txt states, top first, in its comment's lines
# "#   FOLDER/ [FOLDER/ ...] what they hold"; a file of a folder may include
# headers of its own layer and of the layers below, never of one above, and
# every folder with code must have a layer. main.cpp, above them all, may
# include any. Changes nothing; lists each include that breaks the order and
# exits non-zero. Usage: scripts/check-tool-layers.sh [ROOT] (default: this
# repository).
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

python3 - <<'PY'
import os
import re
import sys

# Each folder's layer, 1 for the top one.
rank = {}
layer = 0
with open("tools/CMakeLists.txt") as f:
    for line in f:
        m = re.match(r"#   ((?:[a-z0-9]+/ )+)", line)
        if m:
            layer += 1
            for folder in m.group(1).split():
                rank[folder.rstrip("/")] = layer
if not rank:
    sys.exit("check-tool-layers: tools/CMakeLists.txt states no layers")

faults = []
for folder in sorted(os.listdir("tools")):
    path = os.path.join("tools", folder)
    if not os.path.isdir(path):
        continue
    sources = [n for n in sorted(os.listdir(path)) if n.endswith((".h", ".cpp"))]
    if sources and folder not in rank:
        faults.append(f"tools/{folder}/: no layer in tools/CMakeLists.txt")
        continue
    for name in sources:
        with open(os.path.join(path, name)) as f:
            for number, line in enumerate(f, 1):
                m = re.match(r'#include "([a-z0-9]+)/', line)
                if not m or m.group(1) == folder:
                    continue
                used = m.group(1)
                if used not in rank:
                    faults.append(f"tools/{folder}/{name}:{number}: includes {used}/, which has no layer")
                elif rank[used] < rank[folder]:
                    faults.append(f"tools/{folder}/{name}:{number}: {folder}/ includes {used}/, a layer above it")
for fault in faults:
    print(fault)
if faults:
    print(f"check-tool-layers: {len(faults)} includes break the layers")
    sys.exit(1)
print(f"check-tool-layers: {len(rank)} folders in their layers, no include runs up")
PY
