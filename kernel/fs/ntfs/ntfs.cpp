// NTFS, read only.
#include "kernel/fs/ntfs/ntfs.hpp"

#include "kernel/block/blk.hpp"
#include "kernel/fs/fat/fat.hpp"
#include "kernel/fs/fnode.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace ntfs {

namespace {

// Upper bounds on attributes per record, mapping pairs per run list and entries per index node, so
// a damaged volume cannot make a walk endless.
constexpr u64 SECTOR = 512, MAX_ATTRS = 64, MAX_RUNS = 4096, MAX_ENTRIES = 4096;
constexpr u64 MAX_INDEX_RECORDS = 65536;  // of one directory: 256 MiB of index at most
// Records 0 to 15 hold the volume's own metadata files; entries that refer to them are left out of
// listings.
constexpr u64 FIRST_USER_RECORD = 16;
// A file reference keeps the record number in its low 48 bits; the top 16 bits are a sequence
// number and are dropped.
constexpr u64 REF_MASK = 0xFFFFFFFFFFFFull;
constexpr u64 ALL = ~0ull;

u8* at(u64 p) { return reinterpret_cast<u8*>(p); }

u64 buf_offset(u64 which) {
    switch (which) {
        case b::record: return layout::NTFS_BUF_RECORD;
        case b::index: return layout::NTFS_BUF_INDEX;
        case b::sector: return layout::NTFS_BUF_SECTOR;
        case b::look: return layout::NTFS_BUF_LOOK;
        default: return layout::NTFS_BUF_ENTRY;
    }
}

bool sig(u64 p, const char* s) { return at(p)[0] == s[0] && at(p)[1] == s[1] && at(p)[2] == s[2] && at(p)[3] == s[3]; }

// Logs the reason and returns 0, which is the probe's failure result.
u64 refuse(u64 reason) {
    serial::puts("ntfs: nicht ntfs (");
    serial::dec(reason);
    serial::nl();
    return 0;
}

// Sectors per cluster from the boot sector's byte; 0 when out of range.
u64 spc_from(u64 v) {
    // Example: byte 0xF4 means 2^12 = 4096-byte clusters, which is 8 sectors. A cluster smaller
    // than a sector is rounded up to 1 sector.
    if (v <= 0x80) return v;
    u64 exp = 256 - v;
    if (exp > 30) return 0;
    u64 sectors = (1ull << exp) / SECTOR;
    return sectors == 0 ? 1 : sectors;
}

// A record size from its byte; 0 when it cannot be a size at all.
u64 record_from(u64 v, u64 spc) {
    // A byte below 0x80 counts clusters, and any other byte gives 2^(256-v) bytes. Example: 0xF6
    // gives 1024, and 0x02 with 8 sectors per cluster gives 8192.
    if (v < 0x80) return v * spc * SECTOR;
    u64 exp = 256 - v;
    return exp > 30 ? 0 : 1ull << exp;
}

bool in_range(u64 size) { return size >= 512 && size <= MAX_RECORD; }

// The resident value of an attribute when it lies inside the attribute.
bool value_of(u64 attr, u64* start, u64* len) {
    // In a resident header, 0x10 holds the value length and 0x14 its offset. Because voff <= alen
    // is checked first, alen - voff cannot wrap around.
    u64 alen = le32(attr + 4), voff = le16(attr + 0x14), vlen = le32(attr + 0x10);
    if (alen < 0x18 || voff > alen || vlen > alen - voff) return false;
    *start = attr + voff;
    *len = vlen;
    return true;
}

// The data runs of a non-resident attribute when they lie inside it.
bool runs_of(u64 attr, u64* start, u64* end) {
    // 0x20 is the offset of the mapping pairs; a non-resident header is at least 0x40 bytes long.
    u64 alen = le32(attr + 4), off = le16(attr + 0x20);
    if (alen < 0x40 || off > alen) return false;
    *start = attr + off;
    *end = attr + alen;
    return true;
}

// The copy of the MFT's own run list a mount keeps: its length (0 when the
// MFT is taken as one run from its first cluster), then the mapping pairs.
u64 mft_runs(Kd kd, u64 slot) { return kd + layout::NTFS_MFT_RUNS + slot % MOUNTS * layout::NTFS_MFT_RUN_BYTES; }
// The first 8 bytes of each mount's run copy hold its length.
constexpr u64 RUN_ROOM = layout::NTFS_MFT_RUN_BYTES - 8;

}  // namespace

u64 buf(Kd kd, u64 which) { return kd + buf_offset(which); }

// Volume.

namespace {

// Record 0, the MFT's own record, lies at the MFT's first cluster; its
// unnamed data attribute says where every further record lies, as the MFT
// grows in pieces. Without it the MFT is taken as one run.
void mft_laeufe_laden(Kd kd, u64 slot, u64 rec) {
    // The kept length is zeroed before record 0 is read, so mft_lesen takes the MFT as one run
    // from its first cluster; otherwise run bytes left from an earlier mount would be used.
    u64 keep = mft_runs(kd, slot);
    *reinterpret_cast<u64*>(keep) = 0;
    if (!mft_lesen(kd, slot, 0, rec)) return;
    u64 a = attr_suchen(rec, sb(kd, slot).recsz, A_DATA, true), rs = 0, re = 0;
    if (a == 0 || attr_resident(a) || !runs_of(a, &rs, &re)) return;
    // Whole runs only, up to the end marker or the room there is.
    u64 p = rs, n = 0;
    while (p < re && at(p)[0] != 0) {
        // The header's low nibble gives the width of the length and the high nibble the width of
        // the offset. Example: header 0x31 makes a 5-byte pair.
        u64 h = at(p)[0], len = 1 + (h & 15) + (h >> 4);
        if (p + len > re || n + len > RUN_ROOM) break;
        p += len;
        n += len;
    }
    // Only whole pairs are copied, so the kept list ends cleanly; records beyond it are reached
    // through mft_fern.
    for (u64 i = 0; i < n; ++i) at(keep + 8)[i] = at(rs)[i];
    *reinterpret_cast<u64*>(keep) = n;
}

u64 mount_probe_inner(Kd kd, u64 slot) {
    fnode::last_forget(kd, slot);
    State& s = sb(kd, slot);
    s.used = 0;
    u64 bs = buf(kd, b::sector);
    // The boot sector is the partition's first sector. OEM id "NTFS" at 3, bytes per sector at
    // 0x0B, sectors per cluster at 0x0D, total sectors at 0x28, MFT cluster at 0x30, record and
    // index sizes at 0x40 and 0x44.
    if (!rd(kd, slot, mnt::first(kd, slot), bs)) return 0;
    if (!sig(bs + 3, "NTFS")) return refuse(why::oem);
    if (le16(bs + 0x0B) != SECTOR) return refuse(why::sector_size);
    u64 spc = spc_from(at(bs)[0x0D]);
    if (spc == 0 || spc > 128) return refuse(why::cluster);
    u64 total = le64(bs + 0x28), mft = le64(bs + 0x30);
    if (total == 0 || mft == 0) return refuse(why::zero);
    u64 recsz = record_from(at(bs)[0x40], spc), idxsz = record_from(at(bs)[0x44], spc);
    if (!in_range(recsz)) return refuse(why::record);
    if (!in_range(idxsz)) return refuse(why::index);
    u64 part = mnt::blocks(kd, slot);
    // A partition size of 0 is not checked; otherwise a volume claiming more sectors than its
    // partition holds is refused.
    if (part != 0 && part < total) return refuse(why::too_big);
    s = State{1, spc, mft, recsz, idxsz};
    serial::puts("ntfs: spc=");
    serial::dec(spc);
    serial::puts(" recsz=");
    serial::dec(recsz);
    serial::nl();
    u64 rec = buf(kd, b::record);
    // The MFT runs must be loaded before the root record is read, since the root may lie in a
    // later piece of the MFT.
    mft_laeufe_laden(kd, slot, rec);
    if (!mft_lesen(kd, slot, ROOT_RECORD, rec)) {
        // Clearing used makes every later operation on this slot refuse it.
        s.used = 0;
        return refuse(why::root);
    }
    if (!ist_verzeichnis(rec)) {
        s.used = 0;
        return 0;
    }
    // The mount table keeps the root's id for walks into the mount: the
    // record stays this mount's until unmount.
    u64 id = node_get(kd, slot, ROOT_RECORD, 0, 1, D_PLAIN);
    // refs is raised only from 0, so probing the same slot again does not stack references.
    if (id != 0 && nd(kd, id).refs == 0) nd(kd, id).refs = 1;
    return id;
}

}  // namespace

u64 mount_probe(Kd kd, u64 slot) { return fnode::locked<mount_probe_inner>(kd, slot); }

void release(Kd kd, u64 slot) { Tables::release(kd, slot); }
void node_hold(Kd kd, u64 node) { Tables::hold(kd, node); }
void node_drop(Kd kd, u64 node) { Tables::drop(kd, node); }
u64 node_refs(Kd kd, u64 node) { return node >= 1 && node <= NODES ? nd(kd, node).refs : 0; }


bool sektoren_lesen(Kd kd, u64 slot, u64 sector, u64 count, u64 buffer) {
    for (u64 i = 0; i < count; ++i) {
        u64 sec = 0;
        // Each sector number is checked for overflow before it is read; the first failure stops
        // the read and returns false.
        if (!add_ok<u64>(sector, i, &sec) || !rd(kd, slot, sec, buffer + i * SECTOR)) return false;
    }
    return true;
}

// Example: with 8 sectors per cluster and the partition at sector 2048, cluster 4 is sector 2080.
// Returns ALL on overflow.
u64 clus_lba(Kd kd, u64 slot, u64 cluster) {
    u64 sec = 0;
    if (!mul_ok<u64>(cluster, sb(kd, slot).spc, &sec) || !add_ok<u64>(sec, mnt::first(kd, slot), &sec)) return ALL;
    return sec;
}

// The update sequence array (offset at 0x04, count at 0x06) holds the sequence number followed by
// one saved word for each sector. The last two bytes of each sector must equal the sequence
// number, and they are put back from the array. Example: for a 1024-byte record the count is 3,
// and bytes 510 and 1022 are restored.
bool fixup_anwenden(u64 record, u64 length) {
    u64 off = le16(record + 0x04), count = le16(record + 0x06);
    if (count == 0 || (count - 1) * SECTOR > length || off + 2 * count > length) return false;
    u64 seq = le16(record + off);
    for (u64 i = 1; i < count; ++i) {
        u64 end = record + i * SECTOR - 2;
        if (le16(end) != seq) return false;
        fat::put16(end, le16(record + off + 2 * i));
    }
    return true;
}

