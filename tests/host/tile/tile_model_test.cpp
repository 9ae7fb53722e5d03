// Leaf rectangles after relayout against tile_model.py, which computes them
// from the tree's shape and shares alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "kernel/tile/tile.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using tile::NONE;

// Writes the tree in preorder as the model reads it. A leaf is "L client frac"; a box is "B layout
// dir frac children", followed by its children.
void describe(Kd kd, u64 n, std::ostringstream& o) {
    if (tile::n_kind(kd, n) == 0) {
        o << "L " << tile::n_client(kd, n) << " " << tile::n_frac(kd, n) << "\n";
        return;
    }
    o << "B " << tile::n_layout(kd, n) << " " << tile::n_dir(kd, n) << " " << tile::n_frac(kd, n) << " "
      << tile::n_children(kd, n) << "\n";
    for (u64 c = tile::n_first(kd, n); c != NONE; c = tile::n_next(kd, c)) describe(kd, c, o);
}

// One "client x y w h" line per leaf, in dfs_next order from the root. The model must emit leaves
// in the same order for the strings to match.
std::string ours(Kd kd) {
    std::ostringstream o;
    u64 r = tile::root(kd);
    for (u64 n = r; n != NONE; n = tile::dfs_next(kd, n, r))
        if (tile::n_kind(kd, n) == 0)
            o << tile::n_client(kd, n) << " " << tile::n_x(kd, n) << " " << tile::n_y(kd, n) << " "
              << tile::n_w(kd, n) << " " << tile::n_h(kd, n) << "\n";
    return o.str();
}

// Writes the description to a temp file and feeds it to the Python model on stdin. Returns
// whatever the model prints. A failed mkstemp or write returns a message that can never equal real
// output.
std::string model(const std::string& input) {
    char path[] = "/tmp/h5tilemodelXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return "write failed";
    close(fd);
    std::string cmd = "/usr/bin/python3 " + std::string(VESK_SOURCE_DIR) + "/tests/host/tile/tile_model.py < " + path;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    return out;
}

// Three seeds of 400 random edits each. The model runs every 40th step, ten times per seed, which
// gives the 30 comparisons checked at the end.
TEST(TileModel, LeafRectanglesMatchTheShareArithmetic) {
    u64 compared = 0;
    for (u64 seed : {3ull, 11ull, 99ull}) {
        std::mt19937_64 rng(seed);
        fake::Kdata k;
        Kd kd = k.kd();
        // Width varies with the seed, so each run lays out on a different area.
        tile::init(kd, 7, 24, 1021 + seed, 743);
        u64 client = 1;
        for (u64 step = 0; step < 400; ++step) {
            u64 v = rng(), f = tile::focus(kd);
            switch (v % 8) {
                case 0: case 1: case 2: tile::insert(kd, client++); break;
                // Takes 17 bits and centres them on zero, so the delta lies in -0x10000..0xFFFF.
                case 3: tile::resize_at(kd, f, static_cast<i64>(v >> 8 & 0x1FFFF) - 0x10000); break;
                case 4: tile::set_layout(kd, f, v >> 8 & 3); break;
                // Removes only above three leaves, so comparisons always see a populated tree.
                case 5: if (tile::leaves(kd) > 3) tile::remove(kd, f); break;
                case 6: tile::set_area(kd, v >> 8 & 31, v >> 16 & 31, 300 + (v >> 24) % 1700, 200 + (v >> 40) % 900); break;
                default: tile::rotate(kd, NONE, v >> 8); break;
            }
            // Steps 39, 79, …, 399 pass this test.
            if (step % 40 != 39) continue;
            std::ostringstream in;
            in << tile::area_x(kd) << " " << tile::area_y(kd) << " " << tile::area_w(kd) << " " << tile::area_h(kd)
               << "\n";
            describe(kd, tile::root(kd), in);
            std::string want = model(in.str());
            // An empty answer means the model never ran, not a layout mismatch.
            ASSERT_FALSE(want.empty()) << "python3 is needed";
            ASSERT_EQ(ours(kd), want) << "seed " << seed << " step " << step << "\n" << in.str();
            compared += 1;
        }
    }
    EXPECT_EQ(compared, 30u);
}

}  // namespace
