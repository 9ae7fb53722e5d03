// The key-binding table and its text parser, as one table of lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/tile/tile.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// One binding as read back through the accessors, so a whole parsed table can be compared against
// a list written inline.
struct Entry {
    u64 key, mods, action;
};

// Hands bind_parse the string's bytes as a raw address plus length and returns its count. Each
// table row checks that count against its expected list.
u64 parse(Kd kd, const std::string& text) {
    return tile::bind_parse(kd, reinterpret_cast<u64>(text.data()), text.size());
}

// Reads entries 0 up to bind_count, so the comparison also catches entries that are missing or
// extra, not just wrong values.
std::vector<Entry> table(Kd kd) {
    std::vector<Entry> v;
    for (u64 i = 0; i < tile::bind_count(kd); ++i)
        v.push_back({tile::bind_key(kd, i), tile::bind_mods(kd, i), tile::bind_action(kd, i)});
    return v;
}

// Needed by EXPECT_EQ on vectors of Entry; all three fields must match.
bool operator==(const Entry& a, const Entry& b) { return a.key == b.key && a.mods == b.mods && a.action == b.action; }

// The rows fix the encoding. Modifier bits are mod 1, shift 2 and ctrl 4, so
// "shift+ctrl+mod+shift" gives 7. Action numbers follow WordsExactly, with fullscreen 32 and
// saywins 33. The "bind" word, modifier words and action words must match exactly, as must "F11"
// and "Tab". A single-letter key folds to lower case, so "H" gives 0x68. An unknown modifier such
// as "Mod" adds no bit, and an empty part as in "+h" or "mod+h+" is skipped. A text whose lines
// all fail leaves the table empty.
TEST(TileBind, LineTable) {
    struct Row {
        const char* text;
        std::vector<Entry> want;
    };
    const Row rows[] = {
        {"", {}},
        {"\n\n   \n\t\r\n", {}},
        {"# only a comment\n   # another\n", {}},
        {"bind mod+tab next-window", {{0x09, 1, 30}}},
        {"  bind\tmod+h\tfocus-left\r\n", {{0x68, 1, 1}}},
        {"Bind mod+h focus-left\nbind mod+h Focus-Left\n", {}},
        {"bind mod+H focus-left", {{0x68, 1, 1}}},
        {"bind Mod+l focus-left", {{0x6C, 0, 1}}},
        {"bind mod+shift focus-left\nbind mod+h\n", {}},
        {"bind mod+h focus-left now ignored", {{0x68, 1, 1}}},
        {"bind mod+h+ focus-left", {{0x68, 1, 1}}},
        {"bind mod+foo focus-left\nbind mod+h+foo focus-left\nbind +h snap-left", {{0x68, 0, 21}}},
        {"bind mod++ focus-left\nbind mod+h++ grow", {}},
        {"bind ctrl+f12 saywins", {{0x8C, 4, 33}}},
        {"bind shift+ctrl+mod+shift+down move-left", {{0x84, 7, 5}}},
        {"bind mod+right grow\nbind mod+up shrink\nbind mod+down balance\nbind mod+return float\n"
         "bind mod+space rotate\nbind f11 mirror\nbind mod+shift+left grow\nbind ctrl+left grow\n"
         "bind shift+return close\nbind up focus-up",
         {{0x82, 1, 19}, {0x83, 1, 20}, {0x84, 1, 16}, {0x0D, 1, 17}, {0x20, 1, 14}, {0x8B, 0, 15},
          {0x81, 3, 19}, {0x81, 4, 19}, {0x0D, 2, 18}, {0x83, 0, 3}}},
        {"bind mod+left focus-left", {{0x81, 1, 1}}},
        {"bind mod+h focus-left\nbind mod+h close\n", {{0x68, 1, 1}, {0x68, 1, 18}}},
        {"bind mod+1 snap-topleft\nbind mod+2 snap-bottomright\nbind mod+3 tiling-toggle\nbind mod+4 x\n",
         {{'1', 1, 25}, {'2', 1, 28}, {'3', 1, 29}}},
        {"bindmod+h focus-left\nbind mod+h fullscreen", {{0x68, 1, 32}}},
        {"bind F11 saywins\nbind mod+Tab next-window\n", {}},
    };
    // All rows share one store. The table compares whole, so each parse must replace what the
    // earlier row (or init's defaults) left.
    fake::Kdata k;
    Kd kd = k.kd();
    tile::init(kd, 0, 0, 100, 100);
    for (const Row& r : rows) {
        u64 n = parse(kd, r.text);
        EXPECT_EQ(n, r.want.size()) << r.text;
        EXPECT_EQ(table(kd), r.want) << r.text;
    }
}