// Reads n bytes of a stream, starting at byte pos, one 512-byte sector per step; the cluster of
// each step comes from the run list. Example: with 4096-byte clusters, pos 5120 is cluster VCN 1,
// sector 2. A sparse run is filled with zeros.
bool strom_lesen(Kd kd, u64 slot, u64 rs, u64 re, u64 pos, u64 n, u64 dst) {
    u64 cb = sb(kd, slot).spc * SECTOR;
    if (cb == 0) return false;
    for (u64 i = 0; i < n; i += SECTOR) {
        u64 p = 0;
        if (!add_ok<u64>(pos, i, &p)) return false;
        bool found = false;
        u64 c = lauf_suchen(rs, re, p / cb, &found);
        if (!found) return false;
        if (c == 0) {
            zero(dst + i, SECTOR);
            continue;
        }
        u64 base = clus_lba(kd, slot, c), sec = 0;
        if (base == ALL || !add_ok<u64>(base, p % cb / SECTOR, &sec) || !rd(kd, slot, sec, dst + i)) return false;
    }
    return true;
}

namespace {

// The first and last VCN covered by a non-resident piece, at 0x10 and 0x18.
u64 low_vcn(u64 attr) { return le64(attr + 0x10); }
u64 high_vcn(u64 attr) { return le64(attr + 0x18); }

// The non-resident attribute of type in record whose first VCN is vcn.
u64 attr_mit_vcn(u64 record, u64 size, u64 type, u64 vcn) {
    u64 pos = le16(record + 0x14);
    for (u64 i = 0; i < MAX_ATTRS; ++i) {
        if (pos + 8 > size) return 0;
        u64 a = record + pos, t = le32(a), len = le32(a + 4);
        if (t == 0xFFFFFFFF || len < 16 || pos + len > size) return 0;
        if (t == type && at(a)[9] == 0 && !attr_resident(a) && len >= 0x40 && low_vcn(a) == vcn) return a;
        pos += len;
    }
    return 0;
}

// Declared ahead because mft_holen and mft_fern call each other.
bool mft_holen(Kd kd, u64 slot, u64 r, u64 buffer, u64 depth);

// An extension record of base, read into buffer.
bool erweiterung_lesen(Kd kd, u64 slot, u64 r, u64 base, u64 buffer, u64 depth) {
    // The base reference at 0x20 must name base, so a record that belongs to another file is
    // rejected.
    return mft_holen(kd, slot, r, buffer, depth) && (le64(buffer + 0x20) & REF_MASK) == base;
}

// Record r beyond the MFT runs this mount keeps (they are cut at their
// room, and an MFT that grew in many pieces continues in extension records
// of record 0): record 0 is read into buffer, the piece of its data that
// holds r found, directly or through its attribute list, and the sectors of
// r worked out before buffer is overwritten by them.
bool mft_fern(Kd kd, u64 slot, u64 r, u64 buffer, u64 depth) {
    State& s = sb(kd, slot);
    u64 cb = s.spc * SECTOR, pos = 0;
    if (cb == 0 || !mul_ok<u64>(r, s.recsz, &pos)) return false;
    // Example: with 1024-byte records and 4096-byte clusters, record 100 starts at byte 102400,
    // which is VCN 25.
    u64 vcn = pos / cb;
    // Record 0 is read at depth + 1, so it must lie within the kept runs; mft_holen never calls
    // mft_fern again, which keeps the recursion to one level.
    if (!mft_holen(kd, slot, 0, buffer, depth + 1)) return false;
    u64 a = attr_suchen(buffer, s.recsz, A_DATA, true);
    bool listed = attr_suchen(buffer, s.recsz, A_LIST, true) != 0;
    if (a != 0 && (attr_resident(a) || le32(a + 4) < 0x40)) return false;
    if (a == 0 || (listed && (vcn < low_vcn(a) || vcn > high_vcn(a)))) {
        u64 rn = 0, first = 0;
        if (!liste_suchen(kd, slot, buffer, vcn, &rn, &first)) return false;
        // rn 0 means the piece lies in record 0 itself, which is already in the buffer.
        if (rn != 0 && !erweiterung_lesen(kd, slot, rn, 0, buffer, depth + 1)) return false;
        a = attr_mit_vcn(buffer, s.recsz, A_DATA, first);
        if (a == 0 || vcn > high_vcn(a)) return false;
    }
    // The runs of a listed piece count from its own first VCN.
    u64 rs = 0, re = 0, low = listed ? low_vcn(a) : 0;
    if (!runs_of(a, &rs, &re)) return false;
    constexpr u64 MOST = MAX_RECORD / SECTOR;
    // Every sector address is worked out before any read, because the reads overwrite the buffer
    // that holds the runs.
    u64 lba[MOST], n = (s.recsz + SECTOR - 1) / SECTOR;
    for (u64 i = 0; i < n && i < MOST; ++i) {
        u64 p = pos + i * SECTOR;
        bool found = false;
        u64 c = p / cb >= low ? lauf_suchen(rs, re, p / cb - low, &found) : 0;
        // The MFT has no holes, so a sparse cluster fails the read.
        if (!found || c == 0) return false;
        u64 base = clus_lba(kd, slot, c);
        if (base == ALL || !add_ok<u64>(base, p % cb / SECTOR, &lba[i])) return false;
    }
    for (u64 i = 0; i < n && i < MOST; ++i)
        if (!rd(kd, slot, lba[i], buffer + i * SECTOR)) return false;
    return true;
}

bool mft_holen(Kd kd, u64 slot, u64 r, u64 buffer, u64 depth) {
    State& s = sb(kd, slot);
    if (s.recsz < 1 || s.recsz > MAX_RECORD) return false;
    u64 runs = mft_runs(kd, slot), len = *reinterpret_cast<u64*>(runs);
    // Kept runs are used only when their length word is plausible. Otherwise the MFT is read as
    // one run from s.mft.
    if (len != 0 && len <= RUN_ROOM) {
        bool kept = false;
        u64 cb = s.spc * SECTOR, pos = 0;
        // The call is made only to learn whether the record's cluster is in the kept runs; the
        // cluster it returns is not used.
        if (cb != 0 && mul_ok<u64>(r, s.recsz, &pos)) lauf_suchen(runs + 8, runs + 8 + len, pos / cb, &kept);
        if (kept) {
            if (!strom_lesen(kd, slot, runs + 8, runs + 8 + len, r * s.recsz, s.recsz, buffer)) return false;
        } else if (depth != 0 || r == 0 || !mft_fern(kd, slot, r, buffer, depth)) {
            return false;
        }
    } else {
        u64 base = clus_lba(kd, slot, s.mft), sector = 0;
        if (base == ALL || !add_ok<u64>(base, r * s.recsz / SECTOR, &sector)) return false;
        if (!sektoren_lesen(kd, slot, sector, (s.recsz + SECTOR - 1) / SECTOR, buffer)) return false;
    }
    // A record must carry "FILE", pass its fixups, and have the in-use flag 0x0001 at 0x16.
    if (!sig(buffer, "FILE") || !fixup_anwenden(buffer, s.recsz)) return false;
    return (le16(buffer + 0x16) & 0x0001) != 0;
}

// The entries of an attribute list lie from e to end; f(entry) for each
// whole one, until it says stop. The position after the last whole entry.
template <class F>
u64 eintraege(u64 e, u64 end, F f, bool* stop) {
    // An entry of the attribute list is at least 0x1A bytes long, with its length at 4. The
    // position returned lets a windowed reader go on from the last whole entry.
    while (e + 0x1A <= end) {
        u64 len = le16(e + 4);
        if (len < 0x1A || e + len > end) break;
        if (f(e)) {
            *stop = true;
            break;
        }
        e += len;
    }
    return e;
}

// f(entry) for each entry of the attribute list of rec, resident or not (a
// non-resident one is read through a window of three sectors).
template <class F>
bool liste_durchgehen(Kd kd, u64 slot, u64 rec, F f) {
    State& s = sb(kd, slot);
    u64 a = attr_suchen(rec, s.recsz, A_LIST, true);
    if (a == 0) return false;
    bool stop = false;
    if (attr_resident(a)) {
        u64 vs = 0, vl = 0;
        if (!value_of(a, &vs, &vl)) return false;
        eintraege(vs, vs + vl, f, &stop);
        return true;
    }
    // Returns false when there is no list or it cannot be read, and true otherwise, even after f
    // asked to stop.
    u64 rs = 0, re = 0, size = attr_groesse(a), win = kd + layout::NTFS_LIST_WINDOW;
    constexpr u64 WIN = 3 * SECTOR;
    // Real lists hold some thousand entries at most.
    if (!runs_of(a, &rs, &re) || size > 256 * 1024) return false;
    for (u64 pos = 0; pos < size && !stop;) {
        // Example: at list offset 1300 the window starts at 1024 and reads up to three sectors, so
        // entries begin at window + 276.
        u64 base = pos / SECTOR * SECTOR, have = size - base < WIN ? size - base : WIN;
        if (!strom_lesen(kd, slot, rs, re, base, (have + SECTOR - 1) / SECTOR * SECTOR, win)) return false;
        // Translates the window address back into an offset within the list.
        u64 next = eintraege(win + (pos - base), win + have, f, &stop) - win + base;
        // Without progress the walk stops, which keeps it from looping forever.
        if (next == pos) break;  // an entry longer than the window, or a broken one
        pos = next;
    }
    return true;
}

}  // namespace

bool mft_lesen(Kd kd, u64 slot, u64 r, u64 buffer) { return mft_holen(kd, slot, r, buffer, 0); }

// Chooses the unnamed data entry (type A_DATA, name length at 6 zero) with the greatest start VCN
// not above vcn. Example: pieces starting at 0, 300 and 700, with vcn 500, give 300. When nothing
// fits, start is 0 and the result is false.
bool liste_suchen(Kd kd, u64 slot, u64 rec, u64 vcn, u64* record, u64* start) {
    bool found = false;
    u64 best = 0;
    liste_durchgehen(kd, slot, rec, [&](u64 e) {
        if (le32(e) != A_DATA || at(e)[6] != 0) return false;
        u64 first = le64(e + 8);
        if (first > vcn) return false;
        // When two entries share a start VCN, the later one wins.
        if (!found || first >= best) {
            found = true;
            best = first;
            *record = le64(e + 0x10) & REF_MASK;
        }
        return false;
    });
    *start = best;
    return found;
}

// Returns the data piece that holds vcn, either in rec or in an extension record read into ext.
// ext is overwritten, so a piece found earlier in ext is lost.
u64 stueck_suchen(Kd kd, u64 slot, u64 r, u64 rec, u64 ext, u64 vcn) {
    u64 size = sb(kd, slot).recsz;
    u64 a = attr_suchen(rec, size, A_DATA, true);
    // Without an attribute list the one attribute holds every run.
    bool listed = attr_suchen(rec, size, A_LIST, true) != 0;
    bool whole = a != 0 && !attr_resident(a) && le32(a + 4) >= 0x40;
    if (whole && (!listed || (vcn >= low_vcn(a) && vcn <= high_vcn(a)))) return a;
    if (!listed) return 0;
    u64 rn = 0, first = 0;
    if (!liste_suchen(kd, slot, rec, vcn, &rn, &first)) return 0;
    u64 where = rec;
    // When rn equals r, the piece is in the base record itself and no read is needed.
    if (rn != r) {
        if (!erweiterung_lesen(kd, slot, rn, r, ext, 0)) return 0;
        where = ext;
    }
    a = attr_mit_vcn(where, size, A_DATA, first);
    return a != 0 && vcn <= high_vcn(a) ? a : 0;
}

