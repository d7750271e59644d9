#!/usr/bin/python3
"""The .deb that `make package` makes: its contents as dpkg-deb lists them (the program, the
desktop entry, the icon, the metainfo), a stripped program under 20 MB, dependencies found by
dpkg-shlibdeps, and the installed entry and metainfo valid.

  test_package.py PACKAGE.deb
"""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

DEB = Path(sys.argv.pop(1)) if len(sys.argv) > 1 else None
APP_ID = "com.qvrozaz.Rozaz"
PROGRAM = "./usr/bin/qv-rozaz"
EXPECTED = {
    PROGRAM,
    f"./usr/share/applications/{APP_ID}.desktop",
    f"./usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    f"./usr/share/metainfo/{APP_ID}.metainfo.xml",
}
SIZE_LIMIT = 20 * 1024 * 1024


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.root = Path(cls.folder.name)
        run("dpkg-deb", "-x", str(DEB), str(cls.root))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_contents(self):
        listed = {}
        for line in run("dpkg-deb", "-c", str(DEB)).splitlines():
            fields = line.split()
            if fields[0].startswith("-"):
                listed[fields[5]] = int(fields[2])
        self.assertEqual(EXPECTED - listed.keys(), set())
        self.assertEqual([name for name in listed if "debug" in name], [], "debug files belong elsewhere")
        self.assertLess(listed[PROGRAM], SIZE_LIMIT)
        self.assertEqual(listed[PROGRAM], (self.root / PROGRAM).stat().st_size)

    def test_program_is_stripped_and_points_at_its_debug_file(self):
        sections = run("readelf", "-S", "-W", str(self.root / PROGRAM))
        self.assertNotIn(".debug_info", sections)
        self.assertIn(".gnu_debuglink", sections)

    def test_dependencies_come_from_the_linked_libraries(self):
        fields = run("dpkg-deb", "-f", str(DEB), "Package", "Depends")
        self.assertIn("Package: qavo-desktop", fields)
        for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libc6", "libssl3", "libcurl4"):
            self.assertIn(library, fields)

    def test_entry_and_metainfo_are_valid(self):
        entry = self.root / f"usr/share/applications/{APP_ID}.desktop"
        subprocess.run(["desktop-file-validate", str(entry)], check=True)
        text = entry.read_text()
        self.assertIn(f"StartupWMClass={APP_ID}\n", text)
        self.assertIn("Exec=qv-rozaz\n", text)  # the program takes no arguments: no %U
        self.assertIn(f"Icon={APP_ID}\n", text)
        subprocess.run(["appstreamcli", "validate", "--no-net",
                        str(self.root / f"usr/share/metainfo/{APP_ID}.metainfo.xml")], check=True)


if __name__ == "__main__":
    if DEB is None or not DEB.is_file():
        sys.exit(f"usage: test_package.py PACKAGE.deb ({DEB} is not a file)")
    unittest.main(verbosity=2)
