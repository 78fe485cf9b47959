#!/usr/bin/python3
"""The build scripts' choice of compile cache and their hit-rate line
(scripts/compile_cache.sh), run in bash as scripts/setup runs them."""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "compile_cache.sh")


def choose_both(folder, env_dir=None, user=(), disable=None):
    """Runs compile_cache_choose FOLDER (as USER's command prefix, if any,
    with CCACHE_DISABLE=DISABLE unless None); returns (chosen folder, kernel
    compile folder, stderr)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("CCACHE_")}
    if env_dir is not None:
        env["CCACHE_DIR"] = env_dir
    if disable is not None:
        env["CCACHE_DISABLE"] = disable
    out = subprocess.run([*user, "bash", "-c", 'set -euo pipefail; source "$0"; compile_cache_choose "$1"; '
                          'printf "%s\\n%s" "$torvex_cache_dir" "$torvex_kernel_cache_dir"', SCRIPT, folder],
                         env=env, capture_output=True, text=True, check=True)
    chosen, kernels = out.stdout.split("\n")
    return chosen, kernels, out.stderr


def choose(folder, env_dir=None, user=(), disable=None):
    """The chosen folder and stderr of choose_both."""
    chosen, _, err = choose_both(folder, env_dir, user, disable)
    return chosen, err


def hit_line(log_text):
    with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
        f.write(log_text)
    try:
        out = subprocess.run(["bash", "-c", 'source "$0"; compile_cache_hit_line "$1"', SCRIPT, f.name],
                             capture_output=True, text=True, check=True)
        return out.stdout
    finally:
        os.unlink(f.name)


@unittest.skipUnless(shutil.which("ccache"), "ccache is not installed")
class Choice(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        os.chmod(self.tmp, 0o755)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_the_callers_cache_wins(self):
        mine = os.path.join(self.tmp, "mine")
        self.assertEqual(choose(os.path.join(self.tmp, "machine"), env_dir=mine), (mine, ""))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "machine")))

    def test_the_machine_wide_folder_is_made_and_sized(self):
        folder = os.path.join(self.tmp, "var", "cache", "ccache")
        self.assertEqual(choose(folder), (folder, ""))
        with open(os.path.join(folder, "ccache.conf")) as f:
            self.assertIn("max_size = 10G", f.read())
        # The write probe leaves nothing behind.
        self.assertEqual(sorted(os.listdir(folder)), ["ccache.conf"])

    def test_the_machine_wide_folder_has_the_kernel_compiles_beside_it(self):
        folder = os.path.join(self.tmp, "var", "cache", "ccache")
        kernels = os.path.join(self.tmp, "var", "cache", "test-kernels")
        os.makedirs(kernels)
        stale, fresh = os.path.join(kernels, "old.cubin"), os.path.join(kernels, "new.amdgcn")
        for name in (stale, fresh):
            open(name, "w").close()
        week_and_a_day = 8 * 24 * 3600
        os.utime(stale, (os.path.getatime(stale) - week_and_a_day, os.path.getmtime(stale) - week_and_a_day))
        self.assertEqual(choose_both(folder), (folder, kernels, ""))
        self.assertEqual(os.listdir(kernels), ["new.amdgcn"])
        # The caller's cache keeps the kernel compiles in the clone.
        self.assertEqual(choose_both(folder, env_dir=os.path.join(self.tmp, "mine"))[1], "")

    def test_ccache_disable_builds_without_any_cache(self):
        machine = os.path.join(self.tmp, "machine")
        message = "no compile cache: CCACHE_DISABLE is set; building without one\n"
        # ccache takes any value as set, so does the choice.
        for value in ("1", "true", ""):
            with self.subTest(value=value):
                self.assertEqual(choose_both(machine, disable=value), ("", "", message))
                self.assertEqual(choose_both(machine, env_dir=os.path.join(self.tmp, "mine"), disable=value),
                                 ("", "", message))
        self.assertFalse(os.path.exists(machine))

    def test_a_folder_that_cannot_be_made_builds_without_a_cache(self):
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        folder = os.path.join(blocker, "ccache")
        chosen, err = choose(folder)
        self.assertEqual(chosen, "")
        self.assertEqual(err, f"no compile cache: {folder} cannot be created or written; building without one\n")

    def test_a_folder_that_cannot_be_written_builds_without_a_cache(self):
        # Root writes into any folder: it tries as an unprivileged user.
        user = ()
        if os.geteuid() == 0:
            if not shutil.which("setpriv"):
                self.skipTest("no setpriv to drop root")
            user = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        os.chmod(self.tmp, 0o755)
        folder = os.path.join(self.tmp, "ro")
        os.mkdir(folder)
        os.chmod(folder, 0o555)
        chosen, err = choose(folder, user=user)
        self.assertEqual(chosen, "")
        self.assertEqual(len(err.splitlines()), 1)
        self.assertIn("cannot be created or written", err)


class HitLine(unittest.TestCase):
    def test_hits_over_cacheable_compilations(self):
        log = "\n".join(["# a.cpp", "cache_miss", "direct_cache_miss", "preprocessed_cache_miss",
                         "# b.cpp", "direct_cache_hit", "local_storage_hit",
                         "# c.cpp", "preprocessed_cache_hit", "direct_cache_miss",
                         "# d.cpp", "called_for_preprocessing", ""])
        self.assertEqual(hit_line(log), "compile cache hit rate: 66.7% (2 of 3 compilations)\n")

    def test_nothing_logged_prints_nothing(self):
        self.assertEqual(hit_line(""), "")
        self.assertEqual(hit_line("# d.cpp\ncalled_for_linking\n"), "")


if __name__ == "__main__":
    unittest.main()
