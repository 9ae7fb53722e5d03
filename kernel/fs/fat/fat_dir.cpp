// FAT32 directories: the walk with long-name assembly, lookup, short names
// with numeric tails, room for new entries, adding and removing entries.
#include "kernel/fs/fat/fat.hpp"

#include "kernel/fs/fs.hpp"
#include "kernel/fs/vfs.hpp"

namespace fat {

namespace {

constexpr u64 ENTRY = 32, PER_SECTOR = SECTOR / ENTRY, LFN_SEQ_MAX = 20;

u8* at(u64 p) { return reinterpret_cast<u8*>(p); }

// The first cluster is split across the entry, high 16 bits at byte 20 and low 16 bits at byte 26;
// for example, 0x0001 and 0x0002 give cluster 0x10002.
u64 entry_first(u64 p) { return le16(p + 20) << 16 | le16(p + 26); }

// The long name being assembled by a walk.
struct LongName {
    bool valid = false;
    u64 len = 0;
    void clear() {
        valid = false;
        len = 0;
    }
};

// Places one long-name piece in the lfn buffer at (seq-1)*13 and drops characters past LFN_KEEP;
// for example, piece 5 covers 52..64, but only 52..62 are kept. Pieces numbered outside 1..20 are
// ignored without clearing what was already gathered. Only the piece flagged 0x40 sets the length:
// base plus the place of its first NUL, capped at 63. For example, flagged piece 2 with a NUL at
// j=4 gives length 17. That piece comes first on disk, so the length is known before the lower
// pieces fill in.
void lfn_take(Kd kd, u64 p, LongName& ln) {
    u64 first = at(p)[0], seq = first & 0x3F;
    if (seq == 0 || seq > LFN_SEQ_MAX) return;
    char ch[13];
    lfn_chars(kd, p, ch);
    u64 lb = buf(kd, b::lfn), base = (seq - 1) * 13;
    for (u64 j = 0; j < 13; ++j)
        if (base + j < LFN_KEEP) at(lb)[base + j] = static_cast<u8>(ch[j]);
    if ((first & 0x40) != 0) {
        u64 k = 13;
        for (u64 j = 0; j < 13; ++j)
            if (ch[j] == 0) {
                k = j;
                break;
            }
        ln.len = base + k < LFN_KEEP ? base + k : LFN_KEEP;
        at(lb)[ln.len] = 0;
    }
    ln.valid = true;
}

// The walk behind every directory search: visible entry number index
// (from 1), or with index 0 the entry whose visible name (or, with shorts,
// stored short name) equals the search-name buffer.
bool walk(Kd kd, u64 slot, u64 dir, u64 index, bool shorts, char* name, Hit& hit) {
    u64 total = dir_sectors(kd, slot, dir);
    u64 db = buf(kd, b::dir), lb = buf(kd, b::lfn);
    const char* want = reinterpret_cast<const char*>(buf(kd, b::search));
    LongName ln;
    u64 seen = 0;
    for (u64 i = 0; i < total; ++i) {
        u64 block = dir_sector(kd, slot, dir, i);
        // A failed read ends the walk as "not found"; callers cannot tell the two apart.
        if (block == 0 || rd(kd, slot, block, db) == 0) return false;
        for (u64 e = 0; e < PER_SECTOR; ++e) {
            u64 p = db + e * ENTRY;
            u64 first = at(p)[0], attr = at(p)[11];
            // A first byte of 0 marks the end of the used entries, so the rest of the directory is
            // not read.
            if (first == 0) return false;
            if (first == 0xE5) {
                ln.clear();
                continue;
            }
            // This test must come before the label test, because the long-name attribute 0x0F also
            // has the label bit 0x08 set.
            if (attr == A_LFN) {
                lfn_take(kd, p, ln);
                continue;
            }
            if ((attr & A_LABEL) != 0) {
                ln.clear();
                continue;
            }
            char shown[13], long_name[LFN_KEEP + 1];
            short_name(kd, p, shown);
            const char* nm = shown;
            // The long name takes the place of the short one only when a piece flagged 0x40 gave
            // it a length. The copy stops early at a zero byte.
            if (ln.valid && ln.len > 0) {
                u64 n = 0;
                for (; n < ln.len && at(lb)[n] != 0; ++n) long_name[n] = static_cast<char>(at(lb)[n]);
                long_name[n] = 0;
                nm = long_name;
            }
            // Dot entries and every other non-label short entry count here, so an index counts
            // them too.
            ++seen;
            bool match = index != 0 ? index == seen : name_eq(nm, want) || (shorts && name_eq(shown, want));
            if (!match) {
                // On a mismatch the gathered long name is dropped, so it cannot be attached to the
                // next short entry.
                ln.clear();
                continue;
            }
            if (name != nullptr) copy_name(name, nm, NAME_BYTES);
            // The sector is an absolute block and the offset is a byte offset inside that 512-byte
            // sector; removal and updates go back to the entry through this pair.
            hit = Hit{entry_first(p), le32(p + 28), attr, block, e * ENTRY};
            return true;
        }
    }
    return false;
}

void set_search(Kd kd, const char* name) {
    // Walk compares against this buffer whenever index is 0, so the name must be set before every
    // name search. Names are cut at 71 characters.
    copy_name(reinterpret_cast<char*>(buf(kd, b::search)), name, NAME_BYTES);
}

// Position of the directory's sector block among its sectors; total when absent.
u64 place_of(Kd kd, u64 slot, u64 dir, u64 block) {
    u64 total = dir_sectors(kd, slot, dir);
    for (u64 p = 0; p < total; ++p) {
        u64 s = dir_sector(kd, slot, dir, p);
        // When dir_sector returns 0 partway through the directory, the block counts as absent.
        if (s == 0) return total;
        if (s == block) return p;
    }
    return total;
}

u64 str_len(const char* s) {
    u64 n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace

u64 byte_of(u64 ch) {
    // A 0 (terminator) or 0xFFFF (padding) long-name unit ends the name; units above 0x7F become
    // '?' because only single bytes are kept.
    if (ch == 0 || ch == 0xFFFF) return 0;
    return ch < 0x80 ? ch : '?';
}

u64 lfn_chars(Kd kd, u64 entry, char* out) {
    (void)kd;
    // The thirteen 16-bit characters of a long-name piece sit at these byte offsets: five from
    // byte 1, six from byte 14 and two from byte 28.
    static constexpr u8 places[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (u64 j = 0; j < 13; ++j) out[j] = static_cast<char>(byte_of(le16(entry + places[j])));
    return 13;
}

u64 short_name(Kd kd, u64 entry, char* out) {
    (void)kd;
    // Flag 0x08 in byte 12 shows the base in lower case and 0x10 the extension. Spaces are dropped
    // anywhere in the 8+3 field; for example, "README  TXT" shows as "README.TXT". There are at
    // most 12 characters, so 13 bytes with the NUL fit.
    u64 flags = at(entry)[12], n = 0;
    for (u64 i = 0; i < 8; ++i) {
        u64 c = at(entry)[i];
        if (c == ' ') continue;
        out[n++] = static_cast<char>((flags & 0x08) != 0 ? lower(c) : c);
    }
    bool ext = false;
    for (u64 i = 8; i < 11; ++i) ext = ext || at(entry)[i] != ' ';
    if (ext) {
        out[n++] = '.';
        for (u64 i = 8; i < 11; ++i) {
            u64 c = at(entry)[i];
            if (c == ' ') continue;
            out[n++] = static_cast<char>((flags & 0x10) != 0 ? lower(c) : c);
        }
    }
    out[n] = 0;
    return n;
}

u64 lfn_sum(const u8* s) {
    u64 sum = 0;
    // Each step rotates the 8-bit sum right by one bit and adds the next byte of the 11-byte short
    // name. Every long-name piece stores the result in byte 13.
    for (u64 i = 0; i < 11; ++i) sum = (((sum & 1) << 7) + (sum >> 1) + s[i]) & 0xFF;
    return sum;
}

bool dir_seek(Kd kd, u64 slot, u64 dir, const char* name, bool shorts, Hit& hit) {
    set_search(kd, name);
    return walk(kd, slot, dir, 0, shorts, nullptr, hit);
}

bool dir_nth(Kd kd, u64 slot, u64 dir, u64 index, char* name, Hit& hit) {
    // Index 0 is refused here, because walk reads 0 as a search by name.
    return index != 0 && walk(kd, slot, dir, index, false, name, hit);
}

u64 dir_walk(Kd kd, u64 slot, u64 dir, u64 index, char* name, u64* sector, u64* offset) {
    Hit h{};
    char local[NAME_BYTES];
    // Walk copies the found name only into a non-null buffer, so a local one stands in when the
    // caller wants no name.
    if (!walk(kd, slot, dir, index, false, name != nullptr ? name : local, h)) return 0;
    if (sector != nullptr) *sector = h.sector;
    if (offset != nullptr) *offset = h.offset;
    return node_get(kd, slot, h.first, h.size, h.attr, h.sector, h.offset);
}

u64 dir_find(Kd kd, u64 slot, u64 dir, const char* name) {
    set_search(kd, name);
    return dir_walk(kd, slot, dir, 0, nullptr, nullptr, nullptr);
}

// Lookup.

// One name of the path per hold of the lock, the interrupts let in between
// two: a deep path is as many directory searches. What goes from one step
// to the next is the directory's first cluster, not a node record, which
// another lookup may take meanwhile.
u64 f_lookup(Kd kd, u64 slot, const char* path) {
    constexpr u64 ROOT = ~0ull;
    char seg[NAME_BYTES], next[NAME_BYTES];
    u64 pos = 0, dir = ROOT;
    for (bool first = true;; first = false) {
        u64 t = enter(kd);
        vfs::tick(kd);
        if (first) {
            // The cache may give the first cluster of a directory partway down the path and move
            // pos past the names it covers; the search then starts there instead of at the root.
            u64 kept = fnode::last_find(kd, slot, path, &pos);
            if (kept != 0) dir = kept;
            pos = segment(path, pos, seg, NAME_BYTES);
        }
        // The following segment is read ahead: when it is empty the current one is the leaf and
        // gets a node record, otherwise the hit must be a directory to go on. A file in the middle
        // of a path gives 0.
        u64 after = segment(path, pos, next, NAME_BYTES);
        bool more = false;
        u64 r = 0;
        State& s = sb(kd, slot);
        Hit h;
        if (s.used == 0) {
            r = 0;
        } else if (seg[0] == 0) {
            r = node_get(kd, slot, s.root, 0, A_DIR, 0, 0);
        } else if (dir_seek(kd, slot, dir == ROOT ? s.root : dir, seg, false, h)) {
            if (next[0] == 0)
                r = node_get(kd, slot, h.first, h.size, h.attr, h.sector, h.offset);
            else if ((h.attr & A_DIR) != 0)
                more = true;
        }
        // Only the directory's first cluster and path position are noted, so a later lookup of a
        // longer path can start from there.
        if (more) fnode::last_note(kd, slot, path, pos, h.first);
        leave(kd, t);
        if (!more) return r;
        dir = h.first;
        copy_name(seg, next, NAME_BYTES);
        pos = after;
        fs::between_steps(kd);
    }
}

u64 parent_of(Kd kd, u64 slot, const char* path, char* leaf) {
    char copy[PATH_BYTES];
    u64 n = copy_name(copy, path, PATH_BYTES);
    if (n == 0) return 0;
    u64 cut = n;
    // The cut is the last '/'; for example, "a/b/c" gives parent "a/b" and leaf "c", while "/x"
    // (cut 0) and "x" (no slash) both have the root as parent.
    for (u64 i = 0; i < n; ++i)
        if (copy[i] == '/') cut = i;
    u64 parent;
    if (cut == n || cut == 0) {
        State& s = sb(kd, slot);
        parent = node_get(kd, slot, s.root, 0, A_DIR, 0, 0);
    } else {
        copy[cut] = 0;
        parent = f_lookup(kd, slot, copy);
    }
    if (parent == 0) return 0;
    copy_name(leaf, cut == n ? copy : copy + cut + 1, NAME_BYTES);
    // A trailing slash, as in "a/", leaves an empty leaf and is refused.
    if (leaf[0] == 0) return 0;
    if ((nget(kd, parent, nf::attr) & A_DIR) == 0) return 0;
    return parent;
}

// Short names.

u64 make_short(Kd kd, const char* name, u8* out, u64 n) {
    (void)kd;
    for (u64 i = 0; i < 11; ++i) out[i] = ' ';
    u64 len = str_len(name);
    if (len == 0) return 0;
    u64 dot = len;
    for (u64 i = 0; i < len; ++i)
        if (name[i] == '.') dot = i;
    // Short names other systems accept: spaces and dots dropped, the other
    // characters the 8.3 rules forbid, and a leading 0xE5 (the deleted
    // mark), become '_'.
    u8 base[NAME_BYTES], ext[NAME_BYTES];
    auto filter = [&](u64 from, u64 to, u8* dst) {
        u64 k = 0;
        for (u64 i = from; i < to && k < NAME_BYTES; ++i) {
            u64 c = upper(static_cast<u8>(name[i]));
            if (c == ' ' || c == '.') continue;
            bool bad = c < 0x20 || c == 0x7F || c == '"' || c == '*' || c == '+' || c == ',' || c == '/' ||
                       c == ':' || c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '[' ||
                       c == '\\' || c == ']' || c == '|' || (k == 0 && dst == base && c == 0xE5);
            dst[k++] = static_cast<u8>(bad ? '_' : c);
        }
        return k;
    };
    // The base is everything before the last dot and the extension everything after it; a name
    // with no dot has an empty extension.
    u64 base_len = filter(0, dot, base), ext_len = filter(dot < len ? dot + 1 : len, len, ext);
    // A plain 8.3 form is used only on the first try (n 0) and only when the filtered parts fit.
    // Otherwise up to six base characters get a tail "~" and a digit (n % 10, with n 0 taken as
    // 1). For example, "longfilename.text" gives "LONGFI~1" "TEX", and ".profile" gives "~1"
    // "PRO".
    if (n == 0 && base_len >= 1 && base_len <= 8 && ext_len <= 3) {
        for (u64 i = 0; i < base_len; ++i) out[i] = base[i];
        for (u64 i = 0; i < ext_len; ++i) out[8 + i] = ext[i];
        return 1;
    }
    u64 keep = base_len < 6 ? base_len : 6;
    for (u64 i = 0; i < keep; ++i) out[i] = base[i];
    out[keep] = '~';
    out[keep + 1] = static_cast<u8>('0' + (n == 0 ? 1 : n) % 10);
    for (u64 i = 0; i < ext_len && i < 3; ++i) out[8 + i] = ext[i];
    return 1;
}

bool needs_lfn(Kd kd, const char* name, const u8* short11) {
    // The made-up entry has flags 0, so the short name shows in upper case. Any difference, case
    // included, needs long entries; for example, "readme.txt" against "README.TXT".
    u8 entry[32] = {};
    for (u64 i = 0; i < 11; ++i) entry[i] = short11[i];
    char shown[13];
    short_name(kd, reinterpret_cast<u64>(entry), shown);
    u64 i = 0;
    for (; name[i] != 0 && shown[i] != 0; ++i)
        if (name[i] != shown[i]) return true;
    return name[i] != shown[i];
}

// Room and entry positions.

u64 dir_space(Kd kd, u64 slot, u64 dir, u64 count, u64* sector, u64* offset) {
    State& s = sb(kd, slot);
    u64 db = buf(kd, b::dir), run = 0;
    // 1 found, 0 ran out, 2 a read failed.
    auto scan = [&](u64 from, u64 to) -> u64 {
        for (u64 i = from; i < to; ++i) {
            u64 block = dir_sector(kd, slot, dir, i);
            if (block == 0) return 0;
            if (rd(kd, slot, block, db) == 0) return 2;
            for (u64 e = 0; e < PER_SECTOR; ++e) {
                u64 c = at(db + e * ENTRY)[0];
                if (c != 0 && c != 0xE5) {
                    run = 0;
                    continue;
                }
                if (run == 0) {
                    *sector = block;
                    *offset = e * ENTRY;
                }
                if (++run == count) return 1;
            }
        }
        return 0;
    };
    u64 total = dir_sectors(kd, slot, dir);
    u64 r = scan(0, total);
    if (r != 0) return r == 1 ? 1 : 0;
    // Index total/spc is the cluster just past the end; for example, 16 sectors of 8 per cluster
    // gives index 2, the third cluster. Add_entry asks for at most six entries, fewer than one
    // sector holds, so one new cluster is enough. Run is kept, so a run at the old end goes on
    // into the new sectors.
    if (chain_at(kd, slot, dir, total / s.spc, 1) == 0) return 0;
    u64 grown = dir_sectors(kd, slot, dir);
    if (grown <= total) return 0;
    return scan(total, grown) == 1 ? 1 : 0;
}

// The entry i places after the one at offset, wrapped inside its sector; for example, offset 448
// (entry 14) with i 3 gives entry 17 & 15 = 1, offset 32.
u64 step_off(u64 offset, u64 i) { return ((offset / ENTRY + i) & 15) * ENTRY; }

u64 step_lba(Kd kd, u64 slot, u64 dir, u64 sector, u64 offset, u64 i) {
    u64 k = offset / ENTRY + i;
    if (k < PER_SECTOR) return sector;
    u64 total = dir_sectors(kd, slot, dir);
    u64 p = place_of(kd, slot, dir, sector);
    // Gives 0 when the sector is not in the directory or the step runs past its last sector.
    if (p >= total || p + k / PER_SECTOR >= total) return 0;
    return dir_sector(kd, slot, dir, p + k / PER_SECTOR);
}

u64 back_off(u64 offset, u64 i) {
    u64 k = offset / ENTRY;
    if (i <= k) return (k - i) * ENTRY;
    u64 d = i - k;
    // For example, offset 32 (entry 1) with i 3 goes two entries before the sector start, to entry
    // 14 of the previous sector, offset 448.
    return d % PER_SECTOR == 0 ? 0 : (PER_SECTOR - d % PER_SECTOR) * ENTRY;
}

u64 back_lba(Kd kd, u64 slot, u64 dir, u64 sector, u64 offset, u64 i) {
    u64 k = offset / ENTRY;
    if (i <= k) return sector;
    // The number of whole sectors to step back, rounded up; offset 32 with i 3 gives 1.
    u64 back = (i - k + PER_SECTOR - 1) / PER_SECTOR;
    u64 p = place_of(kd, slot, dir, sector);
    if (p >= dir_sectors(kd, slot, dir) || p < back) return 0;
    return dir_sector(kd, slot, dir, p - back);
}

// Adding and removing entries.

void lfn_put(Kd kd, u64 entry, const char* name, u64 len, u64 seq, bool last, u64 sum) {
    (void)kd;
    static constexpr u8 places[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    zero(entry, ENTRY);
    at(entry)[0] = static_cast<u8>((seq | (last ? 0x40 : 0)) & 0xFF);
    at(entry)[11] = A_LFN;
    at(entry)[13] = static_cast<u8>(sum & 0xFF);
    for (u64 j = 0; j < 13; ++j) {
        u64 idx = (seq - 1) * 13 + j;
        // The name's bytes come first, then one 0 right after the last character, then 0xFFFF
        // padding. For example, length 17 in piece 2 gives characters at 13..16, a 0 at 17 and
        // 0xFFFF for 18..25.
        u64 v = idx < len ? static_cast<u8>(name[idx]) : idx == len ? 0 : 0xFFFF;
        put16(entry + places[j], v);
    }
}

bool add_entry(Kd kd, u64 slot, u64 dir, const char* name, u64 first, u64 attr, u64 size, Hit& hit) {
    u8 short11[11];
    bool chosen = false;
    // Up to ten short forms are tried, ending with ~9. One is taken only when no entry shows it,
    // either as its visible name or as its stored short name.
    for (u64 n = 0; n < 10 && !chosen; ++n) {
        if (make_short(kd, name, short11, n) == 0) return false;
        u8 entry[32] = {};
        for (u64 i = 0; i < 11; ++i) entry[i] = short11[i];
        char shown[13];
        short_name(kd, reinterpret_cast<u64>(entry), shown);
        Hit h;
        chosen = !dir_seek(kd, slot, dir, shown, true, h);
    }
    if (!chosen) return false;
    u64 len = str_len(name);
    if (len > LFN_KEEP) return false;
    // One piece holds 13 characters, so 63 characters need at most five pieces.
    u64 lfns = needs_lfn(kd, name, short11) ? (len + 12) / 13 : 0;
    u64 sec = 0, off = 0;
    if (dir_space(kd, slot, dir, lfns + 1, &sec, &off) == 0) return false;
    u64 sum = lfn_sum(short11), db = buf(kd, b::dir);
    for (u64 i = 0; i < lfns; ++i) {
        u64 block = step_lba(kd, slot, dir, sec, off, i);
        // Each sector is read again before it is changed, because the walk and the room search
        // overwrote the dir buffer. Pieces go in disk order: the first written carries the highest
        // number and the 0x40 flag, so a walk meets the long name before its short entry.
        if (block == 0 || rd(kd, slot, block, db) == 0) return false;
        lfn_put(kd, db + step_off(off, i), name, len, lfns - i, i == 0, sum);
        if (wr(kd, slot, block, db) == 0) return false;
    }
    u64 block = step_lba(kd, slot, dir, sec, off, lfns);
    if (block == 0 || rd(kd, slot, block, db) == 0) return false;
    u64 p = db + step_off(off, lfns);
    zero(p, ENTRY);
    for (u64 i = 0; i < 11; ++i) at(p)[i] = short11[i];
    at(p)[11] = static_cast<u8>(attr & 0xFF);
    stamp(kd, p);
    put16(p + 20, first >> 16 & 0xFFFF);
    put16(p + 26, first & 0xFFFF);
    put32(p + 28, size);
    if (wr(kd, slot, block, db) == 0) return false;
    hit = Hit{first, size, attr, block, step_off(off, lfns)};
    return true;
}

bool remove_entry(Kd kd, u64 slot, u64 dir, const Hit& hit) {
    u64 db = buf(kd, b::dir);
    if (rd(kd, slot, hit.sector, db) == 0) return false;
    // The short entry is marked deleted first; the call fails only if this step fails.
    at(db + hit.offset)[0] = 0xE5;
    if (wr(kd, slot, hit.sector, db) == 0) return false;
    // Going back up to 20 entries, long-name pieces are marked deleted until an entry that is not
    // a live piece, no earlier sector, or a failed read or write. The cluster chain is left as it
    // is.
    for (u64 i = 1; i <= LFN_SEQ_MAX; ++i) {
        u64 block = back_lba(kd, slot, dir, hit.sector, hit.offset, i);
        if (block == 0 || rd(kd, slot, block, db) == 0) break;
        u64 p = db + back_off(hit.offset, i);
        if (at(p)[11] != A_LFN || at(p)[0] == 0xE5) break;
        at(p)[0] = 0xE5;
        if (wr(kd, slot, block, db) == 0) break;
    }
    node_forget(kd, node_find(kd, slot, hit.first, hit.sector, hit.offset));
    return true;
}

u64 dir_add(Kd kd, u64 slot, u64 dir, const char* name, u64 first, u64 attr, u64 size) {
    Hit h;
    if (!add_entry(kd, slot, dir, name, first, attr, size, h)) return 0;
    return node_get(kd, slot, h.first, h.size, h.attr, h.sector, h.offset);
}

u64 dir_remove(Kd kd, u64 slot, u64 dir, const char* name) {
    Hit h;
    // Only visible names match here. The result is 1 when removed, 0 when not found or when the
    // short entry could not be rewritten.
    if (!dir_seek(kd, slot, dir, name, false, h)) return 0;
    return remove_entry(kd, slot, dir, h) ? 1 : 0;
}

}  // namespace fat
