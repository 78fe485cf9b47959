#!/usr/bin/python3
"""The dependency checker on small made-up trees: each wrong arrow is found."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
sys.dont_write_bytecode = True

import check_architecture  # noqa: E402

DOC_HEAD = "# Architecture\n\n## Modules and dependencies\n\n| module | what it holds | depends on |\n| --- | --- | --- |\n"


def tree(rows, links, files=None):
    """A source tree: rows {name: cell}, links {name: [modules]}, files {path: text}."""
    root = tempfile.mkdtemp()
    os.makedirs(os.path.join(root, "docs"))
    with open(os.path.join(root, "docs", "ARCHITECTURE.md"), "w") as f:
        f.write(DOC_HEAD)
        for head, cell in rows:
            f.write(f"| {head} | things | {cell} |\n")
        f.write("\n## Errors\n\n| not | a | row |\n")
    for name, deps in links.items():
        os.makedirs(os.path.join(root, "src", name), exist_ok=True)
        with open(os.path.join(root, "src", name, "CMakeLists.txt"), "w") as f:
            f.write(f"torvex_module({name.rsplit('/', 1)[-1]}\n  SOURCES a.cpp\n  DEPS fmt::fmt " +
                    " ".join(f"torvex_{d.rsplit('/', 1)[-1]}" for d in deps) + ")\n")
    for path, text in (files or {}).items():
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
    return root


GOOD_ROWS = [("`base`", "fmt"), ("`gguf`", "`base`"), ("`model`", "`base`, `gguf`, `cpu/view.hpp`"),
             ("`model` (runner)", "`gguf`"), ("`cpu`", "`base`")]
GOOD_LINKS = {"base": [], "gguf": ["base"], "model": ["base", "gguf"], "cpu": ["base"]}


class Checker(unittest.TestCase):
    def findings(self, rows=GOOD_ROWS, links=GOOD_LINKS, files=None):
        return check_architecture.check(tree(rows, links, files))

    def test_agreeing_tree_passes(self):
        self.assertEqual(self.findings(files={"src/model/a.cpp": '#include "gguf/x.hpp"\n#include "base/y.hpp"\n'
                                                                  '#include "cpu/view.hpp"\n#include <vector>\n'}), [])

    def test_each_wrong_arrow_is_found(self):
        cases = [
            ("link not in the row", GOOD_ROWS, {**GOOD_LINKS, "cpu": ["base", "gguf"]}, None,
             "torvex_cpu links torvex_gguf"),
            ("row lists what is not linked", GOOD_ROWS, {**GOOD_LINKS, "model": ["base"]}, None,
             "`model` depends on `gguf`, but torvex_model does not link"),
            ("folder without a row", GOOD_ROWS, {**GOOD_LINKS, "serve": ["model"]}, None,
             "src/serve has no row"),
            ("row without a folder", GOOD_ROWS + [("`vulkan`", "`base`")], GOOD_LINKS, None,
             "row for `vulkan` but there is no src/vulkan"),
            ("part row beyond its module", GOOD_ROWS + [("`gguf` (preload)", "`model`")], GOOD_LINKS, None,
             "lists `model`, which the row of `gguf` does not"),
            ("cycle", [("`base`", "`gguf`"), ("`gguf`", "`base`"), ("`model`", "`base`, `gguf`"), ("`cpu`", "`base`")],
             {"base": ["gguf"], "gguf": ["base"], "model": ["base", "gguf"], "cpu": ["base"]}, None, "cycle"),
            ("include of an unlinked module", GOOD_ROWS, GOOD_LINKS, {"src/gguf/a.cpp": '#include "model/m.hpp"\n'},
             'src/gguf/a.cpp includes "model/m.hpp"'),
            ("header other than the one named", GOOD_ROWS, GOOD_LINKS, {"src/model/a.cpp": '#include "cpu/k.hpp"\n'},
             'includes "cpu/k.hpp"'),
        ]
        for what, rows, links, files, want in cases:
            with self.subTest(what):
                got = self.findings(rows, links, files)
                self.assertTrue(any(want in g for g in got), f"{what}: {got}")

    def test_nested_module_folders(self):
        # src/fam is a module holding the module folder src/fam/one (library torvex_one).
        rows = GOOD_ROWS + [("`fam`", "`fam/one`, `base`"), ("`fam/one`", "`model`, `base`")]
        links = {**GOOD_LINKS, "fam": ["fam/one", "base"], "fam/one": ["model", "base"]}
        self.assertEqual(self.findings(rows, links, {"src/fam/a.cpp": '#include "fam/one/x.hpp"\n',
                                                     "src/fam/one/a.cpp": '#include "model/m.hpp"\n'}), [])
        cases = [
            ("nested folder without a row", GOOD_ROWS + [("`fam`", "`fam/one`, `base`")], links, None,
             "src/fam/one has no row"),
            ("include of an unlinked nested module", rows, links, {"src/gguf/a.cpp": '#include "fam/one/x.hpp"\n'},
             'src/gguf/a.cpp includes "fam/one/x.hpp", but `gguf` does not depend on `fam/one`'),
            # The parent's own sources are checked without the nested folder's.
            ("nested folder's include is its own", rows, {**links, "fam": ["base"]},
             {"src/fam/one/a.cpp": '#include "model/m.hpp"\n'}, "`fam` depends on `fam/one`, but torvex_fam"),
        ]
        for what, rows_, links_, files, want in cases:
            with self.subTest(what):
                got = self.findings(rows_, links_, files)
                self.assertTrue(any(want in g for g in got), f"{what}: {got}")
                if what == "nested folder's include is its own":
                    self.assertFalse(any("src/fam/one/a.cpp" in g for g in got), got)

    def test_family_engines_sit_below_the_server_and_the_bench(self):
        # A family engine reaches neither `serve` nor `calib`: not linked, not
        # through another module, not as a header used without linking.
        rows = GOOD_ROWS + [("`serve`", "`model`"), ("`calib`", "`base`"), ("`families`", "`families/one`"),
                            ("`families/one`", "`model`, `base`")]
        links = {**GOOD_LINKS, "serve": ["model"], "calib": ["base"], "families": ["families/one"],
                 "families/one": ["model", "base"]}
        self.assertEqual(self.findings(rows, links), [])
        rows_via = rows + [("`glue`", "`serve`")]
        cases = [
            ("linked", [r if r[0] != "`families/one`" else ("`families/one`", "`serve`, `base`") for r in rows],
             {**links, "families/one": ["serve", "base"]}, "`families/one` reaches `serve` through its links"),
            ("through another module", [r if r[0] != "`families/one`" else ("`families/one`", "`glue`") for r in rows_via],
             {**links, "glue": ["serve"], "families/one": ["glue"]}, "`families/one` reaches `serve` through its links"),
            ("a header without linking",
             [r if r[0] != "`families/one`" else ("`families/one`", "`base`, `calib/bench.hpp`") for r in rows],
             {**links, "families/one": ["base"]}, "the row of `families/one` uses a header of `calib`"),
        ]
        for what, rows_, links_, want in cases:
            with self.subTest(what):
                got = self.findings(rows_, links_)
                self.assertTrue(any(want in g for g in got), f"{what}: {got}")


if __name__ == "__main__":
    unittest.main()
