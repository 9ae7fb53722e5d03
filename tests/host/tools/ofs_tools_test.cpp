// The image tools as a person runs them: mkofs copies a directory tree into
// a fresh image, ofsck finds it clean and gives every file back as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace
