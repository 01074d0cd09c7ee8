#!/usr/bin/env python3
"""Refuses includes and links that cross the library layering.

Every src/<folder> is one library, quelby_<folder>, declared once in its
CMakeLists.txt:

    quelby_library(NAME LAYER N [DEPS folder...] [SUBFOLDERS sub...] [LIBS ...] [UNBATCHED])

The declarations are the layer table. A folder may depend on folders of a
lower layer and of its own layer, never of a higher one, and the
dependencies form no cycle. A file may include "<other>/..." (or
<<other>/...>) only when <other> is its own folder or one its folder links
(directly or through what that links). Inside a folder with SUBFOLDERS (lowest first), a file in a
sub-folder includes the folder's root headers, its own sub-folder and earlier
ones; a root header includes no sub-folder; a root .cpp may include any.
Tests in tests/<folder> may include what their test binary links (its
folder's declaration), plus the shared fakes/ and support/ folders; the fakes
and support libraries and the child programs likewise.

Usage: check_includes.py [--root DIR]   (exit 1 and one line per fault)
"""
import argparse
import os
import re
import sys

# Both spellings: src/ is on every include path, so <meeting/...> compiles too.
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"]+)"|<([^>]+)>)', re.M)
DECLARATION = re.compile(r"\bquelby_library\(([^)]*)\)", re.S)
LINK = re.compile(r"target_link_libraries\(\s*([A-Za-z_0-9-]+)([^)]*)\)", re.S)
EXE = re.compile(r"add_executable\(\s*([A-Za-z_0-9-]+)\s+([^)\s]+)")
LIB = re.compile(r"\bquelby_([a-z_0-9]+)")
COMMENT = re.compile(r"#[^\n]*")
KEYWORDS = ("LAYER", "DEPS", "SUBFOLDERS", "LIBS")
FLAGS = ("UNBATCHED",)  # build options without values
SOURCES = (".h", ".hpp", ".cpp", ".cc")
HEADERS = (".h", ".hpp")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def cmake_text(path):
    return COMMENT.sub("", read(path))


class Folder:
    def __init__(self, name, layer, deps, subfolders, libs):
        self.name, self.layer, self.deps, self.subfolders, self.libs = name, layer, deps, subfolders, libs


def declaration(text, rel):
    """The folder's quelby_library() call, or an error text."""
    calls = DECLARATION.findall(text)
    if len(calls) != 1:
        return f"{rel}: needs exactly one quelby_library() declaration, has {len(calls)}"
    words = calls[0].split()
    name, parts, key = words[0], {k: [] for k in KEYWORDS}, None
    for w in words[1:]:
        if w in FLAGS:
            key = None
        elif w in KEYWORDS:
            key = w
        elif key is None:
            return f"{rel}: quelby_library({name}): {w!r} before any of {', '.join(KEYWORDS)}"
        else:
            parts[key].append(w)
    if len(parts["LAYER"]) != 1 or not parts["LAYER"][0].isdigit():
        return f"{rel}: quelby_library({name}) needs LAYER <number>"
    return Folder(name, int(parts["LAYER"][0]), parts["DEPS"], parts["SUBFOLDERS"], parts["LIBS"])


def links_of(text, target, known):
    """Folders a target links, from every target_link_libraries of it."""
    out = set()
    for m in LINK.finditer(text):
        if m.group(1) == target:
            out.update(x for x in LIB.findall(m.group(2)) if x in known)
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


def cycle_through(start, direct):
    """A dependency path from start back to itself, or None."""
    path, on_path, done = [], set(), set()

    def visit(f):
        path.append(f)
        on_path.add(f)
        for d in sorted(direct.get(f, ())):
            if d == start:
                return path + [d]
            if d not in on_path and d not in done:
                found = visit(d)
                if found:
                    return found
        on_path.discard(path.pop())
        done.add(f)
        return None

    return visit(start)


def includes(path):
    """(line, included path, the path as spelled with its quotes or brackets)."""
    text = read(path)
    for m in INCLUDE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        inc = m.group(1) if m.group(1) is not None else m.group(2)
        spelled = f'"{inc}"' if m.group(1) is not None else f"<{inc}>"
        yield line, inc, spelled


def files_under(folder):
    for dirpath, dirs, names in os.walk(folder):
        dirs.sort()
        for n in sorted(names):
            if n.endswith(SOURCES):
                yield os.path.join(dirpath, n)


