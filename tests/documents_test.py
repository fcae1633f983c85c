#!/usr/bin/env python3
"""The documents name the programs as WAVTOOLS_PROGRAMS does: where they
count them, they give the list's number; where they name several together,
they name them all; where they list them (README's list, the manual's
synopsis, sections and FILES, the package's texts), they list every one,
and the manual's FILES every file their rows (tests/programs.table) read
and write.

Settings (see harness.py): the programs, table=PATH, readme=PATH,
hacking=PATH, manual=PATH (man/wavtools.1.in) and package=PATH,PATH,...
(the package's description and lintian overrides, where they are
written).
"""
import re
import sys
import unittest

import harness

NUMBERS = {"two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7, "eight": 8,
           "nine": 9, "ten": 10, "eleven": 11, "twelve": 12}
NUMBER = r"(two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|\d+)"
# "the three programs", "Three small audio programs", "All three".
COUNTS = (re.compile(rf"\b{NUMBER}\s+(?:[\w-]+\s+){{0,2}}programs\b", re.I),
          re.compile(rf"\ball\s+{NUMBER}\b", re.I))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def flat(text):
    """Markdown as plain words: no backticks, one space between words."""
    return " ".join(text.replace("`", "").split())


def troff_text(source):
    """The words of a manual page's source, with its font macros and
    escapes undone, and each .SH section's title on a line of its own
    before it, as '== TITLE'."""
    escapes = {r"\-": "-", r"\ ": " ", r"\(lq": '"', r"\(rq": '"', r"\(mu": "x",
               r"\(*w": "w", r"\&": "", r"\e": "\\"}
    lines = []
    for line in source.splitlines():
        for escape, plain in escapes.items():
            line = line.replace(escape, plain)
        if line.startswith('.\\"'):
            continue
        macro = re.match(r"^\.(\w+)\s*(.*)$", line)
        if not macro:
            lines.append(line)
            continue
        name, rest = macro.groups()
        args = [quoted or bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', rest)]
        if name in ("SH", "SS"):
            lines.append(f"\n== {' '.join(args)}\n" if name == "SH" else f"\n{' '.join(args)}\n")
        elif name in ("B", "I"):
            lines.append(" ".join(args))
        elif name in ("BR", "RB", "IR", "RI", "BI", "IB"):
            lines.append("".join(args))
        else:
            lines.append("\n")
    return "\n".join(lines)


def sections(text):
    """The manual's text by the title of its .SH sections."""
    parts = re.split(r"^== (.*)$", text, flags=re.M)
    return {parts[i]: parts[i + 1] for i in range(1, len(parts), 2)}


def counts(text):
    """Every number of programs the text gives, with where it stands."""
    found = []
    for pattern in COUNTS:
        for match in pattern.finditer(text):
            word = match.group(1).lower()
            found.append((NUMBERS.get(word) or int(word), match.group(0)))
    return found


def enumerations(text, names):
    """Every run of two or more of the programs' names, joined by commas,
    'and', 'or' or '&&', each perhaps as a path or as 'man NAME'; each run
    as the names in it and the text."""
    alternatives = "|".join(re.escape(n) for n in names)

    def item(name):
        return rf"(?:man\s+)?(?:[^\s,()]*/)?{name}\b(?![\w'-]|\.\w)"

    separator = r"\s*(?:,\s*(?:and\s+|or\s+)?|\s+and\s+|\s+or\s+|&&\s*)\s*"
    run = re.compile(rf"{item(f'(?:{alternatives})')}(?:{separator}{item(f'(?:{alternatives})')})+")
    one = re.compile(item(f"(?P<name>{alternatives})"))
    return [([m["name"] for m in one.finditer(match.group(0))], match.group(0))
            for match in run.finditer(text)]


class Documents(unittest.TestCase):
    def documents(self):
        """Each document by its path, as plain words."""
        texts = {harness.config[key]: flat(read(harness.config[key])) for key in ("readme", "hacking")}
        texts[harness.config["manual"]] = flat(troff_text(read(harness.config["manual"])))
        for path in harness.config["package"].split(","):
            texts[path] = flat(read(path))
        return texts

    def test_count_the_programs_as_the_list_does(self):
        for path, text in self.documents().items():
            for number, where in counts(text):
                with self.subTest(document=path, text=where):
                    self.assertEqual(number, len(harness.programs()),
                                     f"{path} counts the programs so: {where!r}")

    def test_name_every_program_where_they_name_several(self):
        programs = sorted(harness.programs())
        for path, text in self.documents().items():
            for named, where in enumerations(text, programs):
                with self.subTest(document=path, text=where):
                    self.assertEqual(sorted(set(named)), programs,
                                     f"{path} names some of the programs together: {where!r}")

    def test_package_texts_name_every_program_or_none(self):
        programs = harness.programs()
        for path in harness.config["package"].split(","):
            text = flat(read(path))
            named = [p for p in programs if re.search(rf"\b{re.escape(p)}\b", text)]
            with self.subTest(document=path):
                self.assertIn(named, ([], list(programs)),
                              f"{path} names {named} of the programs {list(programs)}")


class ReadmeList(unittest.TestCase):
    def test_has_an_entry_for_each_program(self):
        readme = read(harness.config["readme"])
        introduction = readme.split("\n## ", 1)[0]
        listed = re.findall(r"^- `([^`]+)`", introduction, re.M)
        self.assertEqual(sorted(listed), sorted(harness.programs()),
                         "README's list of the programs, before its first section")


class ManualParts(unittest.TestCase):
    def setUp(self):
        self.source = read(harness.config["manual"])
        self.parts = sections(troff_text(self.source))

    def test_synopsis_and_sections_name_each_program(self):
        synopsis = re.findall(r"^\.B (\S+)$", self.source.split(".SH SYNOPSIS", 1)[1].split(".SH", 1)[0],
                              re.M)
        self.assertEqual(sorted(synopsis), sorted(harness.programs()), "the synopsis")
        described = re.findall(r"^\.SS (\S+)$", self.source.split(".SH DESCRIPTION", 1)[1].split("\n.SH", 1)[0],
                               re.M)
        self.assertEqual(sorted(described), sorted(harness.programs()), "the sections of DESCRIPTION")

    def test_files_name_every_file_and_program_of_the_rows(self):
        files = flat(self.parts["FILES"])
        for program, row in harness.table().items():
            for name in row.reads + [name for name, _, _ in row.writes]:
                with self.subTest(program=program, file=name):
                    self.assertRegex(files, rf"(?<![\w.]){re.escape(name)}(?![\w.])")
            with self.subTest(program=program):
                self.assertRegex(files, rf"\b{re.escape(program)}\b")


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
