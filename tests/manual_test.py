#!/usr/bin/env python3
"""The manual page: it renders without a warning, shows under each name,
holds the error lines of README's table and no others, and its console examples are what
the programs print.

Settings (see harness.py): the programs, cow=PATH, man=DIR (the build's
folder of pages: wavtools.1 and the installed .gz pages) and readme=PATH.
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

import harness

def pages():
    return tuple(f"{name}.1.gz" for name in ("wavtools",) + harness.programs())


def need(tool, package):
    if not shutil.which(tool):
        raise unittest.SkipTest(f"{tool} is missing (Debian: {package})")


def man_page(name):
    """The page as man shows it, wide enough that no line is folded."""
    need("man", "man-db")
    shown = subprocess.run(["man", "--warnings", "-l", "-P", "cat",
                            os.path.join(harness.config["man"], name)],
                           capture_output=True, text=True,
                           env=dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8"))
    return shown.returncode, shown.stdout, shown.stderr


def readme_error_lines():
    with open(harness.config["readme"], encoding="utf-8") as f:
        return re.findall(r"^\| `(Erreur [^`]*)` \|", f.read(), re.M)


def follows(page, printed):
    """Whether the printed lines stand in the page in order from where the
    first one stands, a page line '...' standing for any number of them."""
    if printed[0] not in page:
        return False
    i = 0
    skipping = False
    for line in page[page.index(printed[0]):]:
        if i == len(printed):
            break
        if line == "...":
            skipping = True
            continue
        if skipping:
            while i < len(printed) and printed[i] != line:
                i += 1
            skipping = False
        if i == len(printed) or line != printed[i]:
            return False
        i += 1
    return i == len(printed)


class Manual(unittest.TestCase):
    def test_groff_renders_without_warnings(self):
        need("groff", "groff-base")
        result = subprocess.run(["groff", "-man", "-ww", "-z",
                                 os.path.join(harness.config["man"], "wavtools.1")],
                                capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_man_shows_every_page_without_warnings(self):
        for name in pages():
            with self.subTest(page=name):
                status, text, errors = man_page(name)
                self.assertEqual((status, errors), (0, ""))
                self.assertIn(", ".join(("wavtools",) + harness.programs()) + " - ", text)
                for section in ("SYNOPSIS", "DESCRIPTION", "FILES", "EXIT STATUS", "DIAGNOSTICS"):
                    self.assertRegex(text, rf"(?m)^{section}$")

    def test_holds_the_error_lines_of_the_readme(self):
        lines = readme_error_lines()
        self.assertGreaterEqual(len(lines), 5, "README's table of error lines was not found")
        _, text, _ = man_page("wavtools.1.gz")
        diagnostics = text[text.index("\nDIAGNOSTICS\n"):]
        shown = [line.strip() for line in diagnostics.splitlines() if line.strip().startswith("Erreur ")]
        self.assertEqual(sorted(shown), sorted(lines))


class ManualExamples(harness.TempFolder, unittest.TestCase):
    def test_are_what_the_programs_print(self):
        runs, _ = harness.run_programs(self.folder)
        _, text, _ = man_page("wavtools.1.gz")
        page = [line.strip() for line in text.splitlines()]
        for program, run in runs.items():
            with self.subTest(program=program):
                self.assertEqual(run.status, 0)
                self.assertTrue(follows(page, [line.strip() for line in run.out.splitlines()]),
                                f"the page's example is not what {program} prints:\n{run.out}")


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