// Flag 0x0002 at 0x16 marks a directory.
bool ist_verzeichnis(u64 record) { return (le16(record + 0x16) & 0x0002) != 0; }

u64 attr_suchen(u64 record, u64 size, u64 type, bool unnamed_only) {
    // The first attribute starts at the offset held in 0x14. 0xFFFFFFFF ends the list, and byte 9
    // is the name length, so 0 means unnamed.
    u64 pos = le16(record + 0x14);
    for (u64 i = 0; i < MAX_ATTRS; ++i) {
        if (pos + 8 > size) return 0;
        u64 a = record + pos, t = le32(a), len = le32(a + 4);
        if (t == 0xFFFFFFFF || len < 16 || pos + len > size) return 0;
        if (t == type && (!unnamed_only || at(a)[9] == 0)) return a;
        pos += len;
    }
    return 0;
}

// Byte 8 is the non-resident flag.
bool attr_resident(u64 attr) { return at(attr)[8] == 0; }
u64 attr_flags(u64 attr) { return le16(attr + 0x0C); }

u64 attr_groesse(u64 attr) {
    if (attr_resident(attr)) return le32(attr + 0x10);
    // A non-resident attribute keeps its real size at 0x30; the result is 0 when the header is too
    // short to hold it.
    return le32(attr + 4) >= 0x40 ? le64(attr + 0x30) : 0;
}

// Decodes the mapping pairs. Each pair's offset is signed and relative to the previous run's
// cluster. Example: 21 10 00 01 maps VCN 0-15 to clusters 256-271, and then 11 08 F0 maps VCN
// 16-23 to 240-247, so vcn 18 gives 242.
u64 lauf_suchen(u64 start, u64 end, u64 vcn, bool* found) {
    *found = false;
    i64 base = 0;
    u64 first_vcn = 0, p = start;
    for (u64 i = 0; i < MAX_RUNS; ++i) {
        if (p >= end) return 0;
        u64 h = at(p)[0], ls = h & 15, os = h >> 4;
        if (h == 0 || ls == 0 || ls > 8 || os > 8 || p + 1 + ls + os > end) return 0;
        u64 len = 0, raw = 0;
        for (u64 k = 0; k < ls; ++k) len |= static_cast<u64>(at(p + 1)[k]) << (8 * k);
        for (u64 k = 0; k < os; ++k) raw |= static_cast<u64>(at(p + 1 + ls)[k]) << (8 * k);
        if (len == 0) return 0;
        i64 cluster = base;
        if (os != 0) {
            // Sign-extend the offset from its own width.
            if (os < 8 && (raw >> (8 * os - 1) & 1) != 0) raw |= ~0ull << (8 * os);
            i64 off = static_cast<i64>(raw);
            // A run before cluster 0 or beyond any volume ends the list.
            if (__builtin_add_overflow(base, off, &cluster) || cluster < 0) return 0;
        }
        if (vcn >= first_vcn && vcn - first_vcn < len) {
            *found = true;
            // A pair with no offset is a sparse run, so found is set and 0 is returned.
            if (os == 0) return 0;
            u64 c = 0;
            if (!add_ok<u64>(static_cast<u64>(cluster), vcn - first_vcn, &c)) {
                *found = false;
                return 0;
            }
            return c;
        }
        // Because a sparse run leaves cluster equal to base, the next offset counts from the last
        // real run.
        base = cluster;
        if (!add_ok<u64>(first_vcn, len, &first_vcn)) return 0;
        p += 1 + ls + os;
    }
    return 0;
}

