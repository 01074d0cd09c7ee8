#!/usr/bin/env python3
"""Refuses includes that cross the library layering.

Every src/<folder> is one library, quelby_<folder>. A file may include
"<other>/..." only when <other> is its own folder or a library its folder
links (directly or through what that links), and only from a lower layer or
an earlier folder of its own layer. A library may link only such folders.
Tests in tests/<folder> may include what their test binary links, plus the
shared fakes/ and support/ folders; the fakes and support libraries and the
child programs likewise.

Usage: check_includes.py [--root DIR]   (exit 1 and one line per fault)
"""
import argparse
import os
import re
import sys

# Lowest first; within a layer a folder may use only the folders before it.
LAYERS = [
    ["core"],
    ["host"],
    ["commands", "settings"],
    ["notifications", "audio", "input", "text", "account", "llm", "telemetry"],
    ["stt_local", "stt_cloud", "notes", "boards", "calendar"],
    ["meeting", "dictation", "notes_agent", "mcp"],
    ["app"],
]
ORDER = {name: i for i, name in enumerate(f for layer in LAYERS for f in layer)}
LAYER = {name: n for n, layer in enumerate(LAYERS) for name in layer}

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([a-z_0-9]+)/', re.M)
LINK = re.compile(r"target_link_libraries\(\s*([A-Za-z_0-9]+)([^)]*)\)", re.S)
TEST = re.compile(r"^[ \t]*quelby_test\(\s*([a-z_0-9]+)([^)]*)\)", re.M)
EXE = re.compile(r"add_executable\(\s*([A-Za-z_0-9]+)\s+([^)\s]+)")
LIB = re.compile(r"quelby_([a-z_0-9]+)")
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def links_of(cmake_text, target):
    """Folders a target links, from every target_link_libraries of it."""
    out = set()
    for m in LINK.finditer(cmake_text):
        if m.group(1) == target:
            out.update(x for x in LIB.findall(m.group(2)) if x in ORDER)
    return out


def closure(start, direct):
    seen, todo = set(), list(start)
    while todo:
        f = todo.pop()
        if f in seen:
            continue
        seen.add(f)
        todo.extend(direct.get(f, ()))
    return seen


def includes(path):
    text = read(path)
    for m in INCLUDE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        yield line, m.group(1)


def files_under(folder):
    for dirpath, _, names in os.walk(folder):
        for n in sorted(names):
            if n.endswith(SOURCES):
                yield os.path.join(dirpath, n)


def check(root):
    faults = []
    src = os.path.join(root, "src")
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    direct = {}
    for f in folders:
        if f not in ORDER:
            faults.append(f"src/{f}: folder has no place in the layer table of tools/check_includes.py")
            continue
        cmake = os.path.join(src, f, "CMakeLists.txt")
        direct[f] = links_of(read(cmake), f"quelby_{f}") if os.path.exists(cmake) else set()
        for dep in sorted(direct[f]):
            if dep != f and ORDER[dep] > ORDER[f]:
                faults.append(f"src/{f}/CMakeLists.txt: quelby_{f} links quelby_{dep}, a later layer")

    def judge(path, allowed, owner):
        rel = os.path.relpath(path, root)
        for line, dep in includes(path):
            if dep in ("fakes", "support") and rel.startswith("tests" + os.sep):
                continue
            if dep not in ORDER:
                continue
            if dep not in allowed:
                faults.append(f'{rel}:{line}: includes "{dep}/..." but {owner} does not link quelby_{dep}')

    for f in folders:
        if f not in direct:
            continue
        allowed = closure({f}, direct)
        for dep in allowed:
            if dep != f and ORDER[dep] > ORDER[f]:
                allowed = allowed - {dep}
        for path in files_under(os.path.join(src, f)):
            judge(path, allowed, f"quelby_{f}")

    tests = os.path.join(root, "tests")
    tests_cmake = os.path.join(tests, "CMakeLists.txt")
    if os.path.exists(tests_cmake):
        text = read(tests_cmake)
        shared = closure(links_of(text, "quelby_test_fakes"), direct)
        for m in TEST.finditer(text):
            folder, libs = m.group(1), set(LIB.findall(m.group(2))) & set(ORDER)
            allowed = closure(libs, direct) | shared
            for path in files_under(os.path.join(tests, folder)):
                judge(path, allowed, f"test_{folder}")
        programs = {}
        for m in EXE.finditer(text):
            programs[os.path.normpath(os.path.join(tests, m.group(2)))] = m.group(1)
        for sub in ("fakes", "support"):
            for path in files_under(os.path.join(tests, sub)):
                exe = programs.get(os.path.normpath(path))
                if exe:
                    judge(path, closure(links_of(text, exe), direct), exe)
                elif os.sep + "programs" + os.sep not in path and os.sep + "sidecars" + os.sep not in path:
                    judge(path, shared, "quelby_test_fakes")
    return faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = ap.parse_args()
    faults = check(args.root)
    for f in faults:
        print(f"include check: {f}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
