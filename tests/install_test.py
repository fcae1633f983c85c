#!/usr/bin/env python3
"""The install rules and the Debian package: what they put where, and that
the programs they install write the same files as the build's.

The package is built from debian/ by dpkg-buildpackage, without its own run
of the tests, in a copy of the source outside the checkout, as its source
and binary packages; a second build, varied in every way that must not
matter, gives the same bytes. The builds are kept in the build folder for
the other cases, and made again when the source changes.

Settings (see harness.py): the programs, cow=PATH, build=DIR (the build
folder), version=X.Y.Z (the project's), source=DIR (the source tree) and
hardened=ON|OFF (whether the build has the hardening flags).
"""
import fcntl
import gzip
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import harness

def man_names():
    return ("wavtools",) + harness.programs()


def installed():
    """Every file the install puts under the prefix; the pages of the
    programs' names are links to wavtools.1.gz."""
    files = {"share/man/man1/wavtools.1.gz": "file"}
    for program in harness.programs():
        files[f"bin/{program}"] = "program"
        files[f"share/man/man1/{program}.1.gz"] = "wavtools.1.gz"
    return files


def packaged():
    """Every file of the package under /usr: the install's, and what
    debhelper adds from debian/."""
    return dict(installed(), **{
        "share/doc/wavtools/copyright": "file",
        "share/doc/wavtools/changelog.gz": "file",
        "share/lintian/overrides/wavtools": "file",
    })


def need(tool, package):
    if not shutil.which(tool):
        raise unittest.SkipTest(f"{tool} is missing (Debian: {package})")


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

    def assert_hardened(self, programs, symbols=lambda program: program):
        """hardening-check passes on each program; symbols(program) is the
        file that holds its symbol table."""
        need("hardening-check", "devscripts")
        # The linker marks a program ready for control-flow enforcement only
        # when every object is; Debian 12's C start files are not, and to mark
        # it anyway would be false. Then the compiler's part is checked alone:
        # the program's code begins with the instruction that the indirect
        # branches land on.
        start_files_marked = all(
            "x86 feature: IBT, SHSTK" in subprocess.run(
                ["readelf", "-n", start_file], capture_output=True, text=True).stdout
            for start_file in c_start_files())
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
        for program in programs:
            with self.subTest(program=os.path.basename(program)):
                table = subprocess.run(["nm", symbols(program)], capture_output=True,
                                       text=True, check=True).stdout
                main = int(re.search(r"^([0-9a-f]+) T main$", table, re.M).group(1), 16)
                code = subprocess.run(["objdump", "-d", f"--start-address={main}",
                                       f"--stop-address={main + 4}", program],
                                      capture_output=True, text=True, check=True).stdout
                first = re.search(rf"^\s+{main:x}:\s+(?:[0-9a-f]{{2}} )+\s*(\S+)", code, re.M)
                self.assertEqual(first and first.group(1), "endbr64", code)


class Install(InstalledPrograms, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.prefix = self.path("prefix")
        result = subprocess.run(["cmake", "--install", harness.config["build"],
                                 "--prefix", self.prefix], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_puts_the_programs_and_the_pages_in_place(self):
        self.assertEqual(installed_tree(self.prefix), installed())

    def test_installed_programs_write_the_builds_files_from_any_folder(self):
        self.assert_programs_match_build(self.prefix)

    def test_the_package_test_of_the_programs_passes_on_them(self):
        # debian/tests/programs, which autopkgtest runs on the installed
        # package, holds these programs to their rows of the table too.
        result = subprocess.run([os.path.join(harness.config["source"], "debian/tests/programs")],
                                cwd=harness.config["source"], capture_output=True, text=True,
                                env=dict(os.environ, WAVTOOLS_BINDIR=os.path.join(self.prefix, "bin"),
                                         AUTOPKGTEST_TMP=self.fresh("autopkgtest")))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.count("as its row says"), len(harness.programs()), result.stdout)

    def test_hardening_check_passes_on_each_installed_program(self):
        if harness.config["hardened"] != "ON":
            self.skipTest("this build is sanitized or fuzzed, without the hardening flags")
        self.assert_hardened([os.path.join(self.prefix, "bin", p) for p in harness.programs()])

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


def source_files(source):
    """The files of the source tree that the source package holds, by path
    from its top: git's (tracked, or new and not ignored) where the tree is
    a checkout, else every file but the builds' and the version control's."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "-co", "--exclude-standard"],
                            capture_output=True) if shutil.which("git") else None
    if listed and listed.returncode == 0:
        names = [n for n in listed.stdout.decode().split("\0") if n]
        return sorted(n for n in names if os.path.lexists(os.path.join(source, n)))
    found = []
    for folder, folders, names in os.walk(source):
        top = folder == source
        folders[:] = [f for f in folders if f not in (".git", "__pycache__")
                      and not (top and (f.startswith("build") or f == "out"))]
        found += [os.path.relpath(os.path.join(folder, n), source) for n in names
                  if n != "fftw_wisdom.txt"]
    return sorted(found)


def package_environment(variant):
    """What a build's programs see: nothing of the caller's build settings
    (CXXFLAGS, MAKEFLAGS, DEB_*), and the variant's locale, time zone,
    home and parallel jobs."""
    env = {"PATH": os.environ["PATH"], "HOME": variant["home"], "LC_ALL": variant["locale"],
           "LANG": variant["locale"], "TZ": variant["tz"],
           "DEB_BUILD_OPTIONS": f"nocheck parallel={variant['jobs']}",
           "DEB_BUILD_PROFILES": "nocheck"}
    if "TMPDIR" in os.environ:
        env["TMPDIR"] = os.environ["TMPDIR"]
    if variant["faketime"]:
        env.update(FAKETIME=variant["faketime"], LD_PRELOAD=faketime_library(),
                   FAKETIME_DONT_RESET="1")
    return env


def faketime_library():
    for folder in ("/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/faketime"):
        path = os.path.join(folder, "libfaketime.so.1")
        if os.path.exists(path):
            return path
    raise unittest.SkipTest("libfaketime is missing (Debian: faketime)")


def jobs():
    return len(os.sched_getaffinity(0))


# The first build, checked by every case, and the second, which differs from
# it in its folder (and its depth), time, umask, locale, time zone, home and
# number of parallel jobs, as Debian's rebuilds vary them.
VARIANTS = {
    "first": dict(folder="a/wavtools", umask=0o022, locale="C.UTF-8", tz="UTC0",
                  home="/nonexistent/first", jobs=jobs(), faketime=None),
    "second": dict(folder="second-build/in/a/deeper/folder/wavtools-1.0", umask=0o002,
                   locale="C", tz="XST-14", home="/nonexistent/second-home",
                   jobs=max(1, jobs() // 2), faketime="+398d"),
}


def package_build(name):
    """The files that dpkg-buildpackage wrote for VARIANTS[name] (.dsc,
    .tar.xz, .deb, .changes, .buildinfo), by name, and their folder: kept
    in the build folder while the source stays the same."""
    if os.environ.get("WAVTOOLS_PACKAGE_BUILD"):
        raise unittest.SkipTest("run by the package's own build, which does not build "
                                "the package again")
    if harness.config["hardened"] != "ON":
        raise unittest.SkipTest("the package is checked by the plain build's tests; "
                                "this build is sanitized or fuzzed")
    need("dpkg-buildpackage", "dpkg-dev")
    need("dh", "debhelper")
    variant = VARIANTS[name]
    env = package_environment(variant)
    source = harness.config["source"]
    files = source_files(source)
    digest = hashlib.sha256()
    for relative in files:
        path = os.path.join(source, relative)
        digest.update(relative.encode() + b"\0")
        if os.path.islink(path):
            digest.update(b"link " + os.readlink(path).encode() + b"\0")
        else:
            digest.update(b"x" if os.access(path, os.X_OK) else b"-")
            with open(path, "rb") as f:
                digest.update(hashlib.sha256(f.read()).digest())
    kept = os.path.join(harness.config["build"], "debian-package")
    os.makedirs(kept, exist_ok=True)
    with open(os.path.join(kept, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for old in os.listdir(kept):
            if old not in ("lock", digest.hexdigest()):
                shutil.rmtree(os.path.join(kept, old))
        out = os.path.join(kept, digest.hexdigest(), name)
        if not os.path.exists(os.path.join(out, "done")):
            shutil.rmtree(out, ignore_errors=True)
            build_package(source, files, variant, env, out)
        return out, files


def build_package(source, files, variant, env, out):
    """A copy of files of source, built by dpkg-buildpackage in a folder of
    its own; what it writes beside the copy goes to out."""
    with tempfile.TemporaryDirectory(prefix="wavtools-package-") as scratch:
        tree = os.path.join(scratch, variant["folder"])
        for relative in files:
            target = os.path.join(tree, relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(source, relative), target, follow_symlinks=False)
        log = os.path.join(scratch, "log")
        with open(log, "w") as f:
            built = subprocess.run(["dpkg-buildpackage", "-us", "-uc"], cwd=tree, env=env,
                                   stdout=f, stderr=subprocess.STDOUT,
                                   preexec_fn=lambda: os.umask(variant["umask"]))
        if built.returncode != 0:
            with open(log) as f:
                raise AssertionError("dpkg-buildpackage failed:\n" + f.read()[-6000:])
        os.makedirs(out)
        parent = os.path.dirname(tree)
        for name in os.listdir(parent):
            if os.path.isfile(os.path.join(parent, name)):
                shutil.copy2(os.path.join(parent, name), out)
        shutil.copy2(log, os.path.join(out, "log"))
        open(os.path.join(out, "done"), "w").close()


def architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                          text=True, check=True).stdout.strip()


# The package of each library soname that the programs may need.
LIBRARY_PACKAGES = {
    "libc.so.6": "libc6",
    "libm.so.6": "libc6",
    "ld-linux-x86-64.so.2": "libc6",
    "libstdc++.so.6": "libstdc++6",
    "libgcc_s.so.1": "libgcc-s1",
}


class Package(InstalledPrograms, unittest.TestCase):
    """The package built from debian/."""

    def setUp(self):
        super().setUp()
        self.out, self.source_files = package_build("first")
        version, arch = harness.config["version"], architecture()
        self.deb = os.path.join(self.out, f"wavtools_{version}_{arch}.deb")
        self.dsc = os.path.join(self.out, f"wavtools_{version}.dsc")
        self.changes = os.path.join(self.out, f"wavtools_{version}_{arch}.changes")

    def dpkg_deb(self, *args):
        result = subprocess.run(["dpkg-deb", *args, self.deb], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_writes_the_source_and_binary_packages(self):
        version, arch = harness.config["version"], architecture()
        self.assertEqual(sorted(n for n in os.listdir(self.out) if n not in ("done", "log")),
                         sorted([f"wavtools_{version}.dsc", f"wavtools_{version}.tar.xz",
                                 f"wavtools_{version}_{arch}.deb",
                                 f"wavtools-dbgsym_{version}_{arch}.deb",
                                 f"wavtools_{version}_{arch}.buildinfo",
                                 f"wavtools_{version}_{arch}.changes"]))
        # The source package holds the tree's files and nothing of its builds,
        # but the version control's own.
        listed = subprocess.run(["tar", "-tf", os.path.join(self.out, f"wavtools_{version}.tar.xz")],
                                capture_output=True, text=True, check=True).stdout.splitlines()
        held = sorted(n.split("/", 1)[1] for n in listed if not n.endswith("/"))
        expected = [n for n in self.source_files
                    if os.path.basename(n) not in (".gitignore", ".gitattributes")]
        self.assertEqual(held, expected)
        with open(self.dsc) as f:
            dsc = dict(re.findall(r"^([A-Za-z-]+): (.*)$", f.read(), re.M))
        self.assertEqual((dsc["Format"], dsc["Version"], dsc["Testsuite"]),
                         ("3.0 (native)", version, "autopkgtest"))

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
        self.assertEqual(listed, packaged())

    def test_fields_name_version_maintainer_and_computed_dependencies(self):
        fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", self.dpkg_deb("-f"), re.M))
        self.assertEqual(fields["Package"], "wavtools")
        self.assertEqual(fields["Version"], harness.config["version"])
        self.assertEqual(fields["Architecture"], architecture())
        self.assertEqual(fields["Section"], "sound")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        self.assertRegex(fields["Description"], r"\S")
        # What the programs are linked with, whatever the build's link flags:
        # each library's package, with the version that only dpkg-shlibdeps
        # gives, and no other.
        needed = set()
        for program in harness.programs():
            dynamic = subprocess.run(["readelf", "-d", harness.config[program]],
                                     capture_output=True, text=True, check=True).stdout
            needed.update(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic))
        unknown = needed - LIBRARY_PACKAGES.keys()
        self.assertFalse(unknown, "no package known for these libraries")
        depends = dict(re.fullmatch(r"(\S+)(?: \((.*)\))?", d).groups()
                       for d in fields.get("Depends", "").split(", ") if d)
        self.assertEqual(sorted(depends), sorted({LIBRARY_PACKAGES[n] for n in needed}))
        for package, version in depends.items():
            self.assertRegex(version or "", r"^>= \S+$", package)
        # A C++ runtime linked in is named by the source package of the
        # library the compiler links, so that the archive's tools know to
        # rebuild the package after a fix there.
        if "libstdc++.so.6" in needed:
            self.assertNotIn("Static-Built-Using", fields)
        else:
            library = subprocess.run(["c++", "-print-file-name=libstdc++.a"], capture_output=True, text=True,
                                     check=True).stdout.strip()
            owner = subprocess.run(["dpkg", "-S", os.path.realpath(library)], capture_output=True, text=True,
                                   check=True).stdout.split(":")[0]
            source = subprocess.run(["dpkg-query", "-W", "-f", "${source:Package} (= ${source:Version})", owner],
                                    capture_output=True, text=True, check=True).stdout
            self.assertEqual(fields.get("Static-Built-Using"), source)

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
        with open(os.path.join(harness.config["source"], "debian/changelog"), "rb") as f:
            changelog = f.read()
        with open(os.path.join(doc, "changelog.gz"), "rb") as f:
            packed = f.read()
        self.assertEqual(gzip.decompress(packed), changelog)
        # gzip -9n: no name, no time, the best compression (lintian's checks).
        self.assertEqual((packed[3] & 0x08, packed[4:8], packed[8]), (0, bytes(4), 2))
        self.assertRegex(changelog.decode().splitlines()[0],
                         rf"^wavtools \({re.escape(harness.config['version'])}\) ")

    def test_lintian_is_silent_on_the_source_the_changes_and_the_binary(self):
        need("lintian", "lintian")
        # As root, which the tests may be, lintian warns that it runs so;
        # --allow-root says that this is meant: it only reads the package.
        root = ["--allow-root"] if os.geteuid() == 0 else []
        for checked in (self.dsc, self.changes, self.deb):
            with self.subTest(checked=os.path.basename(checked)):
                shown = subprocess.run(["lintian", "--pedantic", "-I", "--show-overrides",
                                        *root, checked], capture_output=True, text=True)
                self.assertEqual(shown.returncode, 0, shown.stdout + shown.stderr)
                lines = shown.stdout.splitlines()
                # Each override is shown as O:, after its reason's N: lines.
                for number, line in enumerate(lines):
                    self.assertRegex(line, r"^[NO]: ", shown.stdout)
                    if line.startswith("O: "):
                        self.assertTrue(number > 0 and lines[number - 1].startswith("N: "), line)

    def test_each_protection_is_given_once_to_every_compile_and_link(self):
        # dpkg-buildflags' through the environment, the build's own where
        # those lack one: each kind once, whichever gave it.
        compile_kinds = {
            "optimisation": r"-O\S*", "stack protector": r"-f(no-)?stack-protector\S*",
            "stack clash": r"-f(no-)?stack-clash-protection",
            "control flow": r"-f(no-)?cf-protection\S*", "format": r"-W(no-)?format(=\d)?",
            "format security": r"-W(no-)?(error=)?format-security",
            "fortify": r"-[DU] ?_FORTIFY_SOURCE\S*",
        }
        link_kinds = {"relro": r"-Wl,-z,(no)?relro", "now": r"-Wl,-z,(now|lazy)",
                      "position-independent": r"-(no-)?pie"}
        with open(os.path.join(self.out, "log")) as f:
            commands = [line.split() for line in f if re.match(r"^(cd \S+ && )?/usr/bin/c\+\+ ", line)]
        compiles = [c for c in commands if "-c" in c]
        links = [c for c in commands if "-c" not in c]
        self.assertGreater(len(compiles), 10)
        self.assertGreaterEqual(len(links), len(harness.programs()))
        # A link is given the compile flags from the environment, not the
        # build's own compile options: at most one of each kind there.
        checks = [(c, compile_kinds, {1}) for c in compiles] + \
            [(c, compile_kinds, {0, 1}) for c in links] + [(c, link_kinds, {1}) for c in links]
        for command, kinds, counts in checks:
            for kind, pattern in kinds.items():
                with self.subTest(kind=kind, output=command[command.index("-o") + 1]):
                    given = [flag for flag in command if re.fullmatch(pattern, flag)]
                    self.assertIn(len(given), counts, " ".join(command))

    def test_a_second_build_varied_gives_the_same_bytes(self):
        second, _ = package_build("second")
        debs = sorted(n for n in os.listdir(self.out) if n.endswith(".deb"))
        self.assertEqual(debs, sorted(n for n in os.listdir(second) if n.endswith(".deb")))
        for deb in debs:
            with self.subTest(deb=deb):
                first_deb, second_deb = os.path.join(self.out, deb), os.path.join(second, deb)
                same = subprocess.run(["cmp", first_deb, second_deb], capture_output=True,
                                      text=True)
                if same.returncode != 0:
                    self.fail(same.stdout + same.stderr + differences(first_deb, second_deb))

    def test_hardening_check_passes_on_each_program(self):
        # The package's programs are stripped: main's address is in the
        # debug symbols' package, found by the program's build ID.
        debug_root = self.path("debug")
        subprocess.run(["dpkg-deb", "-x", self.deb.replace("wavtools_", "wavtools-dbgsym_"),
                        debug_root], check=True)

        def symbols(program):
            notes = subprocess.run(["readelf", "-n", program], capture_output=True,
                                   text=True, check=True).stdout
            build_id = re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)
            return os.path.join(debug_root, "usr/lib/debug/.build-id", build_id[:2],
                                build_id[2:] + ".debug")
        bin_folder = os.path.join(self.unpacked(), "bin")
        self.assert_hardened([os.path.join(bin_folder, p) for p in harness.programs()], symbols)


def differences(first, second):
    """How two packages differ: diffoscope's account where it is installed,
    else the members whose bytes differ."""
    if shutil.which("diffoscope"):
        shown = subprocess.run(["diffoscope", "--text", "-", first, second],
                               capture_output=True, text=True)
        return "\n" + shown.stdout[-20000:]
    found = []
    with tempfile.TemporaryDirectory() as scratch:
        trees = []
        for number, deb in enumerate((first, second)):
            tree = os.path.join(scratch, str(number))
            subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
            trees.append(tree)
        compared = subprocess.run(["diff", "-rq", "--no-dereference", *trees],
                                  capture_output=True, text=True)
        found.append(compared.stdout)
    return "\ndiffering members (diffoscope, if installed, shows how):\n" + "".join(found)


def c_start_files():
    """The C library's start files that g++ links into every program."""
    return [subprocess.run(["g++", "-print-file-name=" + name], capture_output=True,
                           text=True, check=True).stdout.strip()
            for name in ("Scrt1.o", "crti.o", "crtn.o")]


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
