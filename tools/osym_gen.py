#!/usr/bin/env python3
"""Writes the kernel's built-in symbol and line table ("OSYM1") from a linked
kernel, and checks that the second link left the code where the table says.

  osym_gen.py gen NM DWARFDUMP KERNEL.elf OUT.bin OUT.S
  osym_gen.py same NM FIRST.elf SECOND.elf

The table goes at the end of the read-only data, so the second link moves
nothing the table describes; "same" proves it after the fact.
"""
import os
import re
import struct
import subprocess
import sys

MAGIC = b"OSYM1\0\0\0"
HEADER = 12 * 8
LINE_BITS = 20
MAX_LINE = (1 << LINE_BITS) - 1
MAX_FILE = (1 << (32 - LINE_BITS)) - 1
CODE_TYPES = "TtWw"


def _drop_groups(s, open_c, close_c):
    """Removes balanced groups such as template arguments; "operator<" and
    friends keep their bracket because it names the operator."""
    out, depth, i = [], 0, 0
    while i < len(s):
        if depth == 0 and s.startswith("operator", i):
            j = i + len("operator")
            while j < len(s) and s[j] in "<>=!+-*/%&|^~[]":
                j += 1
            if s.startswith("()", j) and open_c == "(":
                j += 2
            out.append(s[i:j])
            i = j
            continue
        c = s[i]
        if c == open_c:
            depth += 1
        elif c == close_c and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(c)
        i += 1
    return "".join(out)


def kernel_name(demangled):
    """mem::kalloc(unsigned long) -> mem.kalloc: the kernel names a function by
    its module, a dot and the function, one more dot per nesting level."""
    s = demangled.replace("(anonymous namespace)::", "")
    if "::" not in s and "(" not in s and "<" not in s:
        return s
    s = _drop_groups(s, "<", ">")
    s = _drop_groups(s, "(", ")")
    s = re.sub(r"\s+(const|volatile|&&|&)\s*$", "", s).strip()
    s = s.split(" ")[-1] if " " in s else s
    parts = [p for p in s.split("::") if p]
    # A module whose name is a C++ keyword or libc name carries a trailing "_".
    parts = [p[:-1] if p.endswith("_") and len(p) > 1 and k < len(parts) - 1 else p
             for k, p in enumerate(parts)]
    return ".".join(parts) if parts else demangled


def read_symbols(nm, elf):
    out = subprocess.run([nm, "-n", "-C", elf], capture_output=True, text=True, check=True).stdout
    syms = []
    for line in out.splitlines():
        f = line.split(" ", 2)
        if len(f) != 3 or len(f[0]) == 0:
            continue
        syms.append((int(f[0], 16), f[1], f[2]))
    return syms


def _rank(kind, raw):
    # Among names for one address: global over weak over local, C++ names over
    # labels, names without a leading "_" over linker markers.
    return ({"T": 0, "W": 1, "w": 1, "t": 2}.get(kind, 3), 0 if "::" in raw else 1,
            1 if raw.startswith("_") else 0, raw)


def pick_symbols(syms):
    by = {s[2]: s[0] for s in syms}
    if "_boot" not in by or "__user_end" not in by:
        raise SystemExit("osym: _boot or __user_end missing from the kernel")
    start, end = by["_boot"], by["__user_end"]
    best = {}
    for addr, kind, raw in syms:
        if kind not in CODE_TYPES or not (start <= addr < end) or raw.startswith(".L"):
            continue
        r = _rank(kind, raw)
        if addr not in best or r < best[addr][0]:
            best[addr] = (r, kernel_name(raw))
    table = [(a, best[a][1]) for a in sorted(best)]
    table.append((end, "__user_end"))
    return start, end, table


ROW = re.compile(r"^0x([0-9a-f]+)\s+(\d+)\s+(\d+)\s+(\d+)\s+\d+\s+\d+\s*(.*)$")
FILE = re.compile(r'^file_names\[\s*(\d+)\]:')
NAME = re.compile(r'^\s+name:\s+"(.*)"')


