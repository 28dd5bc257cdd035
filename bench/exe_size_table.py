#!/usr/bin/env python3
"""What each object file puts into the installer executable, from the GNU ld
map of its link (-Wl,-Map=FILE):

    bench/exe_size_table.py MAP [EXE] [--before MAP]

Adds up the input sections that the map places in each output section that
the stripped image keeps (code, read-only data, data, the unwind tables,
resources, the import tables; .bss takes no file bytes and the debug
sections go to the symbol file), per object file: the project's own objects
by their source file, a library's members as "library(member)", and a
library's members summed per library (objects under 4 KiB share one line). Prints Markdown tables, largest first,
with each line's share of the total, a column of the same figures from the
map of an earlier build (--before), and, given the stripped EXE, its size
beside the total (the difference is headers, alignment and the debug link).
"""
import collections
import os
import re
import sys

SMALL_BYTES = 4096  # objects below this in both builds share one line
KEPT = {".text", ".rdata", ".data", ".pdata", ".xdata", ".rsrc", ".idata", ".CRT", ".tls",
        ".reloc", ".buildid"}
# " .text   0x0000000140001000   0x530 file", or the name alone on its line
# and address, size and file on the next one.
PIECE = re.compile(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")
NAMED = re.compile(r"^ (\.\S+|COMMON)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")
OUTPUT = re.compile(r"^(\.\S+)\s")


def label(path):
    """An object's name for the table."""
    path = path.strip()
    match = re.match(r"^(.*)\((.*)\)$", path)
    if match:
        return "%s(%s)" % (os.path.basename(match.group(1)), match.group(2))
    name = os.path.basename(path)
    for suffix in (".cpp.obj", ".obj", ".o"):
        if name.endswith(suffix):
            return name[:-len(suffix)] + (".cpp" if suffix == ".cpp.obj" else suffix)
    return name


def sizes(map_text):
    per_object = collections.Counter()
    lines = map_text.split("\n")
    start = lines.index("Linker script and memory map")
    output = None
    pending = None
    for line in lines[start:]:
        out = OUTPUT.match(line)
        if out:
            output = out.group(1)
            continue
        if output not in KEPT:
            continue
        named = NAMED.match(line)
        if named:
            per_object[label(named.group(3))] += int(named.group(2), 16)
            pending = None
            continue
        if re.match(r"^ (\.\S+)$", line):
            pending = line.strip()
            continue
        if pending:
            piece = PIECE.match(line)
            if piece and not re.match(r"^\s+0x[0-9a-f]+\s+\S+\s*=", line):
                per_object[label(piece.group(2))] += int(piece.group(1), 16)
            pending = None
    return per_object


def main():
    args = sys.argv[1:]
    before_map = None
    if "--before" in args:
        at = args.index("--before")
        before_map = args[at + 1]
        del args[at:at + 2]
    if len(args) not in (1, 2):
        sys.exit(__doc__)
    with open(args[0], encoding="utf-8", errors="replace") as f:
        now = sizes(f.read())
    before = collections.Counter()
    if before_map:
        with open(before_map, encoding="utf-8", errors="replace") as f:
            before = sizes(f.read())
    total = sum(now.values())
    names = sorted(set(now) | set(before), key=lambda n: (-now[n], -before[n], n))
    extra = " Before |" if before_map else ""
    rule = "---:|" if before_map else ""
    print("| Object file | Bytes | Share |%s" % extra)
    print("|---|---:|---:|%s" % rule)
    small = [name for name in names if max(now[name], before[name]) < SMALL_BYTES]
    for name in names:
        if name not in small and (now[name] or before[name]):
            row = "| %s | %d | %.1f %% |" % (name, now[name], 100.0 * now[name] / total)
            print(row + (" %d |" % before[name] if before_map else ""))
    small_now = sum(now[name] for name in small)
    row = "| %d objects of less than %d bytes each | %d | %.1f %% |" % (
        len(small), SMALL_BYTES, small_now, 100.0 * small_now / total)
    print(row + (" %d |" % sum(before[name] for name in small) if before_map else ""))
    print()
    print("| Library | Members | Bytes | Share |%s" % extra)
    print("|---|---:|---:|---:|%s" % rule)
    for library, (count, size, size_before) in sorted(
            libraries(now, before).items(), key=lambda item: (-item[1][1], -item[1][2])):
        row = "| %s | %d | %d | %.1f %% |" % (library, count, size, 100.0 * size / total)
        print(row + (" %d |" % size_before if before_map else ""))
    print()
    print("Sections placed: %d bytes%s" % (total, " (before: %d)" % sum(before.values())
                                            if before_map else ""))
    if len(args) == 2:
        print("Stripped executable: %d bytes" % os.path.getsize(args[1]))


def libraries(now, before):
    """library: (members now, bytes now, bytes before)."""
    found = {}
    for name in set(now) | set(before):
        if "(" not in name:
            continue
        library = name[:name.index("(")]
        count, size, size_before = found.get(library, (0, 0, 0))
        found[library] = (count + (1 if now[name] else 0), size + now[name], size_before + before[name])
    return found


if __name__ == "__main__":
    main()
