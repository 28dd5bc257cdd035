#!/usr/bin/env python3
"""Static analysis and formatting checks, run the way the suite runs them.

    scripts/check-code.py                 both checks over every file
    scripts/check-code.py --changed       only what differs from HEAD (before a commit)
    scripts/check-code.py --changed main  only what the branch changed since main
    scripts/check-code.py --format --fix  reformat every file in place

clang-format checks every C++ file of src/, tests/ and bench/ against
.clang-format. clang-tidy checks every translation unit in the build trees'
compile_commands.json files (configure the trees first: cmake --preset
win64-test, cmake --preset host, then build them, which generates the headers
and the fuzz tree): the Windows tree through clang targeting
x86_64-w64-windows-gnu with the MinGW-w64 headers, the host trees with the host
headers. Findings are listed once each; the exit status is 1 when there is any
finding, misformatted file or analysis error.
"""

import argparse
import concurrent.futures
import difflib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CHECKED_FOLDERS = ("src", "tests", "bench")
CXX_SUFFIXES = (".cpp", ".h")
TU_SUFFIX = ".cpp"
# The host tree's fuzz targets are built by clang in a tree of their own.
DEFAULT_TREES = ("build/win64-test", "build/host", "build/host/tests/fuzz/clang")
# Formatting and analysis results differ between releases: use the suite's.
TOOL_VERSION = "14"
DIAGNOSTIC = re.compile(r"^(?P<where>[^\s:][^:]*:\d+:\d+): (?P<kind>warning|error): "
                        r"(?P<text>.*?)(?: \[(?P<check>[^\]]+)\])?$")


def find_tool(name):
    for candidate in (f"{name}-{TOOL_VERSION}", name):
        path = shutil.which(candidate)
        if path:
            return path
    sys.exit(f"check-code: {name} not found (scripts/install-deps.sh installs it)")


def checked_files():
    """Every C++ file under the checked folders, as paths relative to ROOT."""
    try:
        listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "--cached", "--others",
                                 "--exclude-standard", "--", *CHECKED_FOLDERS],
                                check=True, capture_output=True, text=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        listed = [str(p.relative_to(ROOT)) for folder in CHECKED_FOLDERS
                  for p in (ROOT / folder).rglob("*")]
    return sorted(f for f in listed if f.endswith(CXX_SUFFIXES) and (ROOT / f).is_file())


def changed_files(base):
    """Files changed since the branch left base (HEAD: since the last commit),
    committed, staged or not, and new files."""
    def git(*args):
        return subprocess.run(["git", "-C", str(ROOT), *args], check=True, capture_output=True,
                              text=True).stdout.splitlines()
    fork = git("merge-base", base, "HEAD")[0]
    changed = set(git("diff", "--name-only", "--diff-filter=d", fork, "--", *CHECKED_FOLDERS))
    changed.update(git("ls-files", "--others", "--exclude-standard", "--", *CHECKED_FOLDERS))
    return {f for f in changed if f.endswith(CXX_SUFFIXES)}


def run_parallel(jobs, function, items):
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        yield from pool.map(function, items)


# --- formatting -------------------------------------------------------------

def check_format(files, jobs, fix):
    clang_format = find_tool("clang-format")
    if fix:
        chunks = [files[i:i + 20] for i in range(0, len(files), 20)]
        for result in run_parallel(jobs, lambda chunk: subprocess.run(
                [clang_format, "--style=file", "-i", *chunk], cwd=ROOT), chunks):
            if result.returncode != 0:
                sys.exit(f"check-code: clang-format failed with exit code {result.returncode}")
        print(f"clang-format: {len(files)} files formatted in place")
        return True

    def run(path):
        result = subprocess.run([clang_format, "--style=file", path], cwd=ROOT,
                                capture_output=True, text=True)
        if result.returncode != 0:
            return path, [result.stderr]
        current = (ROOT / path).read_text()
        if result.stdout == current:
            return path, []
        return path, list(difflib.unified_diff(current.splitlines(True),
                                               result.stdout.splitlines(True),
                                               f"{path} (as it is)", f"{path} (formatted)"))

    bad = 0
    for path, diff in run_parallel(jobs, run, files):
        if diff:
            bad += 1
            shown = diff[:40]
            print("".join(shown), end="" if shown[-1].endswith("\n") else "\n")
            if len(diff) > len(shown):
                print(f"... ({len(diff) - len(shown)} more lines of differences in {path})")
    print(f"clang-format: {len(files)} files checked, {bad} not formatted"
          + (" (scripts/check-code.py --format --fix reformats them)" if bad else ""))
    return bad == 0


