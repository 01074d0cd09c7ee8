#!/usr/bin/env python3
"""The include check refuses a bad include or declaration and passes a clean tree."""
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
    write(root, "src/core/CMakeLists.txt", "quelby_library(core LAYER 1 LIBS PUBLIC fmt::fmt)\n")
    write(root, "src/core/a.h", '#pragma once\n#include <string>\n')
    write(root, "src/host/CMakeLists.txt", "# the platform layer\nquelby_library(host LAYER 2 DEPS core)\n")
    write(root, "src/host/b.h", '#pragma once\n#include "core/a.h"\n#include "host/c.h"\n')
    write(root, "src/settings/CMakeLists.txt", "quelby_library(settings LAYER 3 UNBATCHED\n  DEPS host)\n")
    write(root, "src/settings/s.cpp", '#include "core/a.h"\n#include "host/b.h"\n')
    # A folder with ordered sub-folders: a later one includes earlier ones and
    # the root; the root .cpp includes any.
    write(root, "src/dict/CMakeLists.txt",
          "quelby_library(dict LAYER 3 DEPS settings SUBFOLDERS capture overlay modes)\n")
    write(root, "src/dict/dict_state.h", '#pragma once\n#include "host/b.h"\n')
    write(root, "src/dict/dict_commands.cpp", '#include "dict/dict_state.h"\n#include "dict/modes/m.h"\n')
    write(root, "src/dict/capture/c.h", '#pragma once\n#include "dict/dict_state.h"\n')
    write(root, "src/dict/overlay/o.cpp", '#include "dict/capture/c.h"\n#include "dict/overlay/o.h"\n')
    write(root, "src/dict/modes/m.h", '#pragma once\n#include "dict/overlay/o.h"\n#include "dict/capture/c.h"\n')
    write(root, "tests/CMakeLists.txt",
          "add_library(quelby_test_fakes STATIC x.cpp)\n"
          "target_link_libraries(quelby_test_fakes PUBLIC quelby_core)\n"
          "target_link_libraries(test_host PRIVATE OpenSSL::Crypto)\n")
    write(root, "tests/host/b_test.cpp", '#include "host/b.h"\n#include "support/t.h"\n')
    write(root, "tests/dict/modes/m_test.cpp", '#include "dict/modes/m.h"\n#include "dict/capture/c.h"\n')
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
            # the same in angle brackets, which compile as well
            "src/core/up_angle.cpp": ('#include <vector>\n#include <host/b.h>\n',
                                      'src/core/up_angle.cpp:2: includes <host/...>'),
            # a folder the library does not link, in its own layer
            "src/settings/side.cpp": ('\n#include "dict/dict_state.h"\n', 'src/settings/side.cpp:2: includes "dict/..."'),
            # a test reaching past what its binary links
            "tests/host/more_test.cpp": ('#include "settings/x.h"\n', 'tests/host/more_test.cpp:1:'),
            # a sub-folder reaching a later one
            "src/dict/capture/late.cpp": ('#include "dict/capture/c.h"\n#include "dict/modes/m.h"\n',
                                          'src/dict/capture/late.cpp:2: includes "dict/modes/m.h", but modes/ '
                                          'comes after capture/'),
            "src/dict/capture/late_angle.cpp": ('#include <dict/modes/m.h>\n',
                                                'src/dict/capture/late_angle.cpp:1: includes <dict/modes/m.h>, but '
                                                'modes/ comes after capture/'),
            # a root header reaching into a sub-folder
            "src/dict/dict_services.h": ('#pragma once\n#include "dict/capture/c.h"\n',
                                         'src/dict/dict_services.h:2: root header includes "dict/capture/c.h"'),
            # around the order by a relative path
            "src/dict/capture/rel.cpp": ('#include "../modes/m.h"\n', 'src/dict/capture/rel.cpp:1: includes "../modes/m.h"'),
            # a sub-folder the declaration does not order
            "src/dict/stray/s.cpp": ('#include "dict/dict_state.h"\n', 'src/dict/stray: sub-folder has no place'),
        }
        for rel, (text, expected) in cases.items():
            with self.subTest(rel), tempfile.TemporaryDirectory() as root:
                tree(root, {rel: text})
                r = run(root)
                self.assertEqual(r.returncode, 1)
                self.assertIn(expected, r.stderr)

    def test_each_bad_declaration_fails(self):
        cases = {
            # a link up the layers
            "src/core/CMakeLists.txt": ("quelby_library(core LAYER 1 DEPS settings)\n",
                                        "quelby_core (layer 1) depends on quelby_settings, a higher layer (3)"),
            # two folders of one layer that need each other
            "src/settings/CMakeLists.txt": ("quelby_library(settings LAYER 3 DEPS host dict)\n",
                                            "dependency cycle dict -> settings -> dict"),
            # a folder link beside the declaration
            "src/host/CMakeLists.txt": ("quelby_library(host LAYER 2 DEPS core)\n"
                                        "target_link_libraries(quelby_host PRIVATE quelby_settings)\n",
                                        "quelby_host links quelby_settings outside its declaration"),
            # a test binary with a second list of folders
            "tests/CMakeLists.txt": ("target_link_libraries(test_host PRIVATE quelby_settings)\n",
                                     "test_host links quelby_settings"),
            # a folder without its place in the layers
            "src/gadgets/CMakeLists.txt": ("quelby_library(gadgets DEPS core)\n",
                                           "quelby_library(gadgets) needs LAYER <number>"),
        }
        for rel, (text, expected) in cases.items():
            with self.subTest(rel), tempfile.TemporaryDirectory() as root:
                tree(root, {rel: text})
                r = run(root)
                self.assertEqual(r.returncode, 1)
                self.assertIn(expected, r.stderr)

if __name__ == "__main__":
    unittest.main()
