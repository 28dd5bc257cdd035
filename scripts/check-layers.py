#!/usr/bin/env python3
"""The include graph of src/ runs one way: a folder includes only folders below
it in LAYERS (and itself). Prints each include that points up and exits 1.

    scripts/check-layers.py

docs/architecture.md gives the layers' order, the README's layout table what
each folder holds.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")

# Lowest first.
LAYERS = ["platform", "json", "state", "net", "trust", "messages", "install", "selftest", "app"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.MULTILINE)


def upward_includes():
    rank = {name: i for i, name in enumerate(LAYERS)}
    found = []
    for folder in sorted(os.listdir(SRC)):
        path = os.path.join(SRC, folder)
        if not os.path.isdir(path) or folder == "resources":
            continue
        if folder not in rank:
            found.append("src/%s: a folder that LAYERS does not place" % folder)
            continue
        for dirpath, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                file = os.path.join(dirpath, name)
                with open(file, encoding="utf-8") as source:
                    text = source.read()
                for target in INCLUDE.findall(text):
                    if target not in rank:
                        continue
                    if rank[target] > rank[folder]:
                        found.append("%s includes %s/, a layer above %s/" %
                                     (os.path.relpath(file, ROOT), target, folder))
    return found


def main():
    found = upward_includes()
    for line in found:
        print(line)
    print("layers: %d upward includes" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