# --- analysis ---------------------------------------------------------------

def compiler_include_folders(compiler):
    """The C++ header folders a MinGW-w64 g++ searches, without GCC's own
    include and include-fixed folders: their intrinsics do not parse under clang."""
    probe = subprocess.run([compiler, "-xc++", "-E", "-v", "-"], input="", capture_output=True,
                           text=True, check=True).stderr.splitlines()
    start = probe.index("#include <...> search starts here:") + 1
    end = probe.index("End of search list.")
    folders = [os.path.normpath(line.strip()) for line in probe[start:end]]
    return [f for f in folders
            if not (f.startswith("/usr/lib/gcc/") and f.endswith(("/include", "/include-fixed")))]


def windows_arguments(compiler):
    resource = subprocess.run([find_tool("clang++"), "-print-resource-dir"], check=True,
                              capture_output=True, text=True).stdout.strip()
    arguments = ["--target=x86_64-w64-windows-gnu", "-nostdinc", "-nostdinc++",
                 f"-isystem{resource}/include"]
    arguments += [f"-isystem{folder}" for folder in compiler_include_folders(compiler)]
    return [f"--extra-arg={a}" for a in arguments]


def header_dependents(tree, headers):
    """Source files whose last build in this ninja tree read one of headers."""
    if not headers or not (tree / "build.ninja").exists():
        return set()
    listing = subprocess.run(["ninja", "-C", str(tree), "-t", "deps"], capture_output=True,
                             text=True).stdout.splitlines()
    wanted = {str(ROOT / h) for h in headers}
    objects, current = set(), None
    for line in listing:
        if line and not line.startswith(" "):
            current = line.split(":")[0]
        elif current and os.path.normpath(os.path.join(tree, line.strip())) in wanted:
            objects.add(os.path.normpath(os.path.join(tree, current)))
    return objects


def object_of(command):
    words = shlex.split(command)
    return words[words.index("-o") + 1] if "-o" in words[:-1] else None


def translation_units(trees, changed):
    """(tree, source, is_windows, compiler) for every translation unit to analyse,
    each source once per platform."""
    units, seen = [], set()
    for tree in trees:
        database = tree / "compile_commands.json"
        entries = json.loads(database.read_text())
        touched_objects = header_dependents(tree, {c for c in changed or () if c.endswith(".h")})
        for entry in entries:
            source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
            relative = os.path.relpath(source, ROOT)
            if not relative.endswith(TU_SUFFIX) or relative.split(os.sep)[0] not in CHECKED_FOLDERS:
                continue
            command = entry.get("command") or " ".join(entry["arguments"])
            compiler = command.split()[0]
            is_windows = "mingw32" in os.path.basename(compiler)
            if changed is not None and relative not in changed:
                output = entry.get("output") or object_of(command)
                if not output or os.path.normpath(os.path.join(entry["directory"], output)) \
                        not in touched_objects:
                    continue
            if (relative, is_windows) in seen:
                continue
            seen.add((relative, is_windows))
            units.append((tree, relative, is_windows, compiler))
    return units