TEST(TileBind, LookupFirstWinsNamesAndLimits) {
    fake::Kdata k;
    Kd kd = k.kd();
    tile::init(kd, 0, 0, 100, 100);
    // init installs three defaults. The f12 one with no modifiers maps to 33, and lookup matches
    // mods exactly, so ctrl+f12 finds nothing.
    EXPECT_EQ(tile::bind_count(kd), 3u);
    EXPECT_EQ(tile::bind_lookup(kd, 0x8C, 0), 33u);
    EXPECT_EQ(tile::bind_lookup(kd, 0x8C, 4), 0u);
    EXPECT_EQ(reinterpret_cast<const char*>(tile::bind_name(kd, 0))[0], 0);
    parse(kd, "bind mod+h focus-left\nbind mod+h close\nbind mod+shift+l snap-bottomright");
    // Two lines bind mod+h; lookup returns the first (1, focus-left), not the later close (18).
    EXPECT_EQ(tile::bind_lookup(kd, 0x68, 1), 1u);
    EXPECT_EQ(tile::bind_lookup(kd, 0x09, 1), 0u);  // the defaults are gone
    EXPECT_STREQ(reinterpret_cast<const char*>(tile::bind_name(kd, 2)), "snap-bottomright");
    // Index 56 is past the table's end and reads 0 for both key and name.
    EXPECT_EQ(tile::bind_key(kd, 56), 0u);
    EXPECT_EQ(tile::bind_name(kd, 56), 0u);
    std::string sixty;
    const char* prefix[] = {"mod+", "ctrl+", "shift+"};
    for (int i = 0; i < 60; ++i)
        sixty += std::string("bind ") + prefix[i / 26] + static_cast<char>('a' + i % 26) + " grow\n";
    EXPECT_EQ(parse(kd, sixty), 56u);
    EXPECT_EQ(tile::bind_key(kd, 55), static_cast<u64>('a' + 55 % 26));
    EXPECT_EQ(tile::bind_mods(kd, 55), 2u);
    EXPECT_EQ(tile::bind_lookup(kd, 'a' + 55 % 26, 2), 19u);
    EXPECT_EQ(tile::bind_lookup(kd, 'a' + 56 % 26, 2), 0u);
    // Once 56 entries are held, bind_add refuses with 0.
    EXPECT_EQ(tile::bind_add(kd, 1, 1, 1, 0, 0, 0), 0u);
    tile::bind_reset(kd);
    EXPECT_EQ(tile::bind_lookup(kd, 0x68, 1), 0u);
    EXPECT_EQ(tile::bind_count(kd), 0u);
}

TEST(TileBind, WordsExactly) {
    // Listed in the order action_of numbers them from 1. Each word must match at its full length,
    // neither longer nor shorter.
    const char* actions[] = {"focus-left",   "focus-right",    "focus-up",        "focus-down",
                             "move-left",    "move-right",     "move-up",         "move-down",
                             "split-h",      "split-v",        "layout-split",    "layout-tabbed",
                             "layout-stacked", "rotate",       "mirror",          "balance",
                             "float",        "close",          "grow",            "shrink",
                             "snap-left",    "snap-right",     "snap-top",        "snap-bottom",
                             "snap-topleft", "snap-topright",  "snap-bottomleft", "snap-bottomright",
                             "tiling-toggle", "next-window"};
    for (u64 i = 0; i < 30; ++i) {
        std::string w = actions[i];
        EXPECT_EQ(tile::action_of(reinterpret_cast<u64>(w.data()), 0, w.size()), i + 1) << w;
        std::string longer = w + "x";
        EXPECT_EQ(tile::action_of(reinterpret_cast<u64>(longer.data()), 0, longer.size()), 0u);
        EXPECT_EQ(tile::action_of(reinterpret_cast<u64>(w.data()), 0, w.size() - 1), 0u);
    }
    // action_of takes start and end offsets into the buffer: 0..10 is "fullscreen" (32) and 11..18
    // is "saywins" (33).
    std::string f = "fullscreen saywins";
    EXPECT_EQ(tile::action_of(reinterpret_cast<u64>(f.data()), 0, 10), 32u);
    EXPECT_EQ(tile::action_of(reinterpret_cast<u64>(f.data()), 11, 18), 33u);
    // An empty range compared with the empty word still reports no match.
    EXPECT_EQ(tile::eqs(reinterpret_cast<u64>(f.data()), 3, 3, "", 0), 0u);
    // key_of folds 'Q' to 'q' (0x71). A two-character range is no key, and an empty range gives 0.
    std::string k = "Qx";
    EXPECT_EQ(tile::key_of(reinterpret_cast<u64>(k.data()), 0, 1), 0x71u);
    EXPECT_EQ(tile::key_of(reinterpret_cast<u64>(k.data()), 1, 2), 0x78u);
    EXPECT_EQ(tile::key_of(reinterpret_cast<u64>(k.data()), 0, 2), 0u);
    EXPECT_EQ(tile::key_of(reinterpret_cast<u64>(k.data()), 0, 0), 0u);
}

}  // namespace
