#!/usr/bin/python3
"""The test-selection checker's reading of GoogleTest filters and of an
executable's case list."""

import os
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
sys.dont_write_bytecode = True

import check_test_selection as cts  # noqa: E402


class Selection(unittest.TestCase):
    def test_filters(self):
        cases = [
            ("*", "A.b", True),
            ("A.*", "A.b", True),
            ("A.*", "AB.b", False),
            ("A.*:B.c", "B.c", True),
            ("A.*-A.b", "A.b", False),
            ("A.*-A.b", "A.c", True),
            ("-*Slow*", "A.Slow1", False),
            ("-*Slow*", "A.fast", True),
            ("A.?", "A.b", True),
            ("A.?", "A.bc", False),
            ("FakeCuda.*:-*NoUuid*:*NoNvrtc*", "FakeCuda.NoNvrtcHere", False),
        ]
        for f, name, want in cases:
            self.assertEqual(cts.selects(f, name), want, (f, name))

    def test_filter_sources(self):
        self.assertEqual(cts.gtest_filter(["t", "--gtest_filter=A.*"], ["GTEST_FILTER=B.*"]), "A.*")
        self.assertEqual(cts.gtest_filter(["t"], ["X=1", "GTEST_FILTER=B.*"]), "B.*")
        self.assertEqual(cts.gtest_filter(["t"], []), "*")

    def test_entries(self):
        def entry(exe, args=(), env=(), disabled=False):
            props = [{"name": "ENVIRONMENT", "value": list(env)}]
            if disabled:
                props.append({"name": "DISABLED", "value": True})
            return {"command": [exe, *args], "properties": props}

        filters, enabled = cts.entries([
            entry("/b/test_a", ["--gtest_filter=A.*"]),
            entry("/b/test_a", env=["GTEST_FILTER=B.*"], disabled=True),
            entry("/b/test_only_elsewhere", disabled=True),
            entry("/usr/bin/python3", ["x.py"]),
        ])
        self.assertEqual(filters, {"/b/test_a": ["A.*", "B.*"], "/b/test_only_elsewhere": ["*"]})
        self.assertEqual(enabled, {"/b/test_a"})

    def test_case_list(self):
        with tempfile.TemporaryDirectory() as d:
            exe = os.path.join(d, "test_fake")
            with open(exe, "w") as f:
                f.write("#!/bin/sh\nprintf 'Running main() from x\\nSuite.\\n  One\\n  Two  # GetParam() = 3\\n"
                        "Typed/0.  # TypeParam = int\\n  Three\\n'\n")
            os.chmod(exe, stat.S_IRWXU)
            self.assertEqual(cts.list_cases(exe), ["Suite.One", "Suite.Two", "Typed/0.Three"])


if __name__ == "__main__":
    unittest.main()