def check_tidy(trees, changed, jobs):
    clang_tidy = find_tool("clang-tidy")
    for tree in trees:
        if not (tree / "compile_commands.json").exists():
            sys.exit(f"check-code: {tree}/compile_commands.json is missing: configure and build "
                     "the tree first (cmake --preset win64-test / host, cmake --build ...)")
    units = translation_units(trees, changed)
    unknown = sorted(f for f in changed or () if f.endswith(TU_SUFFIX)
                     and f not in {relative for _, relative, _, _ in units})
    for relative in unknown:
        print(f"clang-tidy: {relative} is in no compile_commands.json (configure the trees again)")
    extra_for = {}
    for _, _, is_windows, compiler in units:
        if is_windows and compiler not in extra_for:
            extra_for[compiler] = windows_arguments(compiler)
    header_filter = "^" + re.escape(str(ROOT)) + "/(" + "|".join(CHECKED_FOLDERS) + ")/"

    def run(unit):
        tree, relative, is_windows, compiler = unit
        started = time.monotonic()
        result = subprocess.run(
            [clang_tidy, "--quiet", "-p", str(tree), f"--header-filter={header_filter}",
             *(extra_for[compiler] if is_windows else []), str(ROOT / relative)],
            cwd=ROOT, capture_output=True, text=True)
        return unit, result, time.monotonic() - started

    started = time.monotonic()
    findings, failures, busy = {}, [], 0.0
    for (tree, relative, is_windows, _), result, seconds in run_parallel(jobs, run, units):
        busy += seconds
        platform = "windows" if is_windows else "host"
        current = None
        for line in result.stdout.splitlines():
            found = DIAGNOSTIC.match(line)
            if found:
                where = os.path.relpath(found.group("where"), ROOT)
                check = (found.group("check") or "").replace(",-warnings-as-errors", "")
                current = f"{where}: {found.group('text')}" + (f" [{check}]" if check else "")
                findings.setdefault(current, {"platforms": set(), "context": []})
                findings[current]["platforms"].add(platform)
            elif current and not findings[current]["context"][3:]:
                findings[current]["context"].append(line)
        if result.returncode != 0 and not any(DIAGNOSTIC.match(l) for l in result.stdout.splitlines()):
            said = [l for l in (result.stdout + result.stderr).splitlines()
                    if l.strip() and not re.match(r"^\d+ warnings? (generated|treated as error)", l)]
            failures.append(f"{relative} ({platform}): clang-tidy exit code {result.returncode}\n"
                            + "\n".join(f"    {l}" for l in said[-20:]))
    for text, finding in sorted(findings.items()):
        print(f"{text} ({', '.join(sorted(finding['platforms']))})")
        for line in finding["context"]:
            print(f"    {line}")
    for failure in failures:
        print(failure)
    elapsed = time.monotonic() - started
    windows_count = sum(1 for u in units if u[2])
    print(f"clang-tidy: {len(units)} translation units ({windows_count} windows, "
          f"{len(units) - windows_count} host) in {elapsed:.0f} s on {jobs} jobs "
          f"({busy:.0f} s in all), {len(findings)} findings, {len(failures)} failures")
    return not findings and not failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--format", action="store_true", help="only the formatting check")
    which.add_argument("--tidy", action="store_true", help="only the static analysis")
    parser.add_argument("--fix", action="store_true", help="with --format: reformat in place")
    parser.add_argument("--changed", nargs="?", const="HEAD", metavar="BASE",
                        help="only files changed since the branch left BASE (HEAD by default), "
                             "and for clang-tidy the translation units that include a changed "
                             "header")
    parser.add_argument("--tree", action="append", metavar="DIR",
                        help="build tree with a compile_commands.json (repeatable; default: "
                             + ", ".join(DEFAULT_TREES) + ")")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(),
                        help="parallel processes (default: all cores)")
    args = parser.parse_args()
    if args.fix and not args.format:
        parser.error("--fix goes with --format")

    changed = changed_files(args.changed) if args.changed else None
    ok = True
    if not args.tidy:
        files = checked_files()
        if changed is not None:
            files = [f for f in files if f in changed]
        ok = check_format(files, args.jobs, args.fix) and ok
    if not args.format:
        trees = [Path(t) if os.path.isabs(t) else ROOT / t for t in (args.tree or DEFAULT_TREES)]
        ok = check_tidy(trees, changed, args.jobs) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
