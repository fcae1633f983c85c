#!/usr/bin/env python3
"""The install rules and the Debian package: what they put where, and that
the programs they install write the same files as the build's.

Settings (see harness.py): the programs, cow=PATH, build=DIR (the build
folder) and version=X.Y.Z (the project's).
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import unittest

import harness

MAN_NAMES = ("wavtools", "tonegen", "freqmod", "roundtrip")
# Every file the install puts under the prefix; the pages of the programs'
# names are links to wavtools.1.gz.
INSTALLED = {
    "bin/tonegen": "program",
    "bin/freqmod": "program",
    "bin/roundtrip": "program",
    "share/man/man1/wavtools.1.gz": "page",
    "share/man/man1/tonegen.1.gz": "wavtools.1.gz",
    "share/man/man1/freqmod.1.gz": "wavtools.1.gz",
    "share/man/man1/roundtrip.1.gz": "wavtools.1.gz",
}


def installed_tree(root):
    """Each file below root by its path from root: 'program' for an
    executable, 'page' for another file, or where a link points."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                found[relative] = os.readlink(path)
            else:
                executable = os.stat(path).st_mode & stat.S_IXUSR
                found[relative] = "program" if executable else "page"
    return found


class InstalledPrograms(harness.TempFolder):
    """Checks that programs installed below prefix, run by name from PATH in
    a fresh folder, do what the build's do."""

    def assert_programs_match_build(self, prefix):
        built_runs, built_files = harness.run_programs(self.fresh("built"))
        env = dict(os.environ, PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"])
        runs, files = harness.run_programs(self.fresh("installed"),
                                           {p: p for p in harness.PROGRAMS}, env)
        self.assertEqual(runs, built_runs)
        self.assertEqual(sorted(files), ["COW.WAV", "cowfft.WAV", "modifreq.WAV",
                                         "purdo.WAV", "purla.WAV"])
        for name in files:
            self.assertEqual(files[name], built_files[name], name)


class Install(InstalledPrograms, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.prefix = self.path("prefix")
        result = subprocess.run(["cmake", "--install", harness.config["build"],
                                 "--prefix", self.prefix], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_puts_programs_in_bin_and_pages_in_man1(self):
        self.assertEqual(installed_tree(self.prefix), INSTALLED)

    def test_installed_programs_write_the_builds_files_from_any_folder(self):
        self.assert_programs_match_build(self.prefix)

    def test_man_finds_the_page_under_each_name(self):
        if not shutil.which("man"):
            self.skipTest("man is missing (Debian: man-db)")
        for name in MAN_NAMES:
            with self.subTest(name=name):
                shown = subprocess.run(
                    ["man", "--warnings", "-M", os.path.join(self.prefix, "share/man"),
                     "-P", "cat", name],
                    capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual((shown.returncode, shown.stderr), (0, ""))
                self.assertRegex(shown.stdout, r"^WAVTOOLS\(1\)")
                self.assertIn(f"wavtools {harness.config['version']}", shown.stdout)


class Package(InstalledPrograms, unittest.TestCase):
    def setUp(self):
        super().setUp()
        for tool, package in (("dpkg-deb", "dpkg"), ("dpkg-shlibdeps", "dpkg-dev"),
                              ("file", "file")):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is missing (Debian: {package})")
        made = subprocess.run(["cpack", "-G", "DEB", "--config",
                               os.path.join(harness.config["build"], "CPackConfig.cmake"),
                               "-B", self.folder], capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        debs = [n for n in os.listdir(self.folder) if n.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        self.deb = self.path(debs[0])

    def dpkg_deb(self, *args):
        result = subprocess.run(["dpkg-deb", *args, self.deb], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_lists_the_programs_and_the_pages_under_usr(self):
        listed = {}
        for line in self.dpkg_deb("-c").splitlines():
            mode, path = line.split()[0], line.split(None, 5)[5]
            if mode.startswith("d"):
                continue
            target = path.split(" -> ")
            kind = target[1] if mode.startswith("l") else (
                "program" if mode == "-rwxr-xr-x" else "page" if mode == "-rw-r--r--" else mode)
            listed[os.path.relpath(target[0], "./usr")] = kind
        self.assertEqual(listed, INSTALLED)

    def test_fields_name_version_maintainer_and_computed_dependencies(self):
        fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", self.dpkg_deb("-f"), re.M))
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                              text=True, check=True).stdout.strip()
        self.assertEqual(os.path.basename(self.deb),
                         f"wavtools_{harness.config['version']}_{arch}.deb")
        self.assertEqual(fields["Package"], "wavtools")
        self.assertEqual(fields["Version"], harness.config["version"])
        self.assertEqual(fields["Architecture"], arch)
        self.assertEqual(fields["Section"], "sound")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        self.assertRegex(fields["Description"], r"\S")
        # Only dpkg-shlibdeps gives versions: a hand-written list would not.
        depends = fields.get("Depends", "")
        for library in ("libc6", "libstdc++6"):
            self.assertRegex(depends, rf"(^|, ){re.escape(library)} \(>= [^)]+\)")

    def test_unpacked_programs_write_the_builds_files(self):
        root = self.path("root")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        self.assert_programs_match_build(os.path.join(root, "usr"))


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
