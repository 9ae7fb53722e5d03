#!/usr/bin/env python3
"""Fails when a comment cites a numbered section instead of saying why in
its own words: a number of the shape N.1NN or N.2NN standing alone (N up
to 24) or after the word Part or Parts, or a lean on a document ("per
spec"). Version numbers, addresses, figures and the sections of named
standards (RFC ...) pass. Only comments are read: strings and code may hold
any number. Usage: comment_refs.py [top]; checks its own table of cases
first, then kernel/, lib/, tests/ and tools/ below top (this file aside)."""
import os
import re
import sys

FOLDERS = ("kernel", "lib", "tests", "tools")
SLASH = (".cpp", ".hpp", ".c", ".h", ".S", ".s", ".ld")
HASH = (".py", ".sh", ".cmake", ".txt")
HASH_NAMES = ("CMakeLists.txt",)
# Data, not text: logs, corpora, images.
SKIP_DIRS = ("corpus", "__pycache__")
SKIP_FILES = ("ctest-costs.txt", "font_art.txt")

PATTERNS = [
    re.compile(r"\bParts?\s+\d{1,2}\.\d{1,3}\b"),
    re.compile(r"\b(?:[Ss]pecification|per spec|spec(?:'s)? (?:says|asks|wants|requires))\b"),
    # Sections of a subsystem count from 101; a dot or a letter on either
    # side makes it part of a version, an address or a name, and a unit
    # behind it a figure.
    re.compile(r"(?<![\w.])(?:1\d|2[0-4]|[1-9])\.[12]\d\d(?![\w.])"
               r"(?!\s*(?:%|(?:[kMGT]?i?B|[kMG]?Hz|[mun]?s|x|V|W|dB|ticks?|seconds?|frames?|pages?)\b))"),
]
# A section of a standard is named with it.
ALLOWED = re.compile(r"\b(RFC|ISO|IEEE|ECMA|FIPS|SP|ACPI|USB|PCI|NVMe|ATA|xHCI|EHCI|AHCI|UEFI)\b[^.]*")


def comment_of(line, hash_style):
    """The comment text of one line, "" when it has none (a rough cut: a
    comment marker inside a string counts too, which only makes the check
    stricter)."""
    if hash_style:
        at = line.find("#")
        return line[at + 1:] if at >= 0 else ""
    parts = []
    at = line.find("//")
    if at >= 0:
        parts.append(line[at + 2:])
        line = line[:at]
    m = re.search(r"/\*(.*?)(\*/|$)", line)
    if m:
        parts.append(m.group(1))
    if re.match(r"\s*\*", line):
        parts.append(line)
    return " ".join(parts)


def findings(text):
    """The references a comment text holds."""
    if ALLOWED.search(text):
        text = ALLOWED.sub("", text)
    out = []
    for p in PATTERNS:
        out += [m.group(0) for m in p.finditer(text)]
    return out


def sec(n, k):
    """A made-up section number of the shape the check looks for: sec(2, 1)
    is n, a dot, then 100 + k (the table's cases are built, so this file
    holds none itself)."""
    return "%d.%d" % (n, 100 + k)


# (comment line, file style hash, flagged?)
SELF = [
    ("// Records (%s)." % sec(2, 1), False, True),
    ("// see (%s)" % sec(2, 1), False, True),
    ("# the loader's window (0.7, %s)" % sec(6, 21), True, True),
    ("// as Part %s says" % sec(6, 40), False, True),
    ("/* Parts 0.7 and %s */" % sec(7, 1), False, True),
    (" * the table of %s names it" % sec(7, 1), False, True),
    ("// xz 5.8.1 calls it", False, False),
    ("# guest at 10.0.2.15/24", True, False),
    ("// halves it (0.5) each round", False, False),
    ("// 1.25 ms per tick", False, False),
    ("// 1.125 ms per tick", False, False),
    ("// 2.125 MiB of it", False, False),
    ("# 1.150 % of the time", True, False),
    ("// the %s rows" % sec(2, 1), False, True),
    ("// -EINVAL per spec", False, True),
    ("// as the specification says", False, True),
    ("// the hotkey spec string", False, False),
    ("// RFC 8032 section 5.1", False, False),
    ("// ACPI 6.4 section 5.2.9", False, False),
    ("x = %s  # no section here" % sec(2, 1), True, False),
    ('say("%s")  // a string' % sec(2, 1), False, False),
    ("// QEMU 7.2 from Debian 12", False, False),
    ("// 3.14159 is pi", False, False),
]


def self_test():
    bad = []
    for line, hash_style, flagged in SELF:
        if bool(findings(comment_of(line, hash_style))) != flagged:
            bad.append("self test: %r %s" % (line, "not flagged" if flagged else "flagged"))
    return bad


def scan(top):
    bad = []
    for folder in FOLDERS:
        for root, dirs, files in os.walk(os.path.join(top, folder)):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
            for name in sorted(files):
                hash_style = name.endswith(HASH) or name in HASH_NAMES
                if name in SKIP_FILES or not (hash_style or name.endswith(SLASH)):
                    continue
                path = os.path.join(root, name)
                if os.path.abspath(path) == os.path.abspath(__file__):
                    continue
                try:
                    lines = open(path, encoding="utf-8").read().split("\n")
                except UnicodeDecodeError:
                    continue
                for no, line in enumerate(lines, 1):
                    for ref in findings(comment_of(line, hash_style)):
                        bad.append("%s:%d: %r in a comment: %s" % (os.path.relpath(path, top), no, ref,
                                                                   line.strip()))
    return bad


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    bad = self_test() + scan(top)
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
