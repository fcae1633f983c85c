#!/usr/bin/env python3
"""The install rules and the Debian package: what they put where, and that
the programs they install write the same files as the build's.

Settings (see harness.py): the programs, cow=PATH, build=DIR (the build
folder), version=X.Y.Z (the project's), source=DIR (the source tree),
hardened=ON|OFF (whether the build has the hardening flags) and
static_cxx_runtime=ON|OFF (whether the programs have the C++ runtime linked
in).
"""
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import unittest

import harness

def man_names():
    return ("wavtools",) + harness.programs()


def installed():
    """Every file the install puts under the prefix; the pages of the
    programs' names are links to wavtools.1.gz."""
    files = {
        "share/doc/wavtools/copyright": "file",
        "share/doc/wavtools/changelog.gz": "file",
        "share/lintian/overrides/wavtools": "file",
        "share/man/man1/wavtools.1.gz": "file",
    }
    for program in harness.programs():
        files[f"bin/{program}"] = "program"
        files[f"share/man/man1/{program}.1.gz"] = "wavtools.1.gz"
    return files


def installed_tree(root):
    """Each file below root by its path from root: 'program' for an
    executable, 'file' for another file, or where a link points."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                found[relative] = os.readlink(path)
            else:
                executable = os.stat(path).st_mode & stat.S_IXUSR
                found[relative] = "program" if executable else "file"
    return found


class InstalledPrograms(harness.TempFolder):
    """Checks that programs installed below prefix, run by name from PATH in
    a fresh folder, do what the build's do."""

    def assert_programs_match_build(self, prefix):
        built_runs, built_files = harness.run_programs(self.fresh("built"))
        env = dict(os.environ, PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"])
        runs, files = harness.run_programs(self.fresh("installed"),
                                           {p: p for p in harness.programs()}, env)
        self.assertEqual({p: r.status for p, r in built_runs.items()},
                         {p: 0 for p in harness.programs()})
        self.assertEqual(runs, built_runs)
        self.assertGreater(len(built_files), 1, "the programs wrote nothing")
        self.assertEqual(sorted(files), sorted(built_files))
        for name in files:
            self.assertEqual(files[name], built_files[name], name)


class Install(InstalledPrograms, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.prefix = self.path("prefix")
        result = subprocess.run(["cmake", "--install", harness.config["build"],
                                 "--prefix", self.prefix], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_puts_the_programs_the_pages_and_the_documents_in_place(self):
        self.assertEqual(installed_tree(self.prefix), installed())

    def test_installed_programs_write_the_builds_files_from_any_folder(self):
        self.assert_programs_match_build(self.prefix)

    def test_man_finds_the_page_under_each_name(self):
        if not shutil.which("man"):
            self.skipTest("man is missing (Debian: man-db)")
        for name in man_names():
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

    def test_lists_the_same_files_under_usr(self):
        listed = {}
        for line in self.dpkg_deb("-c").splitlines():
            mode, path = line.split()[0], line.split(None, 5)[5]
            if mode.startswith("d"):
                continue
            target = path.split(" -> ")
            kind = target[1] if mode.startswith("l") else (
                "program" if mode == "-rwxr-xr-x" else "file" if mode == "-rw-r--r--" else mode)
            listed[os.path.relpath(target[0], "./usr")] = kind
        self.assertEqual(listed, installed())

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
        # The C++ runtime is a dependency only where it is not linked in.
        depends = fields.get("Depends", "")
        shared = harness.config["static_cxx_runtime"] != "ON"
        for library, needed in (("libc6", True), ("libstdc++6", shared), ("libgcc-s1", shared)):
            if needed:
                self.assertRegex(depends, rf"(^|, ){re.escape(library)} \(>= [^)]+\)")
            else:
                self.assertNotRegex(depends, rf"(^|, ){re.escape(library)}\b")

    def unpacked(self):
        """The package's files, unpacked; returns the folder of its /usr."""
        root = self.path("root")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        return os.path.join(root, "usr")

    def test_unpacked_programs_write_the_builds_files(self):
        self.assert_programs_match_build(self.unpacked())

    def test_copyright_and_changelog_are_the_trees(self):
        doc = os.path.join(self.unpacked(), "share/doc/wavtools")
        with open(os.path.join(doc, "copyright")) as f:
            paragraphs = [dict(re.findall(r"^([A-Za-z-]+): ?(.*(?:\n .*)*)", p, re.M))
                          for p in f.read().split("\n\n")]
        self.assertEqual(paragraphs[0]["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        files = next(p for p in paragraphs if p.get("Files") == "*")
        self.assertEqual(files["Copyright"], "2026 the wavtools developers")
        self.assertEqual(files["License"], "Expat")
        self.assertIn("MIT", files["Comment"])
        licence = next(p["License"] for p in paragraphs
                       if "Files" not in p and p.get("License", "").startswith("Expat\n"))
        body = "\n".join("" if line == " ." else line[1:] for line in licence.split("\n")[1:])
        with open(os.path.join(harness.config["source"], "LICENSE")) as f:
            self.assertEqual(body, f.read().split("\n\n", 2)[2].strip())
        with open(os.path.join(harness.config["source"], "packaging/changelog"), "rb") as f:
            changelog = f.read()
        with open(os.path.join(doc, "changelog.gz"), "rb") as f:
            packed = f.read()
        self.assertEqual(gzip.decompress(packed), changelog)
        # gzip -9n: no name, no time, the best compression (lintian's checks).
        self.assertEqual((packed[3] & 0x08, packed[4:8], packed[8]), (0, bytes(4), 2))
        self.assertRegex(changelog.decode().splitlines()[0],
                         rf"^wavtools \({re.escape(harness.config['version'])}\) ")

    def require_hardened_build(self):
        if harness.config["hardened"] != "ON":
            self.skipTest("this build is sanitized or fuzzed, without the hardening flags")

    def test_lintian_finds_nothing_but_overrides_with_reasons(self):
        self.require_hardened_build()
        if not shutil.which("lintian"):
            self.skipTest("lintian is missing (Debian: lintian)")
        # As root, which the tests may be, lintian warns that it runs so;
        # --allow-root says that this is meant: it only reads the package.
        root = ["--allow-root"] if os.geteuid() == 0 else []
        shown = subprocess.run(["lintian", "--pedantic", "-I", "--show-overrides", *root, self.deb],
                               capture_output=True, text=True)
        self.assertEqual(shown.returncode, 0, shown.stdout + shown.stderr)
        lines = shown.stdout.splitlines()
        # Each override is shown as O:, after its reason's N: lines.
        for number, line in enumerate(lines):
            self.assertRegex(line, r"^[NO]: ", shown.stdout)
            if line.startswith("O: "):
                self.assertTrue(number > 0 and lines[number - 1].startswith("N: "), line)

    def test_hardening_check_passes_on_each_program(self):
        self.require_hardened_build()
        if not shutil.which("hardening-check"):
            self.skipTest("hardening-check is missing (Debian: devscripts)")
        # The linker marks a program ready for control-flow enforcement only
        # when every object is; Debian 12's C start files are not, and to mark
        # it anyway would be false. Then the compiler's part is checked alone:
        # the program's code begins with the instruction that the indirect
        # branches land on.
        start_files_marked = all(
            "x86 feature: IBT, SHSTK" in subprocess.run(
                ["readelf", "-n", start_file], capture_output=True, text=True).stdout
            for start_file in c_start_files())
        bin_folder = os.path.join(self.unpacked(), "bin")
        programs = [os.path.join(bin_folder, p) for p in harness.programs()]
        checked = subprocess.run(["hardening-check"]
                                 + ([] if start_files_marked else ["--nocfprotection"])
                                 + programs, capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        verdicts = re.findall(r"^ ([^:/]+): (.*)$", checked.stdout, re.M)
        self.assertEqual(len(verdicts), 7 * len(programs), checked.stdout)
        for check, verdict in verdicts:
            with self.subTest(check=check):
                if check == "Stack clash protection":
                    # No frame of these programs is large enough to need probes.
                    self.assertRegex(verdict, r"^(yes|unknown, no -fstack-clash-protection)")
                elif check != "Control flow integrity" or start_files_marked:
                    self.assertRegex(verdict, r"^yes")
        for program in harness.programs():
            with self.subTest(program=program):
                code = subprocess.run(["objdump", "-d", "--disassemble=main",
                                       harness.config[program]],
                                      capture_output=True, text=True, check=True).stdout
                first = re.search(r"<main>:\n\s+[0-9a-f]+:\s+(?:[0-9a-f]{2} )+\s*(\S+)", code)
                self.assertEqual(first and first.group(1), "endbr64", code)


def c_start_files():
    """The C library's start files that g++ links into every program."""
    return [subprocess.run(["g++", "-print-file-name=" + name], capture_output=True,
                           text=True, check=True).stdout.strip()
            for name in ("Scrt1.o", "crti.o", "crtn.o")]


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