u64 knoten_aus_eintrag(Kd kd, u64 slot, u64 r, u64 record) {
    if (ist_verzeichnis(record)) return node_get(kd, slot, r, 0, 1, D_PLAIN);
    u64 a = attr_suchen(record, sb(kd, slot).recsz, A_DATA, true);
    // The sizes stand in the first piece, which an attribute list may put
    // into an extension record.
    if (a == 0 || (!attr_resident(a) && le32(a + 4) >= 0x40 && le64(a + 0x10) != 0))
        a = stueck_suchen(kd, slot, r, record, buf(kd, b::index), 0);
    if (a == 0) return node_get(kd, slot, r, 0, 0, D_PLAIN);
    u64 f = attr_flags(a);
    // 0x4000 marks encryption and 0x0001 compression; f_read refuses both states.
    u64 state = (f & 0x4000) != 0 ? D_ENCRYPTED : (f & 0x0001) != 0 ? D_COMPRESSED : D_PLAIN;
    return node_get(kd, slot, r, attr_groesse(a), 0, state);
}

u64 node_find(Kd kd, u64 slot, u64 r) { return fnode::find(Tables::table(kd), NODES, slot + 1, r); }

// A known record has its size, kind and state refreshed. A new one is placed with refs 0, and 0 is
// returned when no place is free.
u64 node_get(Kd kd, u64 slot, u64 r, u64 size, u64 dir, u64 state) {
    u64 id = node_find(kd, slot, r);
    if (id != 0) {
        Node& x = nd(kd, id);
        x.size = size;
        x.dir = dir;
        x.state = state;
        return id;
    }
    id = fnode::place(Tables::table(kd), NODES);
    if (id != 0) nd(kd, id) = Node{slot + 1, r, size, dir, state, 0};
    return id;
}

// Names and directories.

u64 name_wandeln(u64 utf16, u64 units, char* out, u64 cap) {
    // Converts UTF-16LE to UTF-8, stopping at a zero unit. Example: U+00E9 becomes C3 A9. Each
    // surrogate half becomes '_', so pairs are never combined.
    u64 n = 0;
    for (u64 i = 0; i < units; ++i) {
        u64 u = le16(utf16 + 2 * i);
        if (u == 0) break;
        u8 bytes[3];
        u64 k;
        if (u < 0x80) {
            bytes[0] = static_cast<u8>(u);
            k = 1;
        } else if (u < 0x800) {
            bytes[0] = static_cast<u8>(0xC0 | u >> 6);
            bytes[1] = static_cast<u8>(0x80 | (u & 0x3F));
            k = 2;
        } else if (u < 0xD800 || u > 0xDFFF) {
            bytes[0] = static_cast<u8>(0xE0 | u >> 12);
            bytes[1] = static_cast<u8>(0x80 | (u >> 6 & 0x3F));
            bytes[2] = static_cast<u8>(0x80 | (u & 0x3F));
            k = 3;
        } else {
            bytes[0] = '_';
            k = 1;
        }
        // A character is written only when its bytes still leave room for the NUL, so cap must be
        // at least 1.
        if (n + k >= cap) break;
        for (u64 j = 0; j < k; ++j) out[n++] = static_cast<char>(bytes[j]);
    }
    out[n] = 0;
    return n;
}

bool name_eq(const char* a, const char* b) {
    u64 i = 0;
    for (; a[i] != 0 && b[i] != 0; ++i)
        if (a[i] != b[i]) return false;
    return a[i] == b[i];
}

namespace {

// E_LAST flags the closing entry of an index node. Entries in namespace 2 carry DOS short names
// and are skipped, so a file is not listed twice.
constexpr u64 E_LAST = 0x02, NS_DOS = 2;

// n 0 means a match by the name held in the look buffer; any other n means the n-th counted entry.
// The name is copied out only on a match, and the result is the child's record number.
u64 eintrag_ansehen(u64 e, u64 n, u64 count, char* name, Kd kd) {
    u64 units = at(e)[0x50], r = le64(e) & REF_MASK;
    if ((le32(e + 0x0C) & E_LAST) != 0 || at(e)[0x51] == NS_DOS || units == 0 || r == 0) return 0;
    char* entry = reinterpret_cast<char*>(buf(kd, b::entry));
    name_wandeln(e + 0x52, units, entry, NAME_BYTES);
    bool match = n == 0 ? name_eq(entry, reinterpret_cast<const char*>(buf(kd, b::look))) : count == n;
    if (!match) return 0;
    if (name != nullptr) fat::copy_name(name, entry, NAME_BYTES);
    return r;
}

// Entry length is at 0x08, flags at 0x0C, name length at 0x50, namespace at 0x51 and the name at
// 0x52. count is carried across calls, so numbering runs across the root and every index block.
u64 bereich_durchgehen(Kd kd, u64 start, u64 end, u64 n, u64* count, char* name) {
    u64 pos = start;
    for (u64 i = 0; i < MAX_ENTRIES; ++i) {
        if (pos + 0x52 > end) return 0;
        u64 len = le16(pos + 0x08);
        if (len < 0x10 || pos + len > end) return 0;
        bool last = (le32(pos + 0x0C) & E_LAST) != 0;
        u64 units = at(pos)[0x50];
        // A name reaching past its entry is no name.
        bool fits = 0x52 + 2 * units <= len;
        if (!last && fits && at(pos)[0x51] != NS_DOS && units != 0 && (le64(pos) & REF_MASK) >= FIRST_USER_RECORD) {
            *count += 1;
            u64 r = eintrag_ansehen(pos, n, *count, name, kd);
            if (r != 0) return r;
        }
        if (last) return 0;
        pos += len;
    }
    return 0;
}

// The entries of the index header at h inside a buffer ending at limit.
u64 header_walk(Kd kd, u64 h, u64 limit, u64 n, u64* count, char* name) {
    if (h + 8 > limit) return 0;
    u64 start = h + le32(h), end = h + le32(h + 4);
    if (end > limit) end = limit;
    return start < end ? bereich_durchgehen(kd, start, end, n, count, name) : 0;
}

}  // namespace

