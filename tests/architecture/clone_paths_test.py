#!/usr/bin/python3
"""No compile of a configured tree depends on where the clone lies.

The compile cache keys a unit by its flags and definitions (paths named by
-I, -include, the source and the output are keyed relative to the clone), so
a definition or flag that names the clone's folder makes every other clone
miss that unit, and a unit without the file-prefix map keeps the clone's
folder in its __FILE__ names and line tables. Reads the tree's build.ninja.

usage: clone_paths_test.py SOURCE_DIR BUILD_DIR"""

import os
import re
import sys
import unittest

SOURCE_DIR = BUILD_DIR = ""


def compiles(build_ninja):
    """(output, {variable: value}) of every compile statement of BUILD_NINJA."""
    out, current = [], None
    with open(build_ninja, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"build (\S+\.o): C(?:XX)?_COMPILER__", line)
            if m:
                current = (m.group(1), {})
                out.append(current)
                continue
            if current and line.startswith("  "):
                name, _, value = line.strip().partition(" = ")
                current[1][name] = value
            else:
                current = None
    return out


class ClonePaths(unittest.TestCase):
    def setUp(self):
        self.units = compiles(os.path.join(BUILD_DIR, "build.ninja"))
        up = os.path.relpath(SOURCE_DIR, BUILD_DIR)
        self.prefix_maps = [f"-ffile-prefix-map={SOURCE_DIR}/={up}/", f"-ffile-prefix-map={BUILD_DIR}/="]

    def test_the_tree_has_compiles(self):
        self.assertGreater(len(self.units), 50)

    def test_no_definition_or_flag_names_the_clone(self):
        named = []
        for output, v in self.units:
            text = v.get("DEFINES", "") + " " + v.get("FLAGS", "")
            for m in self.prefix_maps:
                text = text.replace(m, "")
            # The precompiled header's path is keyed relative, as -I's are.
            text = re.sub(r"-include(?:-pch)? \S+", "", text)
            if SOURCE_DIR in text:
                named.append(output)
        self.assertEqual(named, [], "these units' definitions or flags name the clone's folder "
                         "(pass such paths through torvex_built_paths instead)")

    def test_every_unit_maps_the_clone_and_build_folders(self):
        # Both maps, the build folder's last (the last that matches wins).
        def mapped(flags):
            at = [flags.find(m) for m in self.prefix_maps]
            return all(a >= 0 for a in at) and at[0] < at[1]
        unmapped = [output for output, v in self.units if not mapped(v.get("FLAGS", ""))]
        self.assertEqual(unmapped, [])


if __name__ == "__main__":
    SOURCE_DIR, BUILD_DIR = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    unittest.main(argv=sys.argv[:1])
