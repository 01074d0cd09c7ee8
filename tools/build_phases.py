#!/usr/bin/env python3
"""Prints where a build's time went, by kind of step, from ninja's log.

Usage: build_phases.py BUILD_DIR [--since OLD_LOG] [PHASE=SECONDS ...]

With --since only the log lines that OLD_LOG (a copy of the log taken before
the build) lacks count; ninja may rewrite its log in place. Each step is
counted once (a step with several outputs has several lines). The seconds
per kind are the sum of the steps' durations: CPU-bound steps on N jobs take
about that sum divided by N of wall-clock time. PHASE=SECONDS pairs are
wall-clock phases measured outside ninja (setup, configure, test run); they
are printed first, in the order given.
"""
import os
import sys

# Kinds in the order printed; the first rule that matches a step wins.
KINDS = ("third-party", "precompiled headers", "own libraries", "test objects",
         "benchmark objects", "links", "other")


def kind_of(output):
    path = output.replace("\\", "/")
    if path.startswith("third_party/") or "/quelby_whisper_common.dir/" in "/" + path \
            or "/whisper-server.dir/" in "/" + path or path.endswith(("libquelby_whisper_common.a", "whisper-server")):
        return "third-party"
    if path.endswith(".gch"):
        return "precompiled headers"
    if path.endswith(".o"):
        if path.startswith("tests/"):
            return "test objects"
        if path.startswith("bench/"):
            return "benchmark objects"
        return "own libraries"
    if path.endswith((".a", ".so")) or "." not in os.path.basename(path) or path.endswith(".exe"):
        return "links"
    return "other"


def read_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def steps(log_path, old_log):
    seen = set()
    old = set(read_lines(old_log)) if old_log and os.path.exists(old_log) else set()
    for line in read_lines(log_path)[1:]:
        if line in old:
            continue
        parts = line.split("\t")
        if len(parts) != 5:
            continue
        start, end, _mtime, output, command_hash = parts
        key = (start, end, command_hash)
        if key in seen:
            continue
        seen.add(key)
        yield output, (int(end) - int(start)) / 1000.0


def minutes(seconds):
    return f"{int(seconds // 60)}:{int(seconds % 60):02d}"


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build, rest, old_log = argv[1], argv[2:], None
    if rest[:1] == ["--since"] and len(rest) > 1:
        old_log, rest = rest[1], rest[2:]
    phases = [a.split("=", 1) for a in rest if "=" in a]
    print("Time per phase (wall-clock):")
    for name, seconds in phases:
        print(f"  {name:<22} {minutes(float(seconds)):>8}")
    log = os.path.join(build, ".ninja_log")
    if not os.path.exists(log):
        return 0
    totals = {k: [0.0, 0] for k in KINDS}
    for output, seconds in steps(log, old_log):
        t = totals[kind_of(output)]
        t[0] += seconds
        t[1] += 1
    count = sum(t[1] for t in totals.values())
    if not count:
        print("  build: nothing to do")
        return 0
    print(f"Build steps by kind ({count} steps; job-seconds, divide by the jobs for wall-clock):")
    for k in KINDS:
        seconds, n = totals[k]
        if n:
            print(f"  {k:<22} {seconds:8.0f} s  {n:4d} steps")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
