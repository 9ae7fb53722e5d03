/*
 * Checks, lists and reads an ofs image held as a byte vector. geometry() parses the superblock
 * into g_ and sets have_, and every inode accessor reads 0 until that has happened. walk() maps an
 * inode's direct pointers and pointer trees to (logical, disk) pairs; read_file() assembles bytes
 * from them, list() parses directory entries from those bytes, and lookup() follows a path through
 * list(). check() runs its passes in order: journal, a walk of every inode claiming blocks, bitmap
 * comparison, directory entries, names and link counts, blocks past size, and reachability.
 * repair() runs check() on its own Image and edits the vector in place.
 */
#include "tools/ofs/ofsck.hpp"

#include <cstring>
#include <set>
#include <sstream>

namespace ofsck {

namespace {

// Block size; geometry() rejects a superblock whose word at byte 8 differs, so block b starts at
// byte b * B.
constexpr uint64_t B = 512;
// Compared with the superblock's first word.
constexpr uint64_t MAGIC = 0x5645534B2D4F4653ull;
// Compared with the first word of the journal's block jstart + 521 to tell a committed
// transaction.
constexpr uint64_t COMM = 0x4D4D4F434A53464Full;

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

// Keeps at most MAX_PROBLEMS texts: with 150 problems, 100 are listed and unlisted reaches 50.
void Result::problem(const std::string& p) {
    if (problems.size() < MAX_PROBLEMS) problems.push_back(p);
    else ++unlisted;
}

std::string Result::text() const {
    std::ostringstream o;
    if (!mountable) o << "not mountable\n";
    for (const auto& p : problems) o << p << "\n";
    if (unlisted != 0) o << "and " << unlisted << " more problems\n";
    // A volume marked changed is rebuilt by the next mount; otherwise only repair() gives the
    // space back.
    const char* who = changed ? "the next mount frees them" : "ofsck --repair frees them";
    if (!leaked_inodes.empty())
        o << "leaked: " << leaked_inodes.size() << " inodes in use that no directory names, first "
          << leaked_inodes.front() << "; " << who << "\n";
    if (!leaked.empty())
        o << "leaked: " << leaked.size() << " blocks marked but unused, first " << leaked.front() << "; " << who << "\n";
    if (!past_end.empty())
        o << "cut short: " << past_end.size() << " inodes map blocks past their size, first " << past_end.front()
          << "; the next mount cuts them\n";
    return o.str();
}

uint64_t Image::u64at(uint64_t byte) const {
    // Reads past the end, or an offset that wraps, give 0, which callers take as an absent pointer
    // or a free inode.
    if (byte + 8 > d_.size() || byte + 8 < byte) return 0;
    uint64_t v;
    std::memcpy(&v, d_.data() + byte, 8);
    return v;
}

uint64_t Image::blockword(uint64_t block, uint64_t idx) const {
    // Blocks past the image read as 0; walk() passes idx below 64, so the word stays inside its
    // block.
    if (block >= d_.size() / B) return 0;
    return u64at(block * B + idx * 8);
}

bool Image::geometry(Geometry* g, std::string* why) const {
    auto fail = [&](const std::string& w) {
        if (why) *why = w;
        return false;
    };
    // Whole blocks only; a trailing partial block is ignored.
    uint64_t w = d_.size() / B;
    if (w == 0) return fail("image shorter than one block");
    if (u64at(0) != MAGIC) return fail("bad magic");
    if (u64at(8) != B) return fail("block size not 512");
    Geometry r;
    // A zero field takes its default here and below (version 1, 128 inodes, data from block 34,
    // and so on).
    r.version = u64at(0x40) == 0 ? 1 : u64at(0x40);
    if (r.version > 3) return fail("version above 3");
    // The total is clamped to the image's block count when it is zero or larger.
    r.total = u64at(0x10) == 0 || u64at(0x10) > w ? w : u64at(0x10);
    r.inodes = u64at(0x18) == 0 ? 128 : u64at(0x18);
    r.bm_start = u64at(0x20);
    r.itable = u64at(0x28);
    r.data_start = u64at(0x30) == 0 ? 34 : u64at(0x30);
    r.root = u64at(0x38);
    r.bm_blocks = u64at(0x48) == 0 ? 1 : u64at(0x48);
    r.inode_size = u64at(0x50) == 0 ? 128 : u64at(0x50);
    r.entry_size = u64at(0x58) == 0 ? 32 : u64at(0x58);
    r.name_len = u64at(0x60) == 0 ? 24 : u64at(0x60);
    r.jstart = u64at(0x68);
    r.jlen = u64at(0x70);
    r.state = u64at(0x78);
    // Version 1 has 11 direct pointers at 0x18..0x68, so its single indirect root sits at 0x70 as
    // in later versions.
    r.directs = r.version < 2 ? 11 : 8;
    // Only 128, 256 and 512 pass: the size must divide the block.
    if (r.inode_size < 128 || r.inode_size > 512 || B % r.inode_size != 0) return fail("bad inode size");
    // An entry is an 8-byte inode number followed by the name field.
    if (r.entry_size < 32 || r.entry_size > 512 || r.name_len < 24 || r.name_len + 8 > r.entry_size)
        return fail("bad entry geometry");
    if (r.bm_start == 0 || r.bm_blocks > w) return fail("bad bitmap");
    // Each bitmap block covers 4096 blocks; e.g. one bitmap block, an 8000-block image and a
    // superblock total of 5000 fails.
    if (r.bm_blocks * 4096 < w && u64at(0x10) > r.bm_blocks * 4096) return fail("total beyond bitmap");
    // With defaults, 4 inodes per block and 128 inodes give 32 table blocks, so data starts no
    // earlier than 2 + 32 = 34 when the bitmap is block 1.
    uint64_t ipb = B / r.inode_size, itb = (r.inodes + ipb - 1) / ipb;
    if (r.itable < r.bm_start + r.bm_blocks || r.data_start < r.itable + itb || r.data_start >= w)
        return fail("bad layout");
    // Inodes are numbered from 1.
    if (r.root == 0 || r.root > r.inodes) return fail("bad root");
    *g = r;
    // Cached in the mutable g_ so const readers can parse lazily.
    g_ = r;
    have_ = true;
    return true;
}

uint64_t Image::inode_field(uint64_t inode, uint64_t off) const {
    // A field outside the inode record or an inode out of range reads 0, so such inodes look free.
    // Inode 5 with 4 per block is slot 0 of table block 1.
    if (inode == 0 || inode > g_.inodes || off + 8 > g_.inode_size) return 0;
    uint64_t ipb = B / g_.inode_size;
    uint64_t blk = g_.itable + (inode - 1) / ipb;
    return u64at(blk * B + ((inode - 1) % ipb) * g_.inode_size + off);
}

bool Image::in_data(uint64_t b) const {
    // A data pointer must lie in the data area, below the total and within the bitmap's coverage.
    return b >= g_.data_start && b < g_.total && b < g_.bm_blocks * 4096;
}

void Image::walk(uint64_t inode, std::vector<std::pair<uint64_t, uint64_t>>* data, std::vector<uint64_t>* meta,
                 std::vector<std::string>* problems, const std::function<bool(uint64_t)>& enter, uint64_t upto) const {
    auto bad = [&](uint64_t b, const char* where) {
        if (problems)
            problems->push_back("inode " + num(inode) + ": " + where + " pointer " + num(b) + " outside the data area");
    };
    uint64_t D = g_.directs;
    for (uint64_t k = 0; k < D; ++k) {
        uint64_t p = inode_field(inode, 0x18 + 8 * k);
        // A pointer outside the data area is reported and then treated as absent.
        if (p != 0 && !in_data(p)) bad(p, "direct"), p = 0;
        if (p != 0) data->emplace_back(k, p);
    }
    // Pointer trees: level counts the indirections left below blk; first is
    // the logical block of its first entry.
    auto tree = [&](auto&& self, uint64_t blk, int level, uint64_t first, uint64_t span) -> void {
        // span is the count of logical blocks blk covers; each of its 64 entries covers span / 64.
        if (blk == 0 || first >= upto) return;
        // Recorded before enter is asked, so a pointer block claimed by an earlier inode still
        // appears in meta.
        meta->push_back(blk);
        if (enter && !enter(blk)) return;
        for (uint64_t i = 0; i < 64; ++i) {
            uint64_t p = blockword(blk, i);
            if (p != 0 && !in_data(p)) bad(p, "indirect"), p = 0;
            if (p == 0) continue;
            if (level == 0) data->emplace_back(first + i, p);
            else self(self, p, level - 1, first + i * (span / 64), span / 64);
        }
    };
    // Single, double and triple indirect roots; the triple exists only from version 3.
    uint64_t s = inode_field(inode, 0x70), d = inode_field(inode, 0x78);
    uint64_t t = g_.version >= 3 ? inode_field(inode, 0x80) : 0;
    for (uint64_t* p : {&s, &d, &t})
        if (*p != 0 && !in_data(*p)) bad(*p, "indirect root"), *p = 0;
    // With 8 directs, the single tree covers logical blocks 8..71, the double starts at 72 and the
    // triple at 4168.
    tree(tree, s, 0, D, 64);
    tree(tree, d, 1, D + 64, 4096);
    if (g_.version >= 3) tree(tree, t, 2, D + 64 + 4096, 262144);
}

// A directory larger than the whole volume is refused before any reading.
bool Image::dir_fits(uint64_t dir) const { return size_of(dir) <= g_.total * B; }

// For version 3 with 8 directs: 8 + 64 + 4096 + 262144 = 266312 blocks; version 1 reaches 4171.
uint64_t Image::max_blocks() const { return g_.directs + 64 + 4096 + (g_.version >= 3 ? 262144 : 0); }

// All three give 0 until geometry() has succeeded.
uint64_t Image::type_of(uint64_t inode) const { return have_ ? inode_field(inode, 0) : 0; }
uint64_t Image::size_of(uint64_t inode) const { return have_ ? inode_field(inode, 8) : 0; }
uint64_t Image::links_of(uint64_t inode) const { return have_ ? inode_field(inode, 0x10) : 0; }

bool Image::read_file(uint64_t inode, std::string* out) const {
    if (!have_) {
        Geometry g;
        if (!geometry(&g, nullptr)) return false;
    }
    uint64_t size = size_of(inode);
    // A size beyond the mappable range is refused rather than allocated.
    if (size > max_blocks() * B) return false;
    std::vector<std::pair<uint64_t, uint64_t>> data;
    std::vector<uint64_t> meta;
    // upto is the block count: size 1000 needs 2, so trees starting at logical block 2 or later
    // are skipped; direct pointers past it are dropped by the loop below.
    walk(inode, &data, &meta, nullptr, {}, (size + B - 1) / B);
    // Unmapped blocks stay NUL bytes.
    out->assign(size, '\0');
    for (auto [k, b] : data) {
        uint64_t pos = k * B;
        if (pos >= size) continue;
        // The last block may be partial: size 1000 copies 488 bytes from logical block 1.
        uint64_t n = size - pos < B ? size - pos : B;
        // in_data() keeps b below total, which geometry() clamped to the image's block count.
        std::memcpy(&(*out)[pos], d_.data() + b * B, n);
    }
    return true;
}

std::vector<Entry> Image::list(uint64_t dir) const {
    std::vector<Entry> r;
    std::string bytes;
    // A non-directory, an oversized or unreadable directory lists as empty.
    if (type_of(dir) != 2 || !dir_fits(dir) || !read_file(dir, &bytes)) return r;
    uint64_t E = g_.entry_size;
    // A trailing partial entry is ignored.
    for (uint64_t off = 0; off + E <= bytes.size(); off += E) {
        uint64_t ino;
        std::memcpy(&ino, &bytes[off], 8);
        // Inode 0 marks an empty slot.
        if (ino == 0) continue;
        const char* nm = &bytes[off + 8];
        // The name ends at its first NUL or at name_len bytes.
        r.push_back(Entry{std::string(nm, strnlen(nm, g_.name_len)), ino, type_of(ino)});
    }
    return r;
}

uint64_t Image::lookup(const std::string& path) const {
    Geometry g;
    if (!have_ && !geometry(&g, nullptr)) return 0;
    uint64_t cur = g_.root;
    std::istringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        // Empty components are skipped: "", "/" and "/a//b/" resolve like the root and "a/b".
        if (part.empty()) continue;
        uint64_t next = 0;
        // A component after a non-directory fails because list() of it is empty.
        for (const Entry& e : list(cur))
            if (e.name == part) {
                next = e.inode;
                break;
            }
        if (next == 0) return 0;
        cur = next;
    }
    return cur;
}

bool Image::read_path(const std::string& path, std::string* out) const {
    uint64_t ino = lookup(path);
    // Only regular files (type 1) are read.
    return ino != 0 && type_of(ino) == 1 && read_file(ino, out);
}

Result Image::check() const {
    Result r;
    std::string why;
    if (!geometry(&r.geo, &why)) {
        r.problems.push_back("superblock: " + why);
        return r;
    }
    const Geometry& g = g_;
    // Without a root directory no further pass runs.
    r.mountable = type_of(g.root) == 2;
    if (!r.mountable) {
        r.problems.push_back("root inode " + num(g.root) + " is not a directory");
        return r;
    }
    auto problem = [&](const std::string& p) { r.problem(p); };
    // Each directory is listed once: a check reads it for its entries, its
    // subdirectories' "..", and reachability.
    std::map<uint64_t, std::vector<Entry>> listed;
    // Returns a reference into a std::map, which insertions do not invalidate.
    auto ls = [&](uint64_t d) -> const std::vector<Entry>& {
        auto it = listed.find(d);
        if (it == listed.end()) it = listed.emplace(d, list(d)).first;
        return it->second;
    };
    // Checked only when the journal's first 522 blocks fit in the image.
    if (g.jstart != 0 && g.jlen >= 522 && g.jstart + 522 <= d_.size() / B) {
        if (u64at((g.jstart + 521) * B) == COMM) {
            r.pending_journal = true;
            problem("journal: a committed transaction is waiting for replay");
        }
    }
    // Blocks at or past this bound are not usable data and must stay marked.
    uint64_t limit = g.total < g.bm_blocks * 4096 ? g.total : g.bm_blocks * 4096;
    std::map<uint64_t, uint64_t> owner;  // block -> inode
    std::map<uint64_t, uint64_t> names;  // inode -> entries naming it (not . or ..)
    std::map<uint64_t, uint64_t> parent_of;
    // Blocks mapped past an inode's size: nothing when the next mount frees
    // the inode (an orphan or a leaked inode), cut short by it on a volume
    // marked changed, else a problem.
    std::map<uint64_t, std::string> past;
    std::set<uint64_t> freed_by_mount;
    // Blocks more than one pointer names, each reported once.
    std::set<uint64_t> shared;
    for (uint64_t i = 1; i <= g.inodes; ++i) {
        uint64_t type = type_of(i);
        if (type == 0) continue;
        if (type > 3) {
            problem("inode " + num(i) + ": type " + num(type));
            continue;
        }
        std::vector<std::pair<uint64_t, uint64_t>> data;
        std::vector<uint64_t> meta;
        std::vector<std::string> found;
        // A pointer block already claimed is not read again: its blocks were
        // claimed by the first walk through it.
        auto claim = [&](uint64_t b) {
            auto [it, fresh] = owner.emplace(b, i);
            if (!fresh && shared.insert(b).second)
                problem("block " + num(b) + " used by inodes " + num(it->second) + " and " + num(i));
            return fresh;
        };
        // Pointer blocks are claimed during the walk; data blocks after it.
        walk(i, &data, &meta, &found, claim);
        for (const auto& p : found) problem(p);
        uint64_t size = size_of(i), need = (size + B - 1) / B;
        if (size > max_blocks() * B) problem("inode " + num(i) + ": size " + num(size) + " beyond the mappable range");
        // Only the first block past the size is recorded per inode.
        for (auto [k, b] : data)
            if (k >= need) {
                past[i] = "inode " + num(i) + ": block " + num(b) + " mapped past its size " + num(size);
                break;
            }
        for (auto [k, b] : data) claim(b);
        if (type == 1) ++r.files;
        if (type == 2) ++r.dirs;
        if (type == 3) {
            ++r.links;
            // A link target must be 1 to 1023 bytes.
            if (size == 0 || size > 1023) problem("symbolic link " + num(i) + ": target length " + num(size));
        }
    }
    // Distinct claimed blocks, data and pointer blocks alike.
    r.blocks_used = owner.size();
    // Bitmap: exactly the reserved blocks and the reachable ones are marked.
    uint64_t unmarked = 0, first_unmarked = 0;
    r.changed = g.state != 0;
    for (uint64_t b = 0; b < g.bm_blocks * 4096; ++b) {
        // Block 5000 is bit 0 of byte 113 of bitmap block 1.
        uint64_t byte = (g.bm_start + b / 4096) * B + (b % 4096) / 8;
        bool set = byte < d_.size() && (d_[byte] >> (b % 8)) & 1;
        // Reserved blocks below the data area and blocks past the limit must be marked too.
        bool want = b < g.data_start || b >= limit || owner.count(b) != 0;
        // The loop ascends, so leaked stays in ascending order.
        if (set && !want) r.leaked.push_back(b);
        if (!set && want && unmarked++ == 0) first_unmarked = b;
    }
    if (unmarked) problem("bitmap: " + num(unmarked) + " used blocks not marked, first " + num(first_unmarked));
    // Directories.
    for (uint64_t i = 1; i <= g.inodes; ++i) {
        if (type_of(i) != 2) continue;
        std::string bytes;
        if (!dir_fits(i)) {
            problem("directory " + num(i) + ": size " + num(size_of(i)) + " larger than the volume");
            continue;
        }
        if (!read_file(i, &bytes)) {
            problem("directory " + num(i) + ": unreadable");
            continue;
        }
        if (bytes.size() % g.entry_size != 0) problem("directory " + num(i) + ": size not whole entries");
        std::set<std::string> seen;
        uint64_t slot = 0;
        for (uint64_t off = 0; off + g.entry_size <= bytes.size(); off += g.entry_size, ++slot) {
            uint64_t ino;
            std::memcpy(&ino, &bytes[off], 8);
            const char* nm = &bytes[off + 8];
            uint64_t len = strnlen(nm, g.name_len);
            std::string name(nm, len);
            // Slot 0 must be "." naming itself; slot 1 must be "..", whose inode is checked later
            // through parent_of.
            if (slot == 0 && (ino != i || name != ".")) problem("directory " + num(i) + ": entry 0 is not \".\"");
            if (slot == 1 && name != "..") problem("directory " + num(i) + ": entry 1 is not \"..\"");
            // Empty slots are skipped only after the slot checks, so an empty slot 0 is still
            // reported.
            if (ino == 0) continue;
            std::string where = "directory " + num(i) + " entry \"" + name + "\"";
            // A name filling the whole field has no NUL terminator.
            if (len == g.name_len) problem(where + ": name without NUL");
            if (name.empty() || name.find('/') != std::string::npos) problem(where + ": bad name");
            if (!seen.insert(name).second) problem(where + ": name twice");
            if (ino > g.inodes || type_of(ino) == 0) {
                problem(where + ": names free inode " + num(ino));
                continue;
            }
            if (name == ".") continue;
            if (name == "..") {
                parent_of[i] = ino;
                continue;
            }
            // Counts only real names, not "." or "..".
            ++names[ino];
            if (type_of(ino) == 2 && names[ino] > 1) problem("directory " + num(ino) + ": named more than once");
        }
    }
    // Every ".." names the directory that holds the name; every inode in use
    // is reachable; link counts match the names.
    for (uint64_t i = 1; i <= g.inodes; ++i) {
        uint64_t type = type_of(i);
        if (type == 0) continue;
        // Types above 3 reach this loop too; they fail the type test below.
        uint64_t n = names.count(i) ? names[i] : 0;
        if (i == g.root) {
            // parent_of gives 0 when the root has no ".." entry.
            if (parent_of[i] != i) problem("root: \"..\" does not name the root");
            continue;
        }
        // An unnamed inode is an orphan (link count 0), a leaked inode on a changed volume (a
        // directory only when it holds no more than "." and ".."), or a problem.
        if (n == 0) {
            if (links_of(i) == 0) {
                ++r.orphans;
                freed_by_mount.insert(i);
            } else if (r.changed && type <= 3 && (type != 2 || ls(i).size() <= 2)) {
                // A cut between the write-back that removes its name and the
                // one that frees it, or between the one that makes it and the
                // one that names it, on a volume the kernel marked changed.
                r.leaked_inodes.push_back(i);
                freed_by_mount.insert(i);
            } else {
                problem("inode " + num(i) + ": in use but no directory names it");
            }
            continue;
        }
        // Files and symbolic links may have several names; a directory has one.
        if ((type == 1 || type == 3) && links_of(i) != n)
            problem((type == 1 ? "file " : "symbolic link ") + num(i) + ": link count " + num(links_of(i)) + " but " +
                    num(n) + " names");
        // Directories, and types above 3, must have link count 1.
        if (type != 1 && type != 3 && links_of(i) != 1)
            problem("inode " + num(i) + ": link count " + num(links_of(i)));
        if (type == 2) {
            // A missing ".." gives 0, whose listing is empty, so the problem below is reported.
            uint64_t up = parent_of[i];
            bool named = false;
            for (const Entry& e : ls(up))
                if (e.inode == i && e.name != "." && e.name != "..") named = true;
            if (!named) problem("directory " + num(i) + ": \"..\" names " + num(up) + ", which does not hold it");
        }
    }
    for (const auto& [i, text] : past) {
        // The mount frees these inodes whole, so their extra blocks need nothing.
        if (freed_by_mount.count(i)) continue;
        // A write or truncate a cut stopped half way.
        if (r.changed) r.past_end.push_back(i);
        else problem(text);
    }
    // Reachability from the root (cycles of directories are unreachable too).
    std::set<uint64_t> reach{g.root};
    std::vector<uint64_t> todo{g.root};
    while (!todo.empty()) {
        uint64_t d = todo.back();
        todo.pop_back();
        for (const Entry& e : ls(d)) {
            // Inodes out of range are skipped; only directories are pushed for further listing.
            if (e.name == "." || e.name == ".." || e.inode > g.inodes) continue;
            if (reach.insert(e.inode).second && type_of(e.inode) == 2) todo.push_back(e.inode);
        }
    }
    // Unnamed inodes were already handled, so only named ones are reported here.
    for (uint64_t i = 1; i <= g.inodes; ++i)
        if (type_of(i) != 0 && !reach.count(i) && names.count(i))
            problem("inode " + num(i) + ": not reachable from the root");
    return r;
}

uint64_t repair(std::vector<uint8_t>& bytes) {
    Image im(bytes);
    Result r = im.check();
    // Refuses any damage, any file to cut short, or nothing to give back.
    if (r.damaged() || !r.past_end.empty() || (r.leaked.empty() && r.leaked_inodes.empty())) return 0;
    std::vector<uint64_t> free = r.leaked;
    for (uint64_t i : r.leaked_inodes) {
        std::vector<std::pair<uint64_t, uint64_t>> data;
        std::vector<uint64_t> meta;
        // Without enter the walk reads every pointer block, so all data and pointer blocks of the
        // inode are freed.
        im.walk(i, &data, &meta, nullptr);
        for (auto [k, b] : data) meta.push_back(b);
        free.insert(free.end(), meta.begin(), meta.end());
    }
    const Geometry& g = r.geo;
    for (uint64_t i : r.leaked_inodes) {
        uint64_t ipb = B / g.inode_size;
        // A zeroed record has type 0, so the inode reads as free.
        std::memset(bytes.data() + (g.itable + (i - 1) / ipb) * B + ((i - 1) % ipb) * g.inode_size, 0, g.inode_size);
    }
    for (uint64_t b : free) {
        uint64_t byte = (g.bm_start + b / 4096) * B + (b % 4096) / 8;
        bytes[byte] = static_cast<uint8_t>(bytes[byte] & ~(1u << (b % 8)));
    }
    // Clears the state word so the volume is no longer marked changed.
    std::memset(bytes.data() + 0x78, 0, 8);
    // Blocks freed with the leaked inodes are not added to the count.
    return r.leaked.size() + r.leaked_inodes.size();
}

}  // namespace ofsck
