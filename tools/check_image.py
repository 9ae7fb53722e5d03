#!/usr/bin/env python3
"""Checks the multiboot image after the build: an ELF32 i386 executable whose
multiboot header sits 4 KiB into the file, entered right behind the header,
with the text loaded at 1 MiB and the ring-3 program at 0x600000."""
import struct
import sys


def fail(msg):
    sys.exit("check_image: " + msg)


def main(path):
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        fail("not an ELF32 file")
    (e_type, e_machine, _, e_entry, e_phoff, _, _, _, e_phentsize, e_phnum) = struct.unpack_from(
        "<HHIIIIIHHH", data, 16)
    if e_machine != 3 or e_type != 2:
        fail("not an i386 executable")
    off = 0x1000
    magic, flags, check = struct.unpack_from("<III", data, off)
    if magic != 0x1BADB002:
        fail("multiboot header not at file offset 0x1000")
    if (magic + flags + check) & 0xFFFFFFFF:
        fail("multiboot checksum wrong")
    if e_entry != 0x100000 + 48:
        fail("entry 0x%x is not right behind the header" % e_entry)
    loads = []
    for i in range(e_phnum):
        p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, _ = struct.unpack_from(
            "<IIIIIIII", data, e_phoff + i * e_phentsize)
        if p_type == 1:
            loads.append((p_paddr, p_offset, p_filesz, p_memsz, p_flags))
    if len(loads) != 2:
        fail("expected two loadable segments, found %d" % len(loads))
    text, rest = sorted(loads)
    if text[0] != 0x100000 or text[1] != 0x1000 or text[4] != 5:
        fail("text segment must load at 1 MiB from file offset 0x1000, read+execute")
    if text[0] + text[3] > 0x600000:
        fail("text reaches the ring-3 program")
    if rest[0] != 0x600000 or rest[4] != 7:
        fail("second segment must start with the ring-3 program at 0x600000, read+write+execute")


if __name__ == "__main__":
    main(sys.argv[1])
