#!/usr/bin/env python3
"""The include check refuses a bad include and passes a clean tree."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_includes.py")


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def tree(root, extra=None):
    write(root, "src/core/CMakeLists.txt", "quelby_library(core)\n")
    write(root, "src/core/a.h", '#pragma once\n#include <string>\n')
    write(root, "src/host/CMakeLists.txt", "quelby_library(host)\ntarget_link_libraries(quelby_host PUBLIC quelby_core)\n")
    write(root, "src/host/b.h", '#pragma once\n#include "core/a.h"\n#include "host/c.h"\n')
    write(root, "src/settings/CMakeLists.txt",
          "quelby_library(settings)\ntarget_link_libraries(quelby_settings PUBLIC quelby_host)\n")
    write(root, "src/settings/s.cpp", '#include "core/a.h"\n#include "host/b.h"\n')
    write(root, "tests/CMakeLists.txt",
          "add_library(quelby_test_fakes STATIC x.cpp)\n"
          "target_link_libraries(quelby_test_fakes PUBLIC quelby_core)\n"
          "quelby_test(host quelby_host)\n")
    write(root, "tests/host/b_test.cpp", '#include "host/b.h"\n#include "support/t.h"\n')
    for rel, text in (extra or {}).items():
        write(root, rel, text)


def run(root):
    return subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)


class IncludeCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            tree(root)
            r = run(root)
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_each_bad_include_fails_with_its_place(self):
        cases = {
            # a lower layer reaching up
            "src/core/up.cpp": ('#include "host/b.h"\n', 'src/core/up.cpp:1: includes "host/..."'),
            # a folder the library does not link, in its own layer
            "src/host/side.cpp": ('\n#include "settings/x.h"\n', 'src/host/side.cpp:2: includes "settings/..."'),
            # a test reaching past what its binary links
            "tests/host/more_test.cpp": ('#include "settings/x.h"\n', 'tests/host/more_test.cpp:1:'),
        }
        for rel, (text, expected) in cases.items():
            with self.subTest(rel), tempfile.TemporaryDirectory() as root:
                tree(root, {rel: text})
                r = run(root)
                self.assertEqual(r.returncode, 1)
                self.assertIn(expected, r.stderr)

    def test_a_link_to_a_later_layer_fails(self):
        with tempfile.TemporaryDirectory() as root:
            tree(root, {"src/core/CMakeLists.txt": "quelby_library(core)\n"
                                                  "target_link_libraries(quelby_core PUBLIC quelby_settings)\n"})
            r = run(root)
            self.assertEqual(r.returncode, 1)
            self.assertIn("quelby_core links quelby_settings, a later layer", r.stderr)

    def test_a_folder_outside_the_layer_table_fails(self):
        with tempfile.TemporaryDirectory() as root:
            tree(root, {"src/gadgets/CMakeLists.txt": "quelby_library(gadgets)\n"})
            r = run(root)
            self.assertEqual(r.returncode, 1)
            self.assertIn("src/gadgets: folder has no place", r.stderr)


if __name__ == "__main__":
    unittest.main()
