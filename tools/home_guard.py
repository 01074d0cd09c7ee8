#!/usr/bin/env python3
"""A stand-in home for a run of the tests or benchmarks.

`reset DIR` makes DIR an empty home (with a private runtime folder); the run
is then given DIR as HOME and as every XDG folder, in place of the user's.
`check DIR` fails, listing them, when the run left anything there: a test
or benchmark that started the program or a store without private folders of
its own would have written those files into the user's real home.
"""
import os
import shutil
import sys

RUNTIME = "run"


def reset(home):
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(os.path.join(home, RUNTIME), mode=0o700)
    os.chmod(os.path.join(home, RUNTIME), 0o700)


def check(home):
    left = []
    for folder, dirs, files in os.walk(home):
        rel = os.path.relpath(folder, home)
        if rel == RUNTIME or rel.startswith(RUNTIME + os.sep):
            # Sockets and locks of a run that ended; nothing kept.
            continue
        for name in files:
            left.append(os.path.join(rel, name) if rel != "." else name)
        if not files and not dirs and rel != ".":
            left.append(rel + os.sep)
    if left:
        print("the run wrote into the home it was given in place of the user's:")
        for path in sorted(left):
            print("  " + path)
        return 1
    print("nothing was written into the user's home")
    return 0


def main(argv):
    if len(argv) != 3 or argv[1] not in ("reset", "check"):
        print("usage: home_guard.py reset|check DIR", file=sys.stderr)
        return 2
    if argv[1] == "reset":
        reset(argv[2])
        return 0
    return check(argv[2])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
