/*
 * Serves the device directory through the vfs operation record. A fixed table maps node ids 1 to
 * NODES to a name, type, mode and block device, and each d_ operation first advances the vfs tick.
 * Lookups and listings answer from that table, and they hide the usb node while no such device is
 * present. Reads and writes go by node: the sinks and sources answer in place, and the kernel log
 * goes through klog_read and klog_write. Block nodes go through block_read and block_write, which
 * take the file-system lock and pass every block through the one shared bounce buffer while it is
 * held.
 */
#include "kernel/fs/devfs.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/desk/session.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/rand.hpp"
#include "kernel/sync/fslock.hpp"

namespace devfs {

namespace {


// One table row; the row for node id k is NODE[k - 1].
struct Node {
    const char* name;
    u64 type;
    u64 mode;
    u64 dev;  // block device number, NOT_BLOCK for character nodes
};

// Row order fixes the ids: each row's position plus one must equal the header's N_ constant of the
// same name, and listings follow this order.
constexpr Node NODE[NODES] = {
    {"null", vfs::N_CHR, 0666, NOT_BLOCK},     {"zero", vfs::N_CHR, 0666, NOT_BLOCK},
    {"random", vfs::N_CHR, 0644, NOT_BLOCK},   {"urandom", vfs::N_CHR, 0644, NOT_BLOCK},
    {"tty", vfs::N_CHR, 0666, NOT_BLOCK},      {"console", vfs::N_CHR, 0600, NOT_BLOCK},
    {"fb", vfs::N_CHR, 0600, NOT_BLOCK},       {"hda", vfs::N_BLK, 0600, blk::DEV_ATA0},
    {"hdb", vfs::N_BLK, 0600, blk::DEV_ATA1},  {"ram0", vfs::N_BLK, 0600, blk::DEV_RAM},
    {"nvme0", vfs::N_BLK, 0600, blk::DEV_NVME}, {"usb", vfs::N_BLK, 0600, blk::DEV_USB0},
    // What the kernel logged is for the administrator.
    {"klog", vfs::N_CHR, 0600, NOT_BLOCK},
};

// Ids 1 to NODES index the table; ROOT (100), 0 and NOT_BLOCK fall outside it.
bool valid(u64 node) { return node >= 1 && node <= NODES; }
// One fixed buffer at DEVFS_BOUNCE past kd, shared by every caller; block_read and block_write
// touch it only between enter and leave.
u8* bounce(Kd kd) { return reinterpret_cast<u8*>(kd + layout::DEVFS_BOUNCE); }
u64 min(u64 a, u64 b) { return a < b ? a : b; }

// Copies without a bound: out needs room for the longest table name plus its NUL, 8 bytes for
// "urandom" or "console".
void put_name(const char* s, char* out) {
    u64 i = 0;
    for (; s[i] != 0; ++i) out[i] = s[i];
    out[i] = 0;
}

// Bytes of the device from off on, n clipped to its end; 0 at or past it.
u64 clip(Kd kd, u64 dev, u64 off, u64 n) {
    u64 blocks = blk::blocks_on(kd, dev);
    // Clamping the block count keeps blocks * BLOCK from wrapping; a larger device reads as ending
    // at the largest whole-block size.
    if (blocks > ~0ull / blk::BLOCK) blocks = ~0ull / blk::BLOCK;
    u64 size = blocks * blk::BLOCK;
    if (off >= size) return 0;
    // With a device of 4 blocks, off 3 * BLOCK + 1 and n 2 * BLOCK give BLOCK - 1; off 4 * BLOCK
    // gives 0, so the callers' loops do nothing.
    return min(n, size - off);
}

}  // namespace

vfs::Ops& ops(vfs::Ops& rec) {
    // Fills the caller's record with the d_ operations in vfs::Ops order and returns it, so the
    // result can be used in place.
    rec = vfs::Ops{d_lookup, d_readdir, d_attr, d_read, d_write, d_create, d_unlink, d_rename, d_trunc, 0x11f, "dev"};
    return rec;
}

u64 node_root(Kd) { return ROOT; }
void tick(Kd kd) { vfs::tick(kd); }

bool is_tty(u64 node) { return node == N_TTY || node == N_CONSOLE; }
bool is_fb(u64 node) { return node == N_FB; }
// The device number is the node id itself, so hda reports 8.
u64 rdev_of(u64 node) { return node; }
u64 block_of(u64 node) { return valid(node) ? NODE[node - 1].dev : NOT_BLOCK; }
bool is_block(u64 node) { return block_of(node) != NOT_BLOCK; }

u64 mode_of(u64 node) {
    if (node == ROOT) return 0755;
    return valid(node) ? NODE[node - 1].mode : 0;
}

bool may_open(Kd kd, u64 task, u64 node, u64 want) {
    if (perm::host_root(kd, task)) return true;
    // The console is the seat's: its output shares the line with the
    // kernel's log, so nobody else opens it.
    if (node == N_CONSOLE) return session::seat_owner(kd, task);
    // The raw disk is the host's, whatever a container's ids or the modes say.
    if (is_block(node) && ctr::ctr_of(kd, task) != 0) return false;
    // Only the low three mode bits count here: want 4 on 0644 (random) gives 4 and passes, 0600
    // gives 0 and fails, and want 6 on 0644 fails for lack of the 2 bit.
    u64 other = mode_of(node) & 7;
    return (other & want) == want;
}

// Every valid id exists except usb, which exists only while the block layer reports a device on
// DEV_USB0.
bool da(Kd kd, u64 node) {
    if (!valid(node)) return false;
    if (node == N_USB) return blk::present_on(kd, blk::DEV_USB0) != 0;
    return true;
}

bool name_at(u64 node, char* buf) {
    if (!valid(node)) return false;
    put_name(NODE[node - 1].name, buf);
    return true;
}

// Stops at the first differing byte or at the end of a; the strings are equal only if b ends at
// that same point.
bool streq(const char* a, const char* b) {
    u64 i = 0;
    for (; a[i] != 0 && a[i] == b[i]; ++i) {}
    return a[i] == b[i];
}

u64 d_lookup(Kd kd, u64, const char* path) {
    tick(kd);
    while (*path == '/') ++path;
    // Leading slashes go, so "", "/" and "//" all name the directory itself; any slash left after
    // a name, deeper or trailing, fails, since there are no subdirectories.
    if (*path == 0) return ROOT;
    for (u64 i = 0; path[i] != 0; ++i)
        if (path[i] == '/') return 0;
    for (u64 id = 1; id <= NODES; ++id)
        if (streq(NODE[id - 1].name, path)) return da(kd, id) ? id : 0;
    return 0;
}

// Positions 2 and on count the nodes that exist, so an absent node leaves
// no hole that would end a listing early.
u64 d_readdir(Kd kd, u64, u64 dir, u64 n, char* name) {
    tick(kd);
    if (dir != ROOT) return 0;
    // Positions 0 and 1 both name the directory itself, so both report ROOT.
    if (n == 0 || n == 1) {
        put_name(n == 0 ? "." : "..", name);
        return ROOT;
    }
    // With no USB device, n 13 gives want 11: nodes 1 to 11 use it up, 12 is skipped, and 13,
    // klog, is returned. n 14 finds nothing and returns 0.
    u64 want = n - 2;
    for (u64 id = 1; id <= NODES; ++id) {
        if (!da(kd, id)) continue;
        if (want == 0) {
            name_at(id, name);
            return id;
        }
        --want;
    }
    return 0;
}

u64 d_attr(Kd kd, u64, u64 node, u64 which) {
    tick(kd);
    switch (which) {
        case vfs::attr::type:
            if (node == ROOT) return vfs::N_DIR;
            return valid(node) ? NODE[node - 1].type : vfs::N_NONE;
        case vfs::attr::size: {
            if (!is_block(node)) return 0;
            u64 blocks = blk::blocks_on(kd, block_of(node));
            // The byte size saturates at ~0 instead of wrapping; character nodes report 0.
            return blocks > ~0ull / blk::BLOCK ? ~0ull : blocks * blk::BLOCK;
        }
        case vfs::attr::mode: return mode_of(node);
        case vfs::attr::links: return 1;
        // For table nodes this is the node id, the same as rdev_of; the directory reports 0.
        case vfs::attr::dev: return valid(node) ? node : 0;
        case vfs::attr::blksize: return blk::BLOCK;
        default: return 0;  // owner and group: root
    }
}

u64 d_read(Kd kd, u64, u64 node, u64 off, u64 kbuf, u64 n) {
    tick(kd);
    switch (node) {
        case N_ZERO: {
            u8* p = reinterpret_cast<u8*>(kbuf);
            // off is ignored: every requested byte becomes zero, whatever the position.
            for (u64 i = 0; i < n; ++i) p[i] = 0;
            return n;
        }
        case N_RANDOM:
        case N_URANDOM: return rand_::bytes(kd, kbuf, n);
        case N_KLOG: return klog_read(kd, off, kbuf, n);
        // null, tty, console and fb fall here and return 0 bytes.
        default: return is_block(node) ? block_read(kd, block_of(node), off, kbuf, n) : 0;
    }
}

u64 d_write(Kd kd, u64, u64 node, u64 off, u64 kbuf, u64 n) {
    tick(kd);
    switch (node) {
        case N_NULL:
        // Both sinks take every byte and keep none, reporting all n as written.
        case N_ZERO: return n;
        case N_KLOG: return klog_write(kd, kbuf, n);
        // random, urandom, tty, console and fb accept nothing here and return 0.
        default: return is_block(node) ? block_write(kd, block_of(node), off, kbuf, n) : 0;
    }
}

// The node list is fixed: create, unlink, rename and truncate change no node and only advance the
// tick.
u64 d_create(Kd kd, u64, const char*, u64) {
    tick(kd);
    return 0;
}
u64 d_unlink(Kd kd, u64, const char*) {
    tick(kd);
    return 1;
}
u64 d_rename(Kd kd, u64, const char*, const char*) {
    tick(kd);
    return 1;
}
u64 d_trunc(Kd kd, u64, u64) {
    tick(kd);
    return 0;
}

// Block and klog reads hold this lock from start to end, which also keeps the shared bounce buffer
// to one user at a time.
u64 enter(Kd kd) { return fslock::enter(kd); }

void leave(Kd kd, u64 token) { fslock::leave(kd, token); }

u64 block_read(Kd kd, u64 dev, u64 off, u64 kbuf, u64 n) {
    u64 t = enter(kd);
    // n is cut to what lies on the device, so a read at or past its end returns 0.
    n = clip(kd, dev, off, n);
    u8* out = reinterpret_cast<u8*>(kbuf);
    u8* b = bounce(kd);
    u64 done = 0;
    while (done < n) {
        // Each pass copies one block's share. For off 10 and n 2 * BLOCK, the passes copy BLOCK -
        // 10 bytes from offset 10 of the first block, then a whole block, then 10 bytes.
        u64 pos = off + done, in = pos % blk::BLOCK;
        u64 chunk = min(blk::BLOCK - in, n - done);
        // A failed block read stops the loop, so the count returned covers only the bytes copied
        // before it.
        if (blk::read_on(kd, dev, pos / blk::BLOCK, reinterpret_cast<u64>(b)) == 0) break;
        for (u64 i = 0; i < chunk; ++i) out[done + i] = b[in + i];
        done += chunk;
    }
    leave(kd, t);
    return done;
}

u64 block_write(Kd kd, u64 dev, u64 off, u64 kbuf, u64 n) {
    u64 t = enter(kd);
    n = clip(kd, dev, off, n);
    const u8* src = reinterpret_cast<const u8*>(kbuf);
    u8* b = bounce(kd);
    u64 done = 0;
    while (done < n) {
        u64 pos = off + done, in = pos % blk::BLOCK, lba = pos / blk::BLOCK;
        u64 chunk = min(blk::BLOCK - in, n - done);
        // A partial block is read first so the bytes around the written span keep their contents;
        // a whole block is overwritten and needs no read.
        if (chunk < blk::BLOCK && blk::read_on(kd, dev, lba, reinterpret_cast<u64>(b)) == 0) break;
        for (u64 i = 0; i < chunk; ++i) b[in + i] = src[done + i];
        // Each block is written back before the next one, so on failure done counts only blocks
        // already written.
        if (blk::write_on(kd, dev, lba, reinterpret_cast<u64>(b)) == 0) break;
        done += chunk;
    }
    leave(kd, t);
    return done;
}

u64 klog_read(Kd kd, u64 off, u64 kbuf, u64 n) {
    u64 t = enter(kd);
    u8 line[256];
    u8* out = reinterpret_cast<u8*>(kbuf);
    u64 pos = 0, got = 0;
    // last is taken once, so lines logged during this read are left for a later one.
    u64 last = klog::seq(kd);
    // pos counts bytes across the held lines from the oldest, and off is measured in that stream;
    // a first sequence of 0 yields nothing.
    for (u64 s = klog::first_seq(kd); s != 0 && s <= last && got < n; ++s) {
        u64 len = klog::line_at(kd, s, line, 255);
        if (len == 0) continue;  // no longer held
        for (u64 i = 0; i < len && got < n; ++i, ++pos)
            if (pos >= off) out[got++] = line[i];
    }
    leave(kd, t);
    return got;
}

u64 klog_write(Kd kd, u64 kbuf, u64 n) {
    const char* in = reinterpret_cast<const char*>(kbuf);
    u64 k = 0;
    while (k < n && k < KLOG_LINE && in[k] != '\n') ++k;
    char text[KLOG_LINE + 1];
    // The length that escape returns places the terminator, and text keeps one byte past KLOG_LINE
    // for it.
    text[serial::escape(in, k, text, KLOG_LINE)] = 0;
    klog::say(kd, klog::INFO, "prog", text);
    return n;
}

}  // namespace devfs
