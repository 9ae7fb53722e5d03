// The image tools as a person runs them: mkofs copies a directory tree into
// a fresh image, ofsck finds it clean and gives every file back as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/ofs/ofsck.hpp"

namespace {

namespace sfs = std::filesystem;

std::string run(const std::string& cmd, int* rc) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

void write_file(const sfs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

class OfsTools : public ::testing::Test {
   protected:
    sfs::path dir = sfs::temp_directory_path() / ("ofs_tools_" + std::to_string(getpid()));
    std::string bin = VESK_BINARY_DIR;
    void SetUp() override { sfs::create_directories(dir / "tree/etc/deep/er"); }
    void TearDown() override { sfs::remove_all(dir); }
};

TEST_F(OfsTools, MkofsCopiesATreeThatOfsckFindsClean) {
    std::string big(300 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4099);
    write_file(dir / "tree/hello.txt", "hello\n");
    write_file(dir / "tree/etc/deep/er/big.bin", big);
    write_file(dir / "tree/etc/a-name-longer-than-twenty-four-bytes", "long");
    sfs::create_symlink("deep/er/big.bin", dir / "tree/etc/link");
    std::string img = (dir / "img").string();
    int rc = -1;
    run(bin + "/mkofs -3 -j -b 3000 " + img + " " + (dir / "tree").string(), &rc);
    ASSERT_EQ(rc, 0);
    std::string report = run(bin + "/ofsck " + img, &rc);
    EXPECT_EQ(rc, 0) << report;
    EXPECT_NE(report.find("3 files, 4 directories, 1 links"), std::string::npos) << report;
    EXPECT_EQ(run(bin + "/ofsck " + img + " --cat /etc/deep/er/big.bin", &rc), big);
    EXPECT_EQ(run(bin + "/ofsck " + img + " --cat /hello.txt", &rc), "hello\n");
    std::string ls = run(bin + "/ofsck " + img + " --ls /etc", &rc);
    EXPECT_NE(ls.find("a-name-longer-than-twenty-four-bytes "), std::string::npos) << ls;
    EXPECT_NE(ls.find("link "), std::string::npos) << ls;

    // Version 2 has no symbolic links: the tool says so and fails.
    run(bin + "/mkofs " + img + " " + (dir / "tree").string() + " 2>&1", &rc);
    EXPECT_NE(rc, 0);
}

// Blocks marked but unused are leaked space, not damage: their own line and
// exit status, and --repair gives them back. A damaged image is reported,
// not trusted, and --repair leaves it as it is.
TEST_F(OfsTools, OfsckTellsLeakedSpaceFromDamageAndRepairsOnlyLeaks) {
    std::string img = (dir / "img").string();
    int rc = -1;
    run(bin + "/mkofs -b 2048 " + img, &rc);
    ASSERT_EQ(rc, 0);
    auto poke = [&](long at, char byte) {
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(at);
        f.put(byte);
    };
    poke(512 + 100, '\x01');  // the bitmap: mark free block 800 used
    std::string report = run(bin + "/ofsck " + img, &rc);
    EXPECT_EQ(rc, 3) << report;
    EXPECT_NE(report.find("leaked: 1 blocks marked but unused, first 800; ofsck --repair frees them"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("leaked space, no damage"), std::string::npos) << report;
    EXPECT_EQ(report.find("PROBLEMS"), std::string::npos) << report;
    report = run(bin + "/ofsck " + img + " --repair", &rc);
    EXPECT_EQ(rc, 0) << report;
    EXPECT_NE(report.find("repaired: 1 leaked blocks and inodes given back"), std::string::npos) << report;
    report = run(bin + "/ofsck " + img, &rc);
    EXPECT_EQ(rc, 0) << report;
    EXPECT_NE(report.find(", clean"), std::string::npos) << report;

    // The root directory's block (the first of the data area, 34) unmarked,
    // a free one marked: damage.
    poke(512 + 4, '\x00');
    poke(512 + 100, '\x01');
    auto bytes = [&] {
        std::ifstream in(img, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string damaged = bytes();
    report = run(bin + "/ofsck " + img + " --repair", &rc);
    EXPECT_EQ(rc, 1) << report;
    EXPECT_NE(report.find("used blocks not marked"), std::string::npos) << report;
    EXPECT_NE(report.find("PROBLEMS"), std::string::npos) << report;
    EXPECT_TRUE(bytes() == damaged) << "repaired a damaged image";
}

// Inodes that all map the same pointer blocks: each shared block is one line,
// every pointer block is read once however many trees name it, and past
// MAX_PROBLEMS lines the rest is a count. Case one is an 8 MiB image whose 64
// files each map one full triple tree (64^3 pointers into a four-block
// chain), case two the same as directories (each sized for the whole tree,
// more than the volume holds, so not read), case three 300 files naming one
// block directly.
TEST_F(OfsTools, OfsckReportsEachSharedBlockOnceAndBoundsItsLines) {
    struct Case {
        uint64_t inodes, type;
        bool triple;
        uint64_t listed, unlisted;
    } cases[] = {{64, 1, true, 4 + 64, 0}, {64, 2, true, 100, 4 + 2 * 64 - 100}, {300, 1, false, 100, 1 + 300 - 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inodes * 10 + c.type);
        std::string img = (dir / "img").string();
        int rc = -1;
        run(bin + "/mkofs -3 -b 16384 -i 512 " + img, &rc);
        ASSERT_EQ(rc, 0);
        std::ifstream in(img, std::ios::binary);
        std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ofsck::Geometry g;
        ASSERT_TRUE(ofsck::Image(d).geometry(&g, nullptr));
        auto put = [&](uint64_t at, uint64_t v) { std::memcpy(&d[at], &v, 8); };
        auto mark = [&](uint64_t b) { d[(g.bm_start + b / 4096) * 512 + (b % 4096) / 8] |= uint8_t(1u << (b % 8)); };
        // T -> D2 -> D1 -> X, every entry of each naming the next.
        uint64_t x = g.total - 1, d1 = g.total - 2, d2 = g.total - 3, t = g.total - 4;
        for (uint64_t b : {x, d1, d2, t})
            if (c.triple || b == x) mark(b);
        for (uint64_t k = 0; k < 64; ++k) put(d1 * 512 + 8 * k, x), put(d2 * 512 + 8 * k, d1), put(t * 512 + 8 * k, d2);
        uint64_t most = (g.directs + 64 + 4096 + 262144) * 512;
        for (uint64_t i = 2; i < 2 + c.inodes; ++i) {
            uint64_t at = (g.itable + (i - 1) / (512 / g.inode_size)) * 512 + ((i - 1) % (512 / g.inode_size)) * g.inode_size;
            put(at, c.type);
            put(at + 8, c.triple ? most : 512);
            put(at + 0x10, 1);
            put(at + (c.triple ? 0x80 : 0x18), c.triple ? t : x);
        }
        ofsck::Result r = ofsck::Image(d).check();
        ASSERT_LE(r.problems.size(), ofsck::Result::MAX_PROBLEMS);
        EXPECT_EQ(r.problems.size(), c.listed);
        EXPECT_EQ(r.unlisted, c.unlisted);
        for (uint64_t b : {x, d1, d2, t}) {
            uint64_t lines = 0;
            for (const std::string& p : r.problems) lines += p.rfind("block " + std::to_string(b) + " used by", 0) == 0;
            EXPECT_EQ(lines, c.triple || b == x ? 1u : 0u) << b;
        }
        if (c.type == 2)
            EXPECT_EQ(std::count_if(r.problems.begin(), r.problems.end(),
                                    [](const std::string& p) { return p.find("larger than the volume") != p.npos; }),
                      long(c.inodes));
        std::string text = r.text();
        EXPECT_EQ(uint64_t(std::count(text.begin(), text.end(), '\n')), c.listed + (c.unlisted != 0));
        if (c.unlisted != 0)
            EXPECT_NE(text.find("and " + std::to_string(c.unlisted) + " more problems"), std::string::npos) << text;
        EXPECT_TRUE(r.damaged());
    }
}

}  // namespace