u64 dir_walk(Kd kd, u64 slot, u64 dir, u64 n, char* name) {
    State& s = sb(kd, slot);
    u64 rec = buf(kd, b::record), count = 0;
    if (!mft_lesen(kd, slot, dir, rec) || !ist_verzeichnis(rec)) return 0;
    u64 root = attr_suchen(rec, s.recsz, A_INDEX_ROOT, false), vstart = 0, vlen = 0;
    if (root == 0 || !attr_resident(root) || !value_of(root, &vstart, &vlen)) return 0;
    // The index root value begins with a 0x10-byte root header, and its node header follows.
    if (vlen >= 0x10) {
        u64 r = header_walk(kd, vstart + 0x10, vstart + vlen, n, &count, name);
        if (r != 0) return r;
    }
    u64 alloc = attr_suchen(rec, s.recsz, A_INDEX_ALLOC, false), rs = 0, re = 0;
    if (alloc == 0 || attr_resident(alloc) || !runs_of(alloc, &rs, &re)) return 0;
    if (s.idxsz < SECTOR || s.idxsz > MAX_RECORD) return 0;
    // The allocation is a stream of index records back to back, however
    // they fall into clusters; its bitmap says which records are in use (a
    // freed one may still hold old entries).
    u64 bm = attr_suchen(rec, s.recsz, A_INDEX_BITMAP, false), bstart = 0, blen = 0, bs = 0, be = 0;
    bool bres = bm != 0 && attr_resident(bm) && value_of(bm, &bstart, &blen);
    bool bnon = bm != 0 && !attr_resident(bm) && runs_of(bm, &bs, &be);
    u64 bsize = bnon ? attr_groesse(bm) : blen;
    u64 size = attr_groesse(alloc), idx = buf(kd, b::index), sec = buf(kd, b::sector), loaded = ALL;
    // Index block i starts at byte i * idxsz of the allocation, and bit i of the bitmap says
    // whether it is in use.
    for (u64 i = 0; i < size / s.idxsz && i < MAX_INDEX_RECORDS; ++i) {
        if (bres || bnon) {
            u64 byte = i / 8;
            if (byte >= bsize) break;
            u64 v = 0;
            if (bres) {
                v = at(bstart)[byte];
            } else {
                // A non-resident bitmap is read one sector at a time, and loaded keeps the last
                // sector read.
                u64 want = byte / SECTOR * SECTOR;
                if (want != loaded) {
                    if (!strom_lesen(kd, slot, bs, be, want, SECTOR, sec)) return 0;
                    loaded = want;
                }
                v = at(sec)[byte % SECTOR];
            }
            if ((v >> (i % 8) & 1) == 0) continue;
        }
        if (!strom_lesen(kd, slot, rs, re, i * s.idxsz, s.idxsz, idx)) return 0;
        // A block that fails its signature or fixups is skipped rather than ending the walk.
        if (!sig(idx, "INDX") || !fixup_anwenden(idx, s.idxsz)) continue;
        u64 r = header_walk(kd, idx + 0x18, idx + s.idxsz, n, &count, name);
        if (r != 0) return r;
    }
    return 0;
}

// Operations.

