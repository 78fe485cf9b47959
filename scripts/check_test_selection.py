#!/usr/bin/python3
"""Checks that every GoogleTest case of every test executable is run by some
registered CTest entry.

    check_test_selection.py BUILD_DIR [CTEST]

Reads the entries of the build tree (`ctest --show-only=json-v1`), lists the
cases of every GoogleTest executable they run (`--gtest_list_tests`), and
matches each case against the filters of the entries that run that
executable: a `--gtest_filter=` argument or a GTEST_FILTER in the entry's
environment, with GoogleTest's rules (':'-separated patterns with `*` and
`?`, a '-' starting the excluded ones; no filter selects every case).
Disabled cases (DISABLED_ in the suite or the case name) are not counted.

Fails (exit status 1) with the names of the cases that no entry selects, and
when an executable an entry names does not exist or cannot list its cases.
An executable whose every entry is disabled in this tree (its entries run in
another tree) need not be built.
"""

import fnmatch
import json
import os
import subprocess
import sys


def gtest_filter(command, environment):
    for arg in command[1:]:
        if arg.startswith("--gtest_filter="):
            return arg[len("--gtest_filter="):]
    for item in environment:
        if item.startswith("GTEST_FILTER="):
            return item[len("GTEST_FILTER="):]
    return "*"


def selects(filter_text, name):
    positive, _, negative = filter_text.partition("-")
    positive = positive or "*"

    def any_match(patterns):
        return any(p and fnmatch.fnmatchcase(name, p) for p in patterns.split(":"))

    return any_match(positive) and not (negative and any_match(negative))


def list_cases(exe):
    out = subprocess.run([exe, "--gtest_list_tests"], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, GTEST_FILTER="*"))
    if out.returncode != 0:
        raise RuntimeError(f"{exe} --gtest_list_tests failed: {out.stderr.strip()[:200]}")
    cases, suite = [], None
    for line in out.stdout.splitlines():
        if not line.strip() or line.startswith("Running main"):
            continue
        text = line.split("#", 1)[0].rstrip()
        if not line.startswith(" "):
            suite = text.strip()
        elif suite:
            cases.append(suite + text.strip())
    return cases


def entries(tests):
    """The filters of the entries that run each test executable, and the
    executables some enabled entry runs, from ctest's JSON listing."""
    filters = {}
    enabled = set()  # executables some entry of this tree runs
    for test in tests:
        command = test.get("command") or []
        if not command or not os.path.basename(command[0]).startswith("test_"):
            continue
        environment = []
        disabled = False
        for prop in test.get("properties", []):
            if prop.get("name") == "ENVIRONMENT":
                environment = prop.get("value") or []
            if prop.get("name") == "DISABLED":
                disabled = bool(prop.get("value"))
        filters.setdefault(command[0], []).append(gtest_filter(command, environment))
        if not disabled:
            enabled.add(command[0])
    return filters, enabled


def main(argv):
    if len(argv) not in (1, 2):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    build = argv[0]
    ctest = argv[1] if len(argv) == 2 else "ctest"
    listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, capture_output=True, text=True, check=True)
    filters, enabled = entries(json.loads(listing.stdout).get("tests", []))
    problems = []
    for exe, entry_filters in sorted(filters.items()):
        if not os.path.exists(exe):
            # A tree need not build an executable whose every entry is
            # disabled in it (they run in another tree).
            if exe in enabled:
                problems.append(f"{exe}: registered but not built")
            continue
        try:
            cases = list_cases(exe)
        except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
            problems.append(str(e))
            continue
        for case in cases:
            if "DISABLED_" in case:
                continue
            if not any(selects(f, case) for f in entry_filters):
                problems.append(f"{os.path.basename(exe)}: {case} is run by no ctest entry")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s); register an entry whose filter selects each case", file=sys.stderr)
        return 1
    print(f"every case of {len(filters)} test executables is run by some entry")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
