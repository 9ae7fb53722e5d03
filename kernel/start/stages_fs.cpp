// The file-system and disk boot stages: a RAM disk formatted, filled to its
// limit and emptied again, and a fresh ofs on the ATA primary master.
#include "kernel/block/blk.hpp"
#include "kernel/diag/hw.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/start/kmain.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/kutil.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"

namespace kmain {

namespace {

// The RAM disk takes 256 frames for its 2048 blocks. The ATA file system is limited to 2048
// blocks.
constexpr u64 RAM_FRAMES = 256, RAM_BLOCKS = 2048, ATA_BLOCKS = 2048;
// LIMIT_WRITES page writes ask for 300 * 4096 = 1228800 bytes in all. BIG is smaller than one
// pattern page.
constexpr u64 BIG = 1500, LIMIT_WRITES = 300, PAGE = 4096;

u64 yes(bool b) { return b ? 1 : 0; }
// Turns a pointer into the u64 address that fs read_at and write_at take.
u64 a(const void* p) { return reinterpret_cast<u64>(p); }

// Compares exactly n bytes and does not look for a terminator.
bool same(const u8* x, const char* y, u64 n) {
    for (u64 i = 0; i < n; ++i)
        if (x[i] != static_cast<u8>(y[i])) return false;
    return true;
}

void put(const char* label, u64 v) {
    serial::puts(label);
    serial::dec(v);
}

}  // namespace

void filesystem(Kd kd) {
    if (kstate::mode_on(kd, mode::nofs)) {
        serial::puts("fs: skipped");
        serial::nl();
        return;
    }
    // frame_run returns 0 when it fails, and the stage then ends without printing more.
    u64 base = mem::frame_run(kd, RAM_FRAMES);
    if (base == 0) return;
    blk::ram_init(kd, base, RAM_BLOCKS);
    serial::puts("fs: disk=");
    serial::hex(base);
    put("  blocks=", blk::blocks(kd));
    serial::nl();
    // Mount is tried on the unformatted disk first; its result is printed before the format.
    put("fs: mount unformatted=", yes(fs::mount(kd)));
    serial::nl();
    bool f = fs::format(kd);
    put("fs: format ", yes(f));
    put("=", yes(fs::mount(kd)));
    put("  free=", fs::free_blocks(kd));
    put("  inodes=", fs::used_inodes(kd));
    serial::nl();

    // The pattern page and the read-back buffer after it.
    u64 buf = mem::frame_run(kd, 2);
    if (buf == 0) return;
    char* pattern = reinterpret_cast<char*>(buf);
    u8* back = reinterpret_cast<u8*>(buf + PAGE);
    // The pattern repeats the digits 0 to 9, so byte 1234 holds '4'.
    for (u64 i = 0; i < PAGE; ++i) pattern[i] = static_cast<char>('0' + i % 10);
    static const char SMALL[] = "krul round 62\n";
    u64 ino = fs::create_path(kd, "/hello.txt", fs::T_FILE);
    // The read asks for 64 bytes, more than the 14 written, so r shows how many the file actually
    // gave back.
    u64 w = fs::write_at(kd, ino, 0, a(SMALL), 14), r = fs::read_at(kd, ino, 0, a(back), 64);
    put("fs: small wrote=", w);
    put("  read=", r);
    put("  same=", yes(same(back, SMALL, 14)));
    serial::nl();

    fs::create_path(kd, "/docs", fs::T_DIR);
    u64 big = fs::create_path(kd, "/docs/big.bin", fs::T_FILE);
    w = fs::write_at(kd, big, 0, a(pattern), BIG);
    r = fs::read_at(kd, big, 0, a(back), BIG);
    put("fs: big wrote=", w);
    put("  read=", r);
    put("  same=", yes(same(back, pattern, BIG)));
    put("  free=", fs::free_blocks(kd));
    serial::nl();

    // Writes go on after the disk is full; those write nothing.
    u64 lim = fs::create_path(kd, "/limit.bin", fs::T_FILE), asked = 0, wrote = 0;
    // Each write lands one page further on. Once the disk is full, write_at returns 0, so wrote
    // stays below asked.
    for (u64 i = 0; i < LIMIT_WRITES; ++i) {
        asked += PAGE;
        wrote += fs::write_at(kd, lim, i * PAGE, a(pattern), PAGE);
    }
    put("fs: limit asked=", asked);
    put("  wrote=", wrote);
    put("  size=", fs::inode_size(kd, lim));
    serial::nl();
    // Removing the limit file frees its blocks before the listing and free-block counts.
    fs::unlink_path(kd, "/limit.bin");

    hw::list_dir(kd, "/", "fs: list ");
    hw::list_dir(kd, "/docs", "fs: subdir ");
    // The free count is taken before big.bin is unlinked, so after and of can be compared.
    u64 f0 = fs::free_blocks(kd);
    put("fs: unlink ", yes(fs::unlink_path(kd, "/docs/big.bin")));
    put("  gone=", yes(fs::path(kd, "/docs/big.bin") == 0));
    put("  after=", fs::free_blocks(kd));
    put(" of ", f0);
    serial::nl();
    serial::puts("fs: done");
    serial::nl();
    mem::frame_free_run(kd, buf, 2);
}

void ata_disk(Kd kd) {
    // Runs only when ata is set and vesk is not.
    if (!kstate::mode_on(kd, mode::ata) || kstate::mode_on(kd, mode::vesk)) {
        serial::puts("ata: skipped");
        serial::nl();
        return;
    }
    if (blk::present(kd) == 0) {
        serial::puts("ata: no drive");
        serial::nl();
        return;
    }
    // Switches the block layer to the ATA drive; the format below then replaces whatever it held.
    blk::use_ata(kd, ATA_BLOCKS);
    serial::puts("ata: drive present");
    serial::nl();
    put("ata: format ", yes(fs::format(kd)));
    put("  mount=", yes(fs::mount(kd)));
    serial::nl();
    static const char LINE[] = "ata disk holds this line r62\n";
    u8 back[64] = {};
    u64 ino = fs::create_path(kd, "/ata.txt", fs::T_FILE);
    // LINE is 29 characters including the newline. back is zeroed and asks for 64 bytes, so r
    // shows the file's length.
    u64 w = fs::write_at(kd, ino, 0, a(LINE), 29), r = fs::read_at(kd, ino, 0, a(back), 64);
    put("ata: wrote=", w);
    put("  read=", r);
    put("  same=", yes(same(back, LINE, 29)));
    serial::nl();
    hw::list_dir(kd, "/", "ata: list ");
}

}  // namespace kmain