namespace {

u64 f_readdir_inner(Kd kd, u64 slot, u64 dir, u64 n, char* name) {
    vfs::tick(kd);
    if (dir < 1 || dir > NODES || sb(kd, slot).used == 0) return 0;
    // Positions 0 and 1 are "." and "..", and both return dir itself. Position n >= 2 is the
    // (n-1)-th entry counted by dir_walk; for example, n 2 is the first entry.
    if (n < 2) {
        fat::copy_name(name, n == 0 ? "." : "..", NAME_BYTES);
        return dir;
    }
    // The node's key is its MFT record number, which dir_walk reads.
    u64 child = dir_walk(kd, slot, nd(kd, dir).key, n - 1, name), rec = buf(kd, b::record);
    if (child == 0 || !mft_lesen(kd, slot, child, rec)) return 0;
    return knoten_aus_eintrag(kd, slot, child, rec);
}

u64 f_attr_inner(Kd kd, u64 slot, u64 node, u64 which) {
    vfs::tick(kd);
    if (node < 1 || node > NODES) return 0;
    Node& x = nd(kd, node);
    switch (which) {
        // Modes and the link count are fixed values, and blksize is the cluster size in bytes.
        case vfs::attr::type: return x.dir != 0 ? vfs::N_DIR : vfs::N_FILE;
        case vfs::attr::size: return x.size;
        case vfs::attr::mode: return x.dir != 0 ? 0755 : 0644;
        case vfs::attr::links: return 1;
        case vfs::attr::blksize: return sb(kd, slot).spc * SECTOR;
        default: return 0;
    }
}

u64 f_read_inner(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n) {
    vfs::tick(kd);
    State& s = sb(kd, slot);
    if (node < 1 || node > NODES || s.used == 0) return 0;
    Node& x = nd(kd, node);
    if (x.dir != 0 || x.state != D_PLAIN || off >= x.size) return 0;
    // Example: with size 10000, off 9000 and n 4096, the read is clamped to 1000 bytes.
    if (n > x.size - off) n = x.size - off;
    u64 rec = buf(kd, b::record), ext = buf(kd, b::index);
    if (!mft_lesen(kd, slot, x.key, rec)) return 0;
    u64 a = attr_suchen(rec, s.recsz, A_DATA, true);
    u64 cb = s.spc * SECTOR;
    bool listed = attr_suchen(rec, s.recsz, A_LIST, true) != 0;
    // A missing or non-resident unnamed data attribute sends the lookup to the piece holding off's
    // VCN, which may be in an extension record read into the index buffer.
    if ((a == 0 || !attr_resident(a)) && cb != 0) a = stueck_suchen(kd, slot, x.key, rec, ext, off / cb);
    if (a == 0) return 0;
    u8* dst = at(kbuf);
    if (attr_resident(a)) {
        u64 vs = 0, vl = 0;
        if (!value_of(a, &vs, &vl) || off >= vl) return 0;
        if (n > vl - off) n = vl - off;
        for (u64 i = 0; i < n; ++i) dst[i] = at(vs)[off + i];
        return n;
    }
    u64 rs = 0, re = 0, sec_buf = buf(kd, b::sector), done = 0;
    if (cb == 0 || !runs_of(a, &rs, &re)) return 0;
    // The copy goes one cluster at a time. Example: with 4096-byte clusters, off 5000 gives a
    // first chunk of 3192 bytes. On failure the bytes already copied are returned.
    while (done < n) {
        u64 pos = off + done, within = pos % cb;
        u64 chunk = cb - within < n - done ? cb - within : n - done;
        // Past this piece the next one is looked up (it may overwrite ext).
        if (listed && (pos / cb < le64(a + 0x10) || pos / cb > le64(a + 0x18))) {
            a = stueck_suchen(kd, slot, x.key, rec, ext, pos / cb);
            if (a == 0 || !runs_of(a, &rs, &re)) return done;
        }
        // A piece's runs count from its own first VCN.
        u64 low = listed ? le64(a + 0x10) : 0;
        bool found = false;
        u64 c = pos / cb >= low ? lauf_suchen(rs, re, pos / cb - low, &found) : 0;
        if (!found) return done;
        // A sparse cluster is filled with zeros.
        if (c == 0) {
            zero(kbuf + done, chunk);
        } else {
            u64 base = clus_lba(kd, slot, c);
            for (u64 j = 0; j < chunk;) {
                // Each cluster is read through the sector buffer, one sector at a time, copying
                // only the part that falls in the chunk.
                u64 o = (within + j) % SECTOR;
                u64 piece = SECTOR - o < chunk - j ? SECTOR - o : chunk - j;
                u64 sec = 0;
                if (base == ALL || !add_ok<u64>(base, (within + j) / SECTOR, &sec) || !rd(kd, slot, sec, sec_buf))
                    return done + j;
                for (u64 k = 0; k < piece; ++k) dst[done + j + k] = at(sec_buf)[o + k];
                j += piece;
            }
        }
        done += chunk;
    }
    return done;
}

}  // namespace

namespace {
// An empty name yields the node of dir itself. Any other name is copied into the look buffer, and
// dir_walk with n 0 returns the matching child's record number.
u64 find_in(Kd kd, u64 slot, u64 dir, const char* name) {
    if (sb(kd, slot).used == 0) return 0;
    u64 rec = buf(kd, b::record);
    if (name[0] == 0) return mft_lesen(kd, slot, dir, rec) ? knoten_aus_eintrag(kd, slot, dir, rec) : 0;
    fat::copy_name(reinterpret_cast<char*>(buf(kd, b::look)), name, NAME_BYTES);
    return dir_walk(kd, slot, dir, 0, nullptr);
}
}  // namespace

// Lookups start at the root record.
u64 f_lookup(Kd kd, u64 slot, const char* path) { return fnode::lookup_by_names(kd, slot, path, ROOT_RECORD, find_in); }
u64 f_readdir(Kd kd, u64 slot, u64 dir, u64 n, char* name) { return fnode::locked<f_readdir_inner>(kd, slot, dir, n, name); }
u64 f_attr(Kd kd, u64 slot, u64 node, u64 which) { return fnode::locked<f_attr_inner>(kd, slot, node, which); }
u64 f_read(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n) {
    return fnode::locked<f_read_inner>(kd, slot, node, off, kbuf, n);
}

vfs::Ops& ops(vfs::Ops& rec) { return vfs::read_only(rec, f_lookup, f_readdir, f_attr, f_read, "nTes"); }

}  // namespace ntfs
