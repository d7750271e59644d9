#!/usr/bin/python3
"""scripts/install-deps.sh: `make run` asks for the building and running set only, `make test`
adds the test set, and the check is one dpkg-query call. dpkg-query, apt-get and sudo are
stand-ins on PATH that record how they were called, so nothing is installed for real.

  test_install_deps.py
"""
import os
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "install-deps.sh"

# What only the tests use: none of it may come with `make run`.
TEST_ONLY = {"chromium", "xvfb", "xauth", "openbox", "xdotool", "imagemagick", "libgtest-dev",
             "libgmock-dev", "libbenchmark-dev", "python3-websockets", "nodejs", "npm",
             "desktop-file-utils", "appstream"}
# What running the window needs: building it, and the page's two fonts.
RUN_NEEDS = {"g++", "cmake", "libwebkit2gtk-4.1-dev", "libgtk-3-dev", "bubblewrap",
             "fonts-dejavu-core", "fonts-wqy-microhei"}

DPKG_QUERY = """#!/bin/sh
echo call >> "$STUB_LOG/dpkg-query"
shift 2  # -W -f=FORMAT
for name in "$@"; do
    if grep -qx "$name" "$STUB_LOG/installed"; then echo "$name installed"; else echo "dpkg-query: no packages found matching $name" >&2; fi
done
exit 0
"""
APT_GET = """#!/bin/sh
echo "$*" >> "$STUB_LOG/apt-get"
"""
SUDO = """#!/bin/sh
exec "$@"
"""


def listed(mode):
    out = subprocess.run(["bash", str(SCRIPT), "--list", mode], capture_output=True, text=True,
                         check=True).stdout
    return out.split()


class PackageLists(unittest.TestCase):
    def test_run_set_has_what_runs_and_nothing_only_tests_use(self):
        run, test = listed("run"), listed("test")
        self.assertEqual(RUN_NEEDS - set(run), set())
        self.assertEqual(TEST_ONLY & set(run), set())
        self.assertEqual(set(run) - set(test), set(), "make test installs the run set too")
        self.assertEqual(TEST_ONLY - {"nodejs", "npm"} - set(test), set())
        for mode in ("run", "package", "demo", "test"):
            names = listed(mode)
            self.assertEqual(len(names), len(set(names)), f"a package listed twice for {mode}")

    def test_make_run_asks_for_the_run_set_only(self):
        plan = subprocess.run(["make", "-n", "-C", str(ROOT), "run"], capture_output=True,
                              text=True, check=True).stdout
        self.assertIn("install-deps.sh run", plan)
        self.assertNotIn("install-deps.sh test", plan)
        self.assertNotIn("install-deps.sh package", plan)

    def test_one_query_and_only_the_missing_ones_installed(self):
        run, test = listed("run"), listed("test")
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            bin_folder = folder / "bin"
            bin_folder.mkdir()
            for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("sudo", SUDO)):
                path = bin_folder / name
                path.write_text(text)
                path.chmod(path.stat().st_mode | stat.S_IXUSR)
            (folder / "installed").write_text("\n".join(run) + "\n")
            environment = dict(os.environ, STUB_LOG=str(folder),
                               PATH=f"{bin_folder}:{os.environ['PATH']}")

            def install(mode):
                for log in ("dpkg-query", "apt-get"):
                    (folder / log).unlink(missing_ok=True)
                subprocess.run(["bash", str(SCRIPT), mode], env=environment, check=True,
                               capture_output=True)
                queries = (folder / "dpkg-query").read_text().splitlines()
                apt = folder / "apt-get"
                return len(queries), apt.read_text().splitlines() if apt.exists() else []

            # A machine with the run set only: `make run` installs nothing and asks once.
            self.assertEqual(install("run"), (1, []))
            # `make test` on it installs exactly what is missing of the test set.
            queries, apt = install("test")
            self.assertEqual(queries, 1)
            self.assertEqual(apt[0], "update -qq")
            self.assertEqual(apt[1].split()[:4], ["install", "-y", "-qq", "--no-install-recommends"])
            self.assertEqual(apt[1].split()[4:], [p for p in test if p not in set(run)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
