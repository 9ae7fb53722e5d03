/*
 * Checks the fixed brand and version texts through their pointer-and-length accessors, and two
 * helpers. len_from measures a text up to a NUL but never past the field size. anhaengen appends
 * at an offset and stops at a limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "kernel/lib/brand.hpp"
#include "kernel/lib/version.hpp"

TEST(Brand, TextsAndLengths) {
    EXPECT_EQ(std::string(version::text(), version::len()), "vesk 18973845");
    EXPECT_EQ(version::len(), 13u);
    EXPECT_EQ(brand::produkt_n(), 8u);
    EXPECT_EQ(std::string(brand::produkt(), brand::produkt_n()), "Zandoria");
    EXPECT_EQ(brand::kern_n(), 4u);
    EXPECT_EQ(std::string(brand::hersteller(), brand::hersteller_n()), "brumvik");
    EXPECT_EQ(std::string(brand::short_(), brand::short_n()), "vesk");
    EXPECT_EQ(std::string(brand::web(), brand::web_n()).rfind("https://", 0), 0u);
    EXPECT_EQ(std::string(brand::web(), brand::web_n()).substr(brand::web_n() - 9), "/zandoria");
    EXPECT_EQ(std::string(brand::feed(), brand::feed_n()).substr(brand::feed_n() - 5), "/vesk");
    EXPECT_EQ(brand::fassung_text(), version::text());
}

TEST(Brand, LenFromStopsAtTheFieldSize) {
    const char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(brand::len_from(full, 4), 4u);
    EXPECT_EQ(brand::len_from("ab\0cd", 5), 2u);
}

// Appending "vesk" at 10 with limit 12 copies only "ve" and returns 12. At 12 it copies nothing,
// and an empty text leaves the position at 3.
TEST(Brand, AnhaengenRespectsTheLimit) {
    char buf[16] = {};
    EXPECT_EQ(brand::anhaengen(buf, 10, "vesk", 12), 12u);
    EXPECT_EQ(std::string(buf + 10, 2), "ve");
    EXPECT_EQ(buf[12], 0);
    EXPECT_EQ(brand::anhaengen(buf, 12, "vesk", 12), 12u);
    EXPECT_EQ(brand::anhaengen(buf, 3, "", 12), 3u);
    EXPECT_EQ(brand::anhaengen(buf, 0, "Zandoria", 16), 8u);
    EXPECT_EQ(std::string(buf, 8), "Zandoria");
}
