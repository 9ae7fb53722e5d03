// The background blur's box passes against a NumPy model on random images,
// and its fixed-point division, grain and tint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

namespace {

// Writes the image as raw 32-bit pixels to a temp file, runs the NumPy script on it with the size,
// radius and pass string, and reads the result back; both files are removed either way, and an
// empty vector means the script failed or its output was short.
std::vector<u32> model(const std::vector<u32>& img, u64 w, u64 h, u64 r, const std::string& passes) {
    // Named by the process: test runs side by side share the temp directory.
    std::string tag = std::to_string(getpid());
    std::string in = testing::TempDir() + "vesk_blur_in_" + tag + ".raw",
                out = testing::TempDir() + "vesk_blur_out_" + tag + ".raw";
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size() * 4));
    }
    // The pass string tells the script which passes to run in order: "h", "v" or "hvhv".
    std::string cmd = "/usr/bin/python3 " + std::string(VESK_SOURCE_DIR) + "/tests/host/wm/blur_model.py " + in +
                      " " + out + " " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(r) +
                      " " + passes;
    bool ran = std::system(cmd.c_str()) == 0;
    std::vector<u32> res(img.size());
    bool read = false;
    if (ran) {
        std::ifstream f(out, std::ios::binary);
        f.read(reinterpret_cast<char*>(res.data()), static_cast<std::streamsize>(res.size() * 4));
        // The stream stays true only if every byte of the image came back.
        read = static_cast<bool>(f);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return read ? res : std::vector<u32>{};
}

// Gives the index of the first mismatch, or a.size() when none is found, which is what the tests
// compare against.
u64 first_diff(const std::vector<u32>& a, const std::vector<u32>& b) {
    for (u64 i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return i;
    return a.size();
}

}  // namespace

TEST(WmBlur, PassesMatchTheBoxModel) {
    Bed b(320, 200);
    // A fixed seed keeps the random images the same on every run. The sizes run from a single
    // pixel to a strip 3440 wide, and radius 16 is larger than the small images, so edges are
    // covered.
    std::mt19937_64 rng(38);
    struct {
        u64 w, h;
    } sizes[] = {{1, 1}, {2, 5}, {37, 29}, {200, 17}, {3440, 3}};
    for (auto [w, h] : sizes) {
        for (u64 r : {1u, 2u, 5u, 16u}) {
            std::vector<u32> img(w * h), work(w * h), out(w * h);
            // Only the low 24 bits are set; the top byte stays zero.
            for (u32& p : img) p = static_cast<u32>(rng() & 0xFFFFFF);
            u64 src = reinterpret_cast<u64>(img.data()), a = reinterpret_cast<u64>(work.data()),
                d = reinterpret_cast<u64>(out.data());
            wm::blur_h(src, d, w, h, r);
            std::vector<u32> want = model(img, w, h, r, "h");
            ASSERT_EQ(want.size(), img.size()) << "python3 with numpy is needed";
            EXPECT_EQ(first_diff(out, want), out.size()) << "h " << w << "x" << h << " r" << r;
            wm::blur_v(b.kd(), src, d, w, h, r);
            want = model(img, w, h, r, "v");
            EXPECT_EQ(first_diff(out, want), out.size()) << "v " << w << "x" << h << " r" << r;
            // The picture's two rounds: h, v, h, v through the work buffer.
            wm::blur_h(src, d, w, h, r);
            // The passes alternate between out and work, so the fourth pass leaves its result in
            // work.
            wm::blur_v(b.kd(), d, a, w, h, r);
            wm::blur_h(a, d, w, h, r);
            wm::blur_v(b.kd(), d, a, w, h, r);
            want = model(img, w, h, r, "hvhv");
            EXPECT_EQ(first_diff(work, want), work.size()) << "hvhv " << w << "x" << h << " r" << r;
        }
    }
    // One column past the sums: the vertical pass writes nothing.
    std::vector<u32> wide(3441 * 2, 0x123456), out(3441 * 2, 7);
    // 3441 columns is one more than the widest size above. The sentinel 7 shows that nothing was
    // written.
    wm::blur_v(b.kd(), reinterpret_cast<u64>(wide.data()), reinterpret_cast<u64>(out.data()), 3441, 2, 3);
    EXPECT_EQ(out[0], 7u);
    EXPECT_EQ(out.back(), 7u);
}

TEST(WmBlur, SingleRowExample) {
    // With r = 1 each output averages three inputs. The pixels at 1, 2 and 3 each see the 255,
    // giving 255/3 = 85; the ends see only zeros.
    std::vector<u32> row = {0, 0, 255, 0, 0}, out(5);
    wm::blur_h(reinterpret_cast<u64>(row.data()), reinterpret_cast<u64>(out.data()), 5, 1, 1);
    EXPECT_EQ(out, (std::vector<u32>{0, 85, 85, 85, 0}));
}

TEST(WmBlur, DivisionNoiseAndMix) {
    EXPECT_EQ(wm::recip_of(0), 0u);
    // The reciprocal is scaled by 2^19: 524288 for 1, and 524288/3 = 174762.67 rounded up to
    // 174763.
    EXPECT_EQ(wm::recip_of(1), 524288u);
    EXPECT_EQ(wm::recip_of(3), 174763u);
    // The step of 1 + sum/7 samples sums up to 255·n, and bdiv must equal rounded division; for
    // example sum 5, n 3 gives (10 + 3)/6 = 2.
    for (u64 n = 1; n <= 33; ++n)
        for (u64 sum = 0; sum <= 255 * n; sum += 1 + sum / 7)
            EXPECT_EQ(wm::bdiv(sum, wm::recip_of(n)), (2 * sum + n) / (2 * n)) << sum << "/" << n;
    EXPECT_EQ(wm::blur_noise(5, 9, 0), 0u);
    // The expected grain is rebuilt from the same hash of x and y, taken modulo 2·4 + 1 = 9.
    u64 h = (5ull * 73856093) ^ (9ull * 19349663);
    h = (h ^ (h >> 13)) * 2654435761ull;
    h ^= h >> 15;
    EXPECT_EQ(wm::blur_noise(5, 9, 4), h % 9);
    // Huge coordinates wrap instead of ending the kernel.
    EXPECT_LE(wm::blur_noise(~0ull, ~0ull, 16), 32u);
    EXPECT_EQ(wm::blur_mix(0x808080, 0, 0, 0, 1, 1), 0x808080u);
    // From 0 toward 0x64 (100) with 12, each channel becomes 12 = 0x0C.
    EXPECT_EQ(wm::blur_mix(0, 0x646464, 12, 0, 1, 1), 0x0C0C0Cu);
    for (u64 x = 0; x < 50; ++x) {
        // A grain of 4 spreads each channel of 0x80 by noise minus 4, so between 0x7C and 0x84.
        u64 n = wm::blur_noise(x, 3, 4), m = wm::blur_mix(0x808080, 0, 0, 4, x, 3);
        u64 want = n < 4 ? 0x80 - (4 - n) : 0x80 + (n - 4);
        EXPECT_EQ(m, want * 0x010101) << x;
    }
    // A channel of 2 with grain 16 stops at 0 instead of wrapping below it.
    EXPECT_EQ(wm::blur_mix(0x020202, 0, 0, 16, 0, 0) & 0xFF, wm::blur_noise(0, 0, 16) < 16
                                                                  ? (2 > 16 - wm::blur_noise(0, 0, 16) ? 2 - (16 - wm::blur_noise(0, 0, 16)) : 0)
                                                                  : 2 + wm::blur_noise(0, 0, 16) - 16);
}