def read_lines(dwarfdump, elf):
    """Rows (address, base file name or None, line) in address order; None
    closes a sequence so the code after it gets no line."""
    out = subprocess.run([dwarfdump, "--debug-line", elf], capture_output=True, text=True, check=True).stdout
    rows, files, cur = [], {}, None
    for line in out.splitlines():
        if line.startswith("debug_line["):
            files, cur = {}, None
            continue
        m = FILE.match(line)
        if m:
            cur = int(m.group(1))
            continue
        m = NAME.match(line)
        if m and cur is not None:
            files[cur] = os.path.basename(m.group(1))
            cur = None
            continue
        m = ROW.match(line)
        if m:
            addr, nr, fno, flags = int(m.group(1), 16), int(m.group(2)), int(m.group(4)), m.group(5)
            if "end_sequence" in flags:
                rows.append((addr, 1, None, 0))
            elif nr != 0:
                # Line 0 is compiler-made code; it keeps the line before it.
                rows.append((addr, 0, files.get(fno), nr))
    rows.sort(key=lambda r: (r[0], r[1]))
    return rows


def build(start, end, symbols, rows):
    file_no, file_names = {}, []
    lines = []
    for addr, closing, name, nr in rows:
        if not (start <= addr <= end) or addr > 0xFFFFFFFF:
            continue
        packed = 0
        if not closing and name is not None and nr <= MAX_LINE:
            if name not in file_no and len(file_names) <= MAX_FILE:
                file_no[name] = len(file_names)
                file_names.append(name)
            if name in file_no:
                packed = (file_no[name] << LINE_BITS) | nr
        if lines and lines[-1][0] == addr:
            # A sequence's end meets the next one's start: the start wins.
            if closing:
                continue
            lines[-1] = (addr, packed)
        else:
            lines.append((addr, packed))
    # A repeat of the line before says nothing the search would not find.
    compact = []
    for e in lines:
        if not compact or compact[-1][1] != e[1]:
            compact.append(e)
    lines = compact

    names_pool, name_off = bytearray(b"\0"), []
    for _, n in symbols:
        name_off.append(len(names_pool))
        names_pool += n.encode("utf-8", "replace") + b"\0"
    while len(names_pool) % 8:
        names_pool += b"\0"
    file_pool, file_off = bytearray(b"\0"), []
    for n in file_names:
        file_off.append(len(file_pool))
        file_pool += n.encode("utf-8", "replace") + b"\0"

    s, n, f = len(symbols), len(lines), len(file_names)
    o_addr = HEADER
    o_noff = o_addr + 4 * s
    o_pool = o_noff + 4 * s
    o_line = o_pool + len(names_pool)
    o_foff = o_line + 8 * n
    o_fpool = o_foff + 4 * f
    hdr = MAGIC + struct.pack("<11Q", s, n, o_addr, o_noff, o_pool, o_line, o_foff, f, o_fpool, start, end)
    body = bytearray(hdr)
    body += b"".join(struct.pack("<I", a) for a, _ in symbols)
    body += b"".join(struct.pack("<I", o) for o in name_off)
    body += names_pool
    body += b"".join(struct.pack("<II", a, p) for a, p in lines)
    body += b"".join(struct.pack("<I", o) for o in file_off)
    body += file_pool
    return bytes(body)


def gen(nm, dwarfdump, elf, out_bin, out_s):
    start, end, symbols = pick_symbols(read_symbols(nm, elf))
    if end > 0xFFFFFFFF:
        raise SystemExit("osym: kernel code above 4 GiB cannot be described")
    blob = build(start, end, symbols, read_lines(dwarfdump, elf))
    with open(out_bin, "wb") as fh:
        fh.write(blob)
    text = ('    .section .osym_tab, "a"\n    .balign 8\n    .globl osym_tab\n    .globl osym_tab_end\n'
            'osym_tab:\n    .incbin "%s"\nosym_tab_end:\n' % os.path.abspath(out_bin))
    # Rewritten every time, so the assembler runs again for a new table.
    with open(out_s, "w") as fh:
        fh.write(text)


def same(nm, first, second):
    def code(elf):
        return {(a, raw) for a, k, raw in read_symbols(nm, elf) if k in CODE_TYPES or raw in ("_etext", "__user_end")}
    a, b = code(first), code(second)
    if a != b:
        diff = sorted(a ^ b)[:10]
        raise SystemExit("osym: code moved between the two links: %s" % diff)


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "gen":
        gen(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "same":
        same(*sys.argv[2:])
    else:
        raise SystemExit(__doc__)
