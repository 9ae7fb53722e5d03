// FAT32, ext4 and NTFS volumes as Debian's tools make them with ordinary
// options (tests/boot/foreignvol.py: 500 files in one directory, 20 nested
// directories): every file is listed once and reads back with the SHA-256
// of the source file, and names that are not there are not found.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel/fs/ext4/ext4.hpp"
#include "kernel/fs/fat/fat.hpp"
#include "kernel/fs/ntfs/ntfs.hpp"
#include "lib/crypto/sha256.hpp"
#include "tests/host/fs/fat_world.hpp"

namespace {

// Returns the SHA-256 as 64 lowercase hex digits, the form the sums output lines begin with.
std::string digest(const std::string& data) {
    u8 d[32];
    sha256::hash(reinterpret_cast<const u8*>(data.data()), data.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string s;
    // High nibble first: a byte 0x3c becomes "3c".
    for (u8 b : d) s += std::string{hex[b >> 4], hex[b & 15]};
    return s;
}

// Parameterised by volume name; want maps each path to its source hash, dirs holds every directory
// prefix of those paths, and listed keeps every path the walk reports, duplicates included.
struct Volume : fat_world::World, ::testing::WithParamInterface<const char*> {
    u64 kind = 0;
    vfs::Ops ops{};
    std::map<std::string, std::string> want;  // path -> SHA-256 of the source file
    std::set<std::string> dirs;
    std::vector<std::string> listed;
    u64 highest_key = 0;  // the highest inode or MFT record number of a file read

    void SetUp() override {
        World::SetUp();
        if (IsSkipped()) return;
        std::string k = GetParam();
        // Exactly "fat32" is FAT, any name starting with "ext4" is ext4, and every other name is
        // NTFS.
        kind = k == "fat32" ? vfs::K_FAT : k.rfind("ext4", 0) == 0 ? vfs::K_EXT4 : vfs::K_NTFS;
        std::string tool = kind == vfs::K_FAT ? "mkfs.fat" : kind == vfs::K_EXT4 ? "mke2fs" : "mkntfs";
        if (sh("command -v " + tool + " >/dev/null") != 0) GTEST_SKIP() << tool << " is not installed";
        std::string script = std::string(VESK_SOURCE_DIR) + "/tests/boot/foreignvol.py";
        bool frag = k == "ntfs-frag";
        // The script first builds the source tree in the work directory's "tree", adding the frag
        // content only for ntfs-frag, then makes the image at $IMG; exit status 77 means the image
        // cannot be made here, so the test skips.
        ASSERT_EQ(sh("python3 " + script + " tree tree" + (frag ? " frag" : "")), 0);
        int r = sh("python3 " + script + " vol " + k + " $IMG tree");
        if (WEXITSTATUS(r) == 77) GTEST_SKIP() << "no FUSE mount here";
        ASSERT_EQ(r, 0);
        std::string s = out("python3 " + script + " sums tree");
        for (size_t at = 0; at < s.size();) {
            size_t end = s.find('\n', at);
            std::string line = s.substr(at, end - at);
            // Each line has the 64 hex digits, one separator and the path from column 65; every
            // '/' in the path records a prefix, so "nest/d01/x" adds "nest" and "nest/d01" to
            // dirs.
            want[line.substr(65)] = line.substr(0, 64);
            for (size_t p = line.find('/', 65); p != std::string::npos; p = line.find('/', p + 1))
                dirs.insert(line.substr(65, p - 65));
            at = end + 1;
        }
        // ntfs-frag: 80 directories of 100 empty files and a file of holes more.
        ASSERT_EQ(want.size(), 500u + 20 + 2 + (frag ? 8000 + 1 : 0));
        // The image is read into memory only after the script has written it; ops then gets the
        // operations of the chosen kind.
        load();
        vfs::ops_of(ops, kind);
    }

    // Fills slot 1 over the whole image and probes with the driver of kind; the root node id, 0
    // when the probe fails.
    u64 mount_it() {
        slot = 1;
        mnt::set(kd, 1, mnt::f::used, 1);
        mnt::set(kd, 1, mnt::f::kind, kind);
        mnt::set(kd, 1, mnt::f::dev, blk::DEV_RAM);
        mnt::set(kd, 1, mnt::f::first, 0);
        mnt::set(kd, 1, mnt::f::blocks, img.size() / 512);
        switch (kind) {
            case vfs::K_FAT: return fat::mount_probe(kd, 1);
            case vfs::K_EXT4: return ext4::mount_probe(kd, 1);
            default: return ntfs::mount_probe(kd, 1);
        }
    }

    std::string read_all(u64 node) {
        u64 size = ops.attr(kd, slot, node, vfs::attr::size);
        std::string s(size, '\x55');
        // Reads at most 3000 bytes a call: a 7000-byte file takes 3000, 3000 and 1000. A read of 0
        // before the end truncates the result, so the mismatch shows the reached size.
        for (u64 done = 0; done < size;) {
            // In pieces as a program reads, so each crosses clusters and blocks.
            u64 n = ops.read(kd, slot, node, done, reinterpret_cast<u64>(s.data() + done),
                             size - done < 3000 ? size - done : 3000);
            if (n == 0) {
                s.resize(done);
                break;
            }
            done += n;
        }
        return s;
    }

    // Lists directory path as an open directory does (its node held), then
    // walks into the subdirectories.
    void walk(const std::string& path) {
        u64 d = ops.lookup(kd, slot, path.c_str());
        ASSERT_NE(d, 0u) << path;
        // The directory stays held while readdir runs; readdir returns the child's node id and 0
        // at the end.
        vfs::node_hold(kd, slot, d);
        std::vector<std::pair<std::string, bool>> seen;
        char name[80];
        for (u64 n = 0;; ++n) {
            u64 c = ops.readdir(kd, slot, d, n, name);
            if (c == 0) break;
            std::string nm = name;
            // The dot entries and ext4's root lost+found are not in the source tree, so they are
            // left out.
            if (nm == "." || nm == ".." || (path.empty() && nm == "lost+found")) continue;
            seen.push_back({nm, ops.attr(kd, slot, c, vfs::attr::type) == vfs::N_DIR});
        }
        // All names are collected before the hold is dropped, and recursion runs with no hold on
        // this directory.
        vfs::node_drop(kd, slot, d);
        for (auto& [nm, is_dir] : seen) {
            std::string p = path.empty() ? nm : path + "/" + nm;
            listed.push_back(p);
            if (is_dir) {
                walk(p);
                continue;
            }
            u64 f = ops.lookup(kd, slot, p.c_str());
            ASSERT_NE(f, 0u) << p;
            vfs::node_hold(kd, slot, f);
            // nget field 1 is the inode or MFT record number that highest_key tracks.
            if (kind == vfs::K_EXT4 && ext4::nget(kd, f, 1) > highest_key) highest_key = ext4::nget(kd, f, 1);
            if (kind == vfs::K_NTFS && ntfs::nget(kd, f, 1) > highest_key) highest_key = ntfs::nget(kd, f, 1);
            std::string data = read_all(f);
            vfs::node_drop(kd, slot, f);
            auto w = want.find(p);
            if (w == want.end()) {
                ADD_FAILURE() << "listed but not in the tree: " << p;
                continue;
            }
            EXPECT_EQ(digest(data), w->second) << p << " (" << data.size() << " bytes)";
        }
    }
};

TEST_P(Volume, EveryFileListedOnceAndReadBackEqual) {
    u64 root = mount_it();
    ASSERT_NE(root, 0u) << sent();
    walk("");
    // A multiset keeps duplicates, so each path must be listed exactly once, and equal sizes mean
    // nothing extra was listed.
    std::multiset<std::string> got(listed.begin(), listed.end());
    std::set<std::string> expected(dirs.begin(), dirs.end());
    for (auto& [p, s] : want) expected.insert(p);
    for (const std::string& p : expected) EXPECT_EQ(got.count(p), 1u) << p;
    EXPECT_EQ(got.size(), expected.size());
    // Misses: a wrong suffix, an absent name, a skipped level, a path through a file, and a chain
    // that stops short.
    for (const char* missing : {"many/f001.datx", "many/nope", "nest/d01/d03", "big.bin/x", "nest/d01/d02/d03/d04/d05/x",
                                "nothing at all"})
        EXPECT_EQ(ops.lookup(kd, slot, missing), 0u) << missing;
    EXPECT_NE(ops.lookup(kd, slot, "nest/d01/d02/d03/d04/d05/d06/d07/d08/d09/d10/d11/d12/d13/d14/d15/d16/d17/d18/d19/d20/"
                                   "leaf-20.bin"),
              0u);
    // The walk reached what the volume's options were chosen for.
    std::string k = GetParam();
    if (k.find("meta") != std::string::npos) {
        const ext4::Geo& g = ext4::geo(kd, slot);
        // The meta variants must use meta block groups and hold some file inode past per_block
        // times ipg, the inodes of the first meta group.
        EXPECT_EQ(g.meta, 1u);
        EXPECT_GT(highest_key, g.per_block * ext4::sb(kd, slot).ipg) << "no inode beyond the first meta group";
    }
    if (kind == vfs::K_NTFS) {
        // The MFT lies in several runs; the files' records reach past the first.
        const u8* runs = reinterpret_cast<const u8*>(kd + layout::NTFS_MFT_RUNS + slot * layout::NTFS_MFT_RUN_BYTES);
        // The buffer starts with a u64 byte length, then NTFS data runs from offset 8: each
        // header's low nibble counts length bytes and its high nibble offset bytes, so header 0x21
        // spans 4 bytes; a zero header ends the list.
        u64 len = *reinterpret_cast<const u64*>(runs), count = 0, first_len = 0;
        for (u64 p = 8; p < 8 + len && runs[p] != 0; p += 1 + (runs[p] & 15) + (runs[p] >> 4)) {
            if (count == 0)
                for (u64 b = 0; b < (runs[p] & 15u); ++b) first_len |= static_cast<u64>(runs[p + 1 + b]) << (8 * b);
            ++count;
        }
        EXPECT_GE(count, 2u);
        // Records per cluster: with 8 sectors and 1024-byte records, 8 * 512 / 1024 = 4.
        u64 per_cluster = ntfs::sb(kd, slot).spc * 512 / ntfs::sb(kd, slot).recsz;
        EXPECT_GT(highest_key, first_len * per_cluster) << "no record beyond the MFT's first run";
        if (k == "ntfs-frag") {
            // The MFT's runs go on in extension records of record 0, past
            // what the mount keeps of them, and the file of holes keeps its
            // data in extension records too.
            u64 rec = ntfs::buf(kd, ntfs::b::record), size = ntfs::sb(kd, slot).recsz;
            // Reads MFT record 0 into the driver's record buffer to look for an attribute list
            // there.
            ASSERT_TRUE(ntfs::mft_lesen(kd, slot, 0, rec));
            EXPECT_NE(ntfs::attr_suchen(rec, size, ntfs::A_LIST, true), 0u) << "the MFT has no attribute list";
            u64 kept = 0;
            // Sums the lengths of all runs the mount kept, in clusters.
            for (u64 p = 8; p < 8 + len && runs[p] != 0; p += 1 + (runs[p] & 15) + (runs[p] >> 4)) {
                u64 n = 0;
                for (u64 b = 0; b < (runs[p] & 15u); ++b) n |= static_cast<u64>(runs[p + 1 + b]) << (8 * b);
                kept += n;
            }
            EXPECT_GT(highest_key, kept * per_cluster) << "no record beyond the runs the mount keeps";
            u64 holes = ops.lookup(kd, slot, "holes.bin");
            ASSERT_NE(holes, 0u);
            ASSERT_TRUE(ntfs::mft_lesen(kd, slot, ntfs::nget(kd, holes, 1), rec));
            EXPECT_NE(ntfs::attr_suchen(rec, size, ntfs::A_LIST, true), 0u) << "holes.bin has no attribute list";
            // The base record's data attribute must be absent or end before the position that
            // liste_suchen then finds in another record, at a start past 0.
            u64 first = ntfs::attr_suchen(rec, size, ntfs::A_DATA, true), r = 0, start = 0;
            EXPECT_TRUE(first == 0 || ntfs::le64(first + 0x18) < 2 * 700 - 2)
                << "the base record holds all of holes.bin's runs";
            EXPECT_TRUE(ntfs::liste_suchen(kd, slot, rec, 2 * 700 - 2, &r, &start));
            EXPECT_NE(r, ntfs::nget(kd, holes, 1)) << "the last piece is not in an extension record";
            EXPECT_GT(start, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Made, Volume,
                         ::testing::Values("fat32", "ext4-1k", "ext4-1k-meta", "ext4-4k", "ext4-4k-meta", "ntfs-4k",
                                           "ntfs-8k", "ntfs-64k", "ntfs-frag"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             // Test names may hold only letters, digits and underscores, so
                             // "ext4-1k-meta" becomes "ext4_1k_meta".
                             std::string n = i.param;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace
