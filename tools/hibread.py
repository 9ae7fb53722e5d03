#!/usr/bin/env python3
"""Reads a hibernation image out of a raw disk file and checks it.

The image lies in the last 2048 blocks of the disk's free space: below the
backup GPT (the top of the usable range) on a GPT disk, at the disk's end on
an MBR disk. Checked: the magic, the version, the image CRC (both copies),
the register, FPU and device record CRCs, the frame list (as many non-zero,
page-aligned, distinct addresses as the header counts, zero behind them)
and, behind the image, the task part (magic, counts, CRC, records and page
list). "--consumed" checks instead that no image is left, "--wiped" that
no block of the area holds anything.

Exit status 0 when every check holds; the findings are printed one a line.
"""
import argparse
import struct
import sys
import zlib

BLOCK = 512
AREA = 2048
TASK_RESERVE = 0x460
MAGIC = b"VESKHIB\0"
REG_MAGIC = 0x5245475342414B21
DEV_MAGIC = 0x4445564241434B21
PART_MAGIC = 0x5741434848454421
TASK_MAGIC = 0x5741434854534B21
TASK_RECORD = 0xA8
WINDOW = (0x40000000, 0x4C600000)


def ceil_div(a, b):
    return -(-a // b)


def u64(b, off):
    return struct.unpack_from("<Q", b, off)[0]


class Disk:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        self.blocks = len(self.data) // BLOCK

    def block(self, n):
        if n < 0 or n >= self.blocks:
            raise ValueError("block %d lies outside the disk of %d blocks" % (n, self.blocks))
        return self.data[n * BLOCK:(n + 1) * BLOCK]


def area_base(disk):
    mbr = disk.block(0)
    if mbr[510:512] != b"\x55\xaa":
        raise ValueError("no partition table")
    types = [mbr[446 + 16 * i + 4] for i in range(4)]
    if 0xEE in types:
        hdr = disk.block(1)
        if hdr[:8] != b"EFI PART":
            raise ValueError("protective MBR without GPT header")
        last_usable = u64(hdr, 0x30)
        return last_usable + 1 - AREA
    return disk.blocks - AREA


def img_blocks(frames, fpu_size):
    return 2 + ceil_div(fpu_size, BLOCK) + ceil_div(8 * frames, BLOCK) + 8 * frames


def check_image(disk, base):
    errors, facts = [], []
    hdr = disk.block(base)
    if hdr[:8] != MAGIC:
        return ["no image magic at block %d" % base], facts
    if u64(hdr, 0x08) != 2:
        errors.append("version %d, expected 2" % u64(hdr, 0x08))
    n, fpu_size = u64(hdr, 0x40), u64(hdr, 0x58)
    if fpu_size > 4096:
        errors.append("FPU size %d above 4096" % fpu_size)
    total = img_blocks(n, fpu_size)
    if total + TASK_RESERVE > AREA:
        errors.append("image of %d blocks leaves the task part no room" % total)
        return errors, facts
    crc = 0
    for b in range(1, total):
        crc = zlib.crc32(disk.block(base + b), crc)
    if crc != u64(hdr, 0x18):
        errors.append("image CRC %#x, header says %#x" % (crc, u64(hdr, 0x18)))
    if u64(hdr, 0x80) != u64(hdr, 0x18):
        errors.append("the two header CRCs differ")
    b1 = disk.block(base + 1)
    regs, devs = b1[0:0x58], b1[0x100:0x140]
    if u64(regs, 0x50) != REG_MAGIC:
        errors.append("register block magic wrong")
    if zlib.crc32(regs) != u64(hdr, 0x88):
        errors.append("register block CRC wrong")
    if u64(devs, 0x38) != DEV_MAGIC:
        errors.append("device block magic wrong")
    if zlib.crc32(devs) != u64(hdr, 0x98):
        errors.append("device block CRC wrong")
    if any(b1[0x58:0x100]) or any(b1[0x140:]):
        errors.append("block 1 holds bytes outside its two records")
    fb = ceil_div(fpu_size, BLOCK)
    fpu = b"".join(disk.block(base + 2 + k) for k in range(fb))[:fpu_size]
    if u64(hdr, 0x50) == 1 and zlib.crc32(fpu) != u64(hdr, 0x90):
        errors.append("FPU CRC wrong")
    lb = ceil_div(8 * n, BLOCK)
    raw = b"".join(disk.block(base + 2 + fb + k) for k in range(lb))
    frames = [u64(raw, 8 * i) for i in range(len(raw) // 8)]
    listed, rest = frames[:n], frames[n:]
    if any(a == 0 or a % 4096 for a in listed):
        errors.append("frame list holds a zero or unaligned address")
    if len(set(listed)) != len(listed):
        errors.append("frame list names a frame twice")
    if any(rest):
        errors.append("frame list has entries behind the last frame")
    facts.append("image base=%d frames=%d fpu=%d blocks=%d crc=%#x" % (base, n, fpu_size, total, crc))
    perr, pfacts = check_part(disk, base + total, set(listed))
    return errors + perr, facts + pfacts


def check_part(disk, start, frames):
    errors, facts = [], []
    hdr = disk.block(start)
    if u64(hdr, 0) != PART_MAGIC:
        return ["no task part magic at block %d" % start], facts
    t, p = u64(hdr, 0x08), u64(hdr, 0x10)
    if t > 8 or p > 448:
        return ["task part claims %d tasks and %d pages" % (t, p)], facts
    r, l = ceil_div(TASK_RECORD * t, BLOCK), ceil_div(16 * p, BLOCK)
    total = r + l + t * 17 * 8
    crc = 0
    for b in range(total):
        crc = zlib.crc32(disk.block(start + 1 + b), crc)
    if crc != u64(hdr, 0x18):
        errors.append("task part CRC %#x, header says %#x" % (crc, u64(hdr, 0x18)))
    if u64(hdr, 0x20) != 17 * t:
        errors.append("task part kernel-stack count %d, expected %d" % (u64(hdr, 0x20), 17 * t))
    recs = b"".join(disk.block(start + 1 + k) for k in range(r))
    pages = b"".join(disk.block(start + 1 + r + k) for k in range(l))
    pids = []
    for i in range(t):
        rec = recs[TASK_RECORD * i:TASK_RECORD * (i + 1)]
        if u64(rec, 0) != TASK_MAGIC:
            errors.append("task record %d magic wrong" % i)
            continue
        pids.append(u64(rec, 0x08))
        low, top, sp = u64(rec, 0x28), u64(rec, 0x30), u64(rec, 0x20)
        if low % 4096 or top != low + 0x10000 or not low <= sp < top:
            errors.append("task record %d names a bad kernel stack" % i)
        first, count = u64(rec, 0x78), u64(rec, 0x70)
        if first + count > p:
            errors.append("task record %d runs past the page list" % i)
            continue
        for k in range(first, first + count):
            va, fr = u64(pages, 16 * k), u64(pages, 16 * k + 8)
            if not WINDOW[0] <= va < WINDOW[1] or va % 4096:
                errors.append("page entry %d: address %#x outside the user window" % (k, va))
            if fr not in frames:
                errors.append("page entry %d: frame %#x is not in the image" % (k, fr))
    facts.append("task part start=%d tasks=%d pages=%d pids=%s" % (start, t, p, ",".join(map(str, pids))))
    return errors, facts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("disk")
    ap.add_argument("--consumed", action="store_true", help="check that no image is left")
    ap.add_argument("--wiped", action="store_true", help="check that every block of the area is zero")
    ap.add_argument("--tasks", type=int, help="the number of saved tasks expected")
    a = ap.parse_args()
    disk = Disk(a.disk)
    base = area_base(disk)
    if a.wiped:
        left = [b for b in range(base, base + AREA) if any(disk.block(b))]
        if left:
            print("%d blocks of the area still hold data, first %d" % (len(left), left[0]))
            return 1
        print("area of %d blocks at %d is zero" % (AREA, base))
        return 0
    if a.consumed:
        hdr = disk.block(base)
        if hdr[:8] == MAGIC:
            print("an image is still at block %d" % base)
            return 1
        print("no image at block %d" % base)
        return 0
    errors, facts = check_image(disk, base)
    for f in facts:
        print(f)
    if a.tasks is not None and not any("tasks=%d " % a.tasks in f for f in facts):
        errors.append("expected %d saved tasks" % a.tasks)
    for e in errors:
        print("error: " + e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
