#!/usr/bin/env python3
"""scripts/check-deps run on small trees planted in a temporary directory.

  check_deps_test.py --script PATH/TO/scripts/check-deps
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None


def plant(root, files, libraries):
    """files: path -> text; libraries: the folders that get a CMakeLists.txt
    (None: every folder of a file)."""
    if libraries is None:
        libraries = {os.path.dirname(path) for path in files}
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    for lib in set(libraries) | {""}:
        with open(os.path.join(root, lib, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write("# a library\n")


def include(*paths):
    return "".join(f'#include "{p}"\n' for p in paths) + "int x;\n"


class CheckDepsTest(unittest.TestCase):
    def run_on(self, files, libraries=None):
        with tempfile.TemporaryDirectory() as root:
            plant(root, files, libraries)
            p = subprocess.run([SCRIPT, root], capture_output=True, text=True, timeout=60)
            return p.returncode, p.stdout + p.stderr

    def test_accepts(self):
        cases = {
            "one way down": {
                "internal/a/a.cpp": include("internal/b/b.h", "pkg/k/k.h"),
                "internal/b/b.h": include("pkg/k/k.h"),
                "pkg/k/k.h": "int k;\n",
            },
            "a folder including itself": {
                "internal/a/a.cpp": include("internal/a/a.h"),
                "internal/a/a.h": "int a;\n",
            },
            "tests beside the code close no cycle": {
                "internal/a/a.h": include("internal/b/b.h"),
                "internal/b/b.h": "int b;\n",
                "internal/b/b_test.cpp": include("internal/a/a.h"),
                "internal/b/harness_test_util.h": include("internal/a/a.h"),
            },
            "a header that is not in the tree": {
                "internal/a/a.cpp": include("generated/a.pb.h", "internal/b/b.h"),
                "internal/b/b.h": include("generated/b.pb.h"),
            },
        }
        for name, files in cases.items():
            with self.subTest(name):
                rc, out = self.run_on(files)
                self.assertEqual(rc, 0, out)

    def test_rejects_include_cycles(self):
        cases = {
            "two folders": (
                {
                    "internal/a/a.cpp": include("internal/b/b.h"),
                    "internal/b/b.h": include("internal/a/a.h"),
                    "internal/a/a.h": "int a;\n",
                },
                None,
                "include cycle between folders: internal/a -> internal/b -> internal/a",
                ["internal/a/a.cpp:1:", "internal/b/b.h:1:"],
            ),
            "three folders": (
                {
                    "internal/a/a.h": include("internal/b/b.h"),
                    "internal/b/b.h": include("internal/c/c.h"),
                    "internal/c/c.h": "int c;\n",
                    "internal/c/c.cpp": include("internal/a/a.h"),
                },
                None,
                "include cycle between folders: internal/a -> internal/b -> internal/c -> internal/a",
                ["internal/c/c.cpp:1:"],
            ),
            "through a folder without a library of its own": (
                {
                    "cairn/db.h": include("cairn/internal/page.h", "internal/x/x.h"),
                    "cairn/internal/page.h": "int p;\n",
                    "internal/x/x.h": include("cairn/internal/page.h"),
                },
                ["cairn", "internal/x"],
                "include cycle between folders: cairn -> internal/x -> cairn",
                ["internal/x/x.h:1:"],
            ),
        }
        for name, (files, libraries, line, steps) in cases.items():
            with self.subTest(name):
                rc, out = self.run_on(files, libraries)
                self.assertEqual(rc, 1, out)
                self.assertIn(line, out)
                for step in steps:
                    self.assertIn(step, out)

    def test_rejects_error_text_comparisons(self):
        # Every form of telling an error by its text, outside test code; the
        # line is named.
        lines = [
            'if (err.Message() == "mux: listener closed") return {};',
            "if (st.error().Message() != kClosed) log();",
            'if ("EOF" == n.error().Message()) return;',
            'return resp.error().Message().find("certificate") != std::string::npos;',
            "return err.Message().starts_with(kPrefix);",
            'if (EndsWith(err->Message(), "broken pipe")) return;',
        ]
        for line in lines:
            with self.subTest(line):
                rc, out = self.run_on({"internal/x/x.cpp": "void F() {\n  " + line + "\n}\n"})
                self.assertEqual(rc, 1, out)
                self.assertIn("errors are told by their sentinel (merrors::Is), not by their text", out)
                self.assertIn("internal/x/x.cpp:2:", out)

    def test_test_code_may_pin_error_texts(self):
        pinned = 'EXPECT_TRUE(err.Message() == "x");\n'
        files = {
            path: pinned
            for path in [
                "pkg/a/a_test.cpp",
                "internal/b/test_util.h",
                "internal/c/standard_test_peer.h",
                "pkg/d/crash_helper_main.cpp",
                "tests/e/e.cpp",
                "bench/f/f.cpp",
            ]
        }
        # Reading a message is no comparison.
        files["pkg/g/g.cpp"] = "void G() {\n  log(err.Message());\n  if (err.Message().empty()) return;\n}\n"
        rc, out = self.run_on(files)
        self.assertEqual(rc, 0, out)

    def test_rejects_pkg_including_internal(self):
        rc, out = self.run_on({"pkg/k/k.h": include("internal/a/a.h"), "internal/a/a.h": "int a;\n"})
        self.assertEqual(rc, 1, out)
        self.assertIn("pkg/ must not include internal/", out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    args, rest = parser.parse_known_args()
    SCRIPT = args.script
    unittest.main(argv=[sys.argv[0]] + rest)