def read_folders(src, faults):
    folders = {}
    for f in sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))):
        rel = f"src/{f}/CMakeLists.txt"
        path = os.path.join(src, f, "CMakeLists.txt")
        if not os.path.exists(path):
            faults.append(f"src/{f}: folder has no CMakeLists.txt with its quelby_library() declaration")
            continue
        text = cmake_text(path)
        d = declaration(text, rel)
        if isinstance(d, str):
            faults.append(d)
            continue
        if d.name != f:
            faults.append(f"{rel}: declares quelby_library({d.name}) in folder {f}")
            continue
        d.cmake, d.text = rel, text
        folders[f] = d
    for d in folders.values():
        for lib in LIB.findall(" ".join(d.libs)):
            if lib in folders:
                faults.append(f"{d.cmake}: quelby_{lib} belongs in DEPS, not LIBS")
        hidden = links_of(d.text, f"quelby_{d.name}", folders)
        for lib in sorted(hidden):
            faults.append(f"{d.cmake}: quelby_{d.name} links quelby_{lib} outside its declaration (add it to DEPS)")
    return folders


def check(root):
    faults = []
    src = os.path.join(root, "src")
    folders = read_folders(src, faults)
    direct = {}
    for f, d in folders.items():
        direct[f] = set()
        for dep in d.deps:
            if dep not in folders:
                faults.append(f"{d.cmake}: quelby_{f} depends on {dep}, which is no declared folder")
            elif folders[dep].layer > d.layer:
                faults.append(f"{d.cmake}: quelby_{f} (layer {d.layer}) depends on quelby_{dep}, "
                              f"a higher layer ({folders[dep].layer})")
            elif dep != f:
                direct[f].add(dep)
    reported = set()
    for f in sorted(direct):
        cyc = cycle_through(f, direct)
        if cyc and frozenset(cyc) not in reported:
            reported.add(frozenset(cyc))
            faults.append(f"{folders[f].cmake}: dependency cycle {' -> '.join(cyc)}")

    def judge(path, allowed, owner):
        rel = os.path.relpath(path, root)
        for line, inc, spelled in includes(path):
            dep = inc.split("/", 1)[0] if "/" in inc else None
            if dep in ("fakes", "support") and rel.startswith("tests" + os.sep):
                continue
            if dep in folders and dep not in allowed:
                shown = f'"{dep}/..."' if spelled.startswith('"') else f"<{dep}/...>"
                faults.append(f"{rel}:{line}: includes {shown} but {owner} does not link quelby_{dep}")

    def judge_order(path, folder):
        """The sub-folder order inside one folder."""
        d = folders[folder]
        rel = os.path.relpath(path, root)
        parts = os.path.relpath(path, os.path.join(src, folder)).split(os.sep)
        own = parts[0] if len(parts) > 1 else None
        rank = {s: i for i, s in enumerate(d.subfolders)}
        for line, inc, spelled in includes(path):
            if ".." in inc.split("/"):
                faults.append(f'{rel}:{line}: includes {spelled}: spell includes from src/, without ".."')
                continue
            bits = inc.split("/")
            if bits[0] != folder or len(bits) < 3:
                continue
            sub = bits[1]
            if own is None:
                if path.endswith(HEADERS):
                    faults.append(f"{rel}:{line}: root header includes {spelled}, a sub-folder of {folder}")
            elif sub in rank and own in rank and rank[sub] > rank[own]:
                faults.append(f"{rel}:{line}: includes {spelled}, but {sub}/ comes after {own}/ "
                              f"in the SUBFOLDERS of {folder}")

    for f in sorted(folders):
        allowed = closure({f}, direct)
        base = os.path.join(src, f)
        for sub in sorted(os.listdir(base)):
            if os.path.isdir(os.path.join(base, sub)) and sub not in folders[f].subfolders:
                faults.append(f"src/{f}/{sub}: sub-folder has no place in the SUBFOLDERS of quelby_library({f})")
        for sub in folders[f].subfolders:
            if not os.path.isdir(os.path.join(base, sub)):
                faults.append(f"{folders[f].cmake}: SUBFOLDERS names {sub}, which is no sub-folder")
        for path in files_under(base):
            judge(path, allowed, f"quelby_{f}")
            judge_order(path, f)

    tests = os.path.join(root, "tests")
    tests_cmake = os.path.join(tests, "CMakeLists.txt")
    if os.path.exists(tests_cmake):
        text = cmake_text(tests_cmake)
        shared = closure(links_of(text, "quelby_test_fakes", folders), direct)
        for f in sorted(folders):
            for lib in sorted(links_of(text, f"test_{f}", folders)):
                faults.append(f"tests/CMakeLists.txt: test_{f} links quelby_{lib}; a test binary links "
                              f"what its folder's declaration links")
            if os.path.isdir(os.path.join(tests, f)):
                for path in files_under(os.path.join(tests, f)):
                    judge(path, closure({f}, direct) | shared, f"test_{f}")
        programs = {}
        for m in EXE.finditer(text):
            programs[os.path.normpath(os.path.join(tests, m.group(2)))] = m.group(1)
        for sub in ("fakes", "support"):
            for path in files_under(os.path.join(tests, sub)):
                exe = programs.get(os.path.normpath(path))
                if exe:
                    judge(path, closure(links_of(text, exe, folders), direct), exe)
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
