// ELF64 image loading: the header and program-header checks, the segments
// placed page by page, the entry check, the refusal texts.
#include "kernel/ldr/elf.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/time/time.hpp"

namespace elf {

namespace {

constexpr u64 PAGE = 4096;

// Loader words sit at layout::ELF_WORDS, indexed by the Summary and Word enums.
u64 word(Kd kd, u64 i) { return kstate::get(kd, layout::ELF_WORDS + 8 * i); }
void set_word(Kd kd, u64 i, u64 v) { kstate::set(kd, layout::ELF_WORDS + 8 * i, v); }

// Little-endian fields of the header copy at byte offsets.
u64 h16(Kd kd, u64 off) { return kstate::get16(head(kd) + off); }
u64 h32(Kd kd, u64 off) { return kstate::get32(head(kd) + off); }
u64 h64(Kd kd, u64 off) { return get64(head(kd) + off); }

struct Text {
    u64 code;
    const char* text;
    u64 err;
};

// Each code equals the Reason value of the same number; errno_of and the printers search it by
// code, not by index.
constexpr Text TEXTS[] = {
    {1, "no such file", errno_::enoent},
    {2, "not a plain file", errno_::eisdir},
    {3, "shorter than a header", errno_::enoexec},
    {4, "no ELF magic", errno_::enoexec},
    {5, "not ELFCLASS64", errno_::enoexec},
    {6, "not little endian", errno_::enoexec},
    {7, "wrong version", errno_::enoexec},
    {8, "not ET_EXEC", errno_::enoexec},
    {9, "not x86-64", errno_::enoexec},
    {10, "wrong header sizes", errno_::enoexec},
    {11, "no or too many segments", errno_::enoexec},
    {12, "program headers past the end", errno_::enoexec},
    {13, "segment past the end", errno_::enoexec},
    {14, "filesz above memsz", errno_::enoexec},
    {15, "outside the user region", errno_::enoexec},
    {16, "not page aligned", errno_::enoexec},
    {17, "two segments one page", errno_::enoexec},
    {18, "out of frames", errno_::enomem},
    {19, "entry on no exec page", errno_::enoexec},
    {20, "short disk read", errno_::enoexec},
    {21, "no PT_LOAD", errno_::enoexec},
    {22, "arguments too long", errno_::e2big},
    {23, "unknown", errno_::eacces},
    {24, "unknown", errno_::eloop},
    {25, "bad PT_INTERP path", errno_::enoexec},
    {26, "interpreter missing", errno_::enoent},
    {27, "interpreter chained", errno_::eloop},
    {28, "interpreter format", errno_::enoexec},
    {29, "start stack too big", errno_::enoexec},
    {30, "open-file table full", errno_::enfile},
    {31, "task table full", errno_::eagain},
};

// A long load gives way between its pages: once it has gone on for a
// walk's pause gap, the tick held back comes in and a ready task runs.
void between_pages(Kd kd, u64* since) {
    // The gap is measured from the end of the last yield, since since is reset after
    // fs::between_steps returns.
    if (time_::tsc() - *since < fslock::pause_gap(kd)) return;
    fs::between_steps(kd);
    *since = time_::tsc();
}

// Linear search; nullptr for codes outside the table, such as 0 or 32.
const Text* text_of(u64 reason) {
    for (const Text& t : TEXTS)
        if (t.code == reason) return &t;
    return nullptr;
}

// Each printer knows its range of the table.
void say_range(u64 reason, u64 lo, u64 hi) {
    // Reason 0 goes through the 1..4 range, fails lo, and prints "unknown".
    const Text* t = reason >= lo && reason <= hi ? text_of(reason) : nullptr;
    serial::puts(t ? t->text : "unknown");
}

}  // namespace

u64 get64(u64 address) { return kstate::get(address, 0); }
void put64(u64 address, u64 value) { kstate::set(address, 0, value); }
// Writes length / 8 whole words, so length 12 fills only the first 8 bytes.
void fill(u64 address, u64 length, u64 word) { arch::fill_words(address, word, length / 8); }
void fill_bytes(u64 address, u64 length, u64 byte) {
    for (u64 i = 0; i < length; ++i) kstate::set8(address + i, byte);
}
void copy(u64 source, u64 destination, u64 n) { arch::copy_octets(destination, source, n); }
u64 head(Kd kd) { return kd + layout::ELF_HEAD; }
u64 yes(bool flag) { return flag ? 1 : 0; }
// True for a space or a tab only.
bool ist_luecke(u64 byte) { return byte == 0x20 || byte == 0x09; }

// Returning the reason lets a caller write return fail(kd, X) in one step.
u64 fail(Kd kd, u64 reason) {
    set_word(kd, W_REASON, reason);
    return reason;
}
u64 reason(Kd kd) { return word(kd, W_REASON); }
// Words past S_ENTRY read as 0, so only the load summary is reachable here.
u64 summary(Kd kd, u64 w) { return w <= S_ENTRY ? word(kd, w) : 0; }

u64 errno_of(u64 reason) {
    const Text* t = text_of(reason);
    // A code not in the table counts as an exec format error.
    return t ? t->err : errno_::enoexec;
}

void say_text(u64 reason) {
    if (reason <= 4)
        say_range(reason, 1, 4);
    else if (reason <= 9)
        say_range(reason, 5, 9);
    else if (reason <= 14)
        say_range(reason, 10, 14);
    else if (reason <= 18)
        say_range(reason, 15, 18);
    else if (reason <= 24)
        say_range(reason, 19, 24);
    else
        say_range(reason, 25, 31);
}

void say_reason(u64 reason) {
    serial::puts("elf: refused, reason ");
    serial::dec(reason);
    serial::puts("  ");
    say_text(reason);
    serial::nl();
}

u64 read_header(Kd kd, u64 inode) {
    u64 size = fs::inode_size(kd, inode);
    if (size < EHDR) return SHORT_FILE;
    u64 h = head(kd);
    // Zeroes the header and all 16 program-header slots (64 + 16 * 56 = 960 bytes) before the
    // read.
    fill(h, EHDR + PHMAX * PHENT, 0);
    if (fs::read_at(kd, inode, 0, h, EHDR) != EHDR) return SHORT_READ;
    if (h32(kd, 0) != 0x464C457F) return BAD_MAGIC;
    if (kstate::get8(h + 4) != 2) return BAD_CLASS;
    if (kstate::get8(h + 5) != 1) return BAD_DATA;
    if (kstate::get8(h + 6) != 1) return BAD_VERSION;
    u64 type = h16(kd, 0x10);
    if (type != ET_EXEC && type != ET_DYN) return BAD_TYPE;
    if (h16(kd, 0x12) != 0x3E) return BAD_MACHINE;
    if (h32(kd, 0x14) != 1) return BAD_VERSION;
    // Offsets 0x34 and 0x36 hold the header and program-header entry sizes; both must match this
    // loader's fixed sizes.
    if (h16(kd, 0x34) != EHDR || h16(kd, 0x36) != PHENT) return BAD_SIZES;
    u64 phnum = h16(kd, 0x38);
    if (phnum == 0 || phnum > PHMAX) return BAD_PHNUM;
    u64 phoff = h64(kd, 0x20);
    // Testing phoff > size before subtracting keeps size - phoff from wrapping; phnum * PHENT is
    // at most 896.
    if (phoff < EHDR || phoff > size || size - phoff < phnum * PHENT) return PH_PAST_END;
    if (fs::read_at(kd, inode, phoff, h + EHDR, phnum * PHENT) != phnum * PHENT) return SHORT_READ;
    return OK;
}

u64 segment(Kd kd, u64 slot, u64 inode, u64 phdr, u64 file_size, u64 bias) {
    u64 vaddr = get64(phdr + 0x10), offset = get64(phdr + 0x08);
    u64 filesz = get64(phdr + 0x20), memsz = get64(phdr + 0x28);
    u64 flags = kstate::get32(phdr + 0x04);
    // Bounding vaddr and bias separately before adding them keeps va from wrapping.
    if (vaddr > WINDOW_END || bias > WINDOW_END) return OUTSIDE;
    u64 va = vaddr + bias;
    if (memsz == 0) return OK;
    if (filesz > memsz) return FILESZ_OVER;
    if (offset > file_size || filesz > file_size - offset) return SEG_PAST_END;
    // Compared as memsz against WINDOW_END - va, the end check cannot overflow.
    if (va < WINDOW_LOW || va >= WINDOW_END || memsz > WINDOW_END - va) return OUTSIDE;
    u64 pgoff = va % PAGE;
    // Without a bias both addresses must be page aligned; with one, va and offset need only the
    // same page offset, e.g. 0x40100123 and 0x1123.
    if (bias == 0 ? (pgoff != 0 || offset % PAGE != 0) : pgoff != offset % PAGE) return UNALIGNED;
    // Whole pages covering the segment: pgoff 0x123 and memsz 0x2000 give (0x3122 + 0xFFF) /
    // 0x1000 = 3 pages.
    u64 span = (pgoff + memsz + PAGE - 1) / PAGE * PAGE;
    u64 first = va - pgoff, file_base = offset - offset % PAGE;
    bool nobss = kstate::mode_on(kd, mode::nobss);
    u64 since = time_::tsc();
    for (u64 i = 0; i < span; i += PAGE) {
        if (i != 0) between_pages(kd, &since);
        u64 frame;
        // A page already mapped belongs to an earlier segment; only a biased image may share it,
        // and it keeps that page's frame and flags.
        if (proc::page_free(kd, slot, first + i)) {
            frame = proc::map_page(kd, slot, first + i, (flags & PF_W) != 0, (flags & PF_X) != 0);
            if (frame == 0) return NO_FRAMES;
            // Uncovered bytes keep this pattern with "nobss", to show a missing clear.
            fill(frame, PAGE, 0xAAAAAAAAAAAAAAAAull);
            if (!nobss) fill(frame, PAGE, 0);
        } else {
            if (bias == 0) return SHARED_PAGE;
            frame = proc::translate(kd, slot, first + i) & ~(PAGE - 1);
            if (frame == 0) return SHARED_PAGE;
        }
        // lo..hi is the file-backed part of this page. With pgoff 0x123 and filesz 0x1500: page 0
        // reads 0x123..0x1000, page 1 reads 0..0x623, page 2 reads nothing and keeps the fill.
        u64 lo = i == 0 ? pgoff : 0;
        u64 hi = 0;
        if (i < pgoff + filesz) {
            u64 left = pgoff + filesz - i;
            hi = left < PAGE ? left : PAGE;
        }
        if (lo < hi) {
            u64 st = staging(kd);
            if (st == 0) return NO_FRAMES;
            // File bytes pass through the staging page before the copy into the process frame.
            if (fs::read_at(kd, inode, file_base + i + lo, st, hi - lo) != hi - lo) return SHORT_READ;
            copy(st, frame + lo, hi - lo);
        }
    }
    return OK;
}

void say_segment(Kd kd, u64 slot, u64 phdr, u64 bias) {
    u64 va = get64(phdr + 0x10) + bias;
    u64 flags = kstate::get32(phdr + 0x04);
    serial::puts("elf: seg ");
    serial::dec(flags);
    serial::puts(" v=");
    serial::hex(va);
    serial::puts(" f=");
    serial::hex(proc::translate(kd, slot, va));
    serial::puts(" filesz=");
    serial::dec(get64(phdr + 0x20));
    serial::puts(" memsz=");
    serial::dec(get64(phdr + 0x28));
    serial::puts(" w=");
    serial::dec(yes((flags & PF_W) != 0));
    serial::puts(" x=");
    serial::dec(yes(proc::page_exec(kd, slot, va)));
    serial::nl();
}

u64 image_end(Kd kd, u64 bias) {
    u64 end = 0;
    u64 phnum = h16(kd, 0x38);
    for (u64 k = 0; k < phnum && k < PHMAX; ++k) {
        u64 ph = head(kd) + EHDR + k * PHENT;
        if (kstate::get32(ph) != PT_LOAD || get64(ph + 0x28) == 0) continue;
        u64 va = 0, top = 0;
        // Any segment whose address or top wraps makes the whole answer 0.
        if (!add_ok(get64(ph + 0x10), bias, &va) || !add_ok(va, get64(ph + 0x28), &top)) return 0;
        if (top > end) end = top;
    }
    return end;
}

u64 load_at(Kd kd, u64 slot, u64 inode, u64 bias) {
    u64 r = read_header(kd, inode);
    if (r != OK) return r;
    u64 size = fs::inode_size(kd, inode);
    u64 phoff = h64(kd, 0x20), phnum = h16(kd, 0x38);
    u64 phdr = 0, segments = 0, bytes = 0, pages = 0;
    for (u64 k = 0; k < phnum; ++k) {
        u64 ph = head(kd) + EHDR + k * PHENT;
        if (kstate::get32(ph) != PT_LOAD || get64(ph + 0x28) == 0) continue;
        r = segment(kd, slot, inode, ph, size, bias);
        if (r != OK) return r;
        u64 off = get64(ph + 0x08), filesz = get64(ph + 0x20), memsz = get64(ph + 0x28);
        // The load segment whose file range covers phoff gives the program headers' user address;
        // phdr stays 0 when none does.
        if (phoff >= off && phoff - off < filesz) phdr = get64(ph + 0x10) + bias + (phoff - off);
        say_segment(kd, slot, ph, bias);
        ++segments;
        bytes += filesz;
        pages += (memsz + PAGE - 1) / PAGE;
    }
    if (segments == 0) return NO_LOAD;
    u64 entry = wrap_add(h64(kd, 0x18), bias);
    // Checked only after every segment is mapped, since the entry may lie in any of them.
    if (!proc::page_exec(kd, slot, entry & ~(PAGE - 1))) return BAD_ENTRY;
    // Order must match S_BYTES..S_ENTRY; the summary is written only when the whole load succeeds.
    const u64 words[] = {bytes, pages, segments, phdr, phnum, entry};
    for (u64 i = 0; i <= S_ENTRY; ++i) set_word(kd, i, words[i]);
    return OK;
}

// Bias 0 takes the fixed-address path, which requires page-aligned segments and refuses shared
// pages.
u64 load(Kd kd, u64 slot, u64 inode) { return load_at(kd, slot, inode, 0); }

}  // namespace elf
