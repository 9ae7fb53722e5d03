// The file-type table (magic beats extension, registering and replacing,
// limits) and the file-change ring (ordering, loss, what ofs notes), on a
// RAM disk holding a real ofs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/fs/ftype.hpp"
#include "kernel/fs/nidx.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::a;

class Types : public ofs_world::Disk {
   protected:
    void SetUp() override {
        Disk::SetUp();
        ftype::init(kd);
    }
    i64 cls(const char* p) { return ftype::classify(kd, p); }
    std::string label(i64 i) { return ftype::label_of(kd, static_cast<u64>(i)); }
    // A 128-byte record as ring 3 hands it over.
    struct Rec {
        u8 b[128] = {};
        Rec(const char* ext, const char* prog, const char* lab, u64 action = 2) {
            std::memcpy(b + ftype::r::action, &action, 8);
            std::strncpy(reinterpret_cast<char*>(b + ftype::r::ext), ext, 16);
            std::strncpy(reinterpret_cast<char*>(b + ftype::r::prog), prog, 48);
            std::strncpy(reinterpret_cast<char*>(b + ftype::r::label), lab, 16);
        }
        void magic(u64 off, u64 len, const char* m) {
            std::memcpy(b + ftype::r::magic_off, &off, 8);
            std::memcpy(b + ftype::r::magic_len, &len, 8);
            std::memcpy(b + ftype::r::magic, m, std::strlen(m) < 16 ? std::strlen(m) : 16);
        }
    };
};

TEST_F(Types, BuiltinRowsByExtensionWithoutADisk) {
    struct Case {
        const char* path;
        i64 row;
    } cases[] = {{"/a/b.krl", 2}, {"/x.s", 3},  {"/run.sh", 4},     {"/n.txt", 5},   {"/r.md", 6},
                 {"/l.log", 7},   {"/N.TXT", -1}, {"/n.txt.bak", -1}, {"/plain", -1}, {"/dir.txt/x", -1}};
    for (const Case& c : cases) EXPECT_EQ(cls(c.path), c.row) << c.path;
    EXPECT_EQ(ftype::count(kd, ftype::c::added), 8u);
    EXPECT_EQ(ftype::count(kd, ftype::c::by_ext), 6u);
    EXPECT_EQ(label(0), "elf");
    EXPECT_STREQ(ftype::prog_of(kd, 2), "/bin/krlrun");
    EXPECT_EQ(ftype::prog_of(kd, 0), nullptr);
    EXPECT_EQ(ftype::action_of(kd, 0), ftype::RUN_SELF);
    ftype::say(kd);
    EXPECT_NE(serial_out().find("ftype: n=8\n"), std::string::npos);
}

// Rows belong to whoever registered them: the system's (key 0) apply to
// everyone and win; a user's apply to that user alone, after them; a user
// holds at most USER_ROWS rows and replaces only its own.
TEST_F(Types, UserRowsApplyToTheirOwnerOnlyAndNeverWin) {
    fresh(3, 2048);
    if (!fs::ready(kd)) ASSERT_TRUE(fs::mount(kd));
    put("/s.sh", "#!/bin/sh\n");
    put("/a.wlk", "data");
    const u64 ALICE = 1001, BOB = 1002;
    Rec own(".wlk", "/home/alice/x", "mine");
    u64 r = ftype::register_as(kd, own.b, ALICE);
    ASSERT_GE(r, ftype::BUILTIN);
    EXPECT_EQ(ftype::owner_of(kd, r), ALICE);
    u64 ino = fs::path(kd, "/a.wlk"), sh = fs::path(kd, "/s.sh");
    struct Case {
        const char* path;
        u64 ino, key;
        i64 row;
    } cases[] = {
        {"/a.wlk", ino, ALICE, static_cast<i64>(r)}, {"/a.wlk", ino, BOB, -1}, {"/a.wlk", ino, 0, -1},
        {"/s.sh", sh, ALICE, 1},  // the built-in magic row first
    };
    Rec magic("", "/home/alice/x", "sneaky");
    magic.magic(0, 2, "#!");
    u64 m = ftype::register_as(kd, magic.b, ALICE);
    ASSERT_LT(m, ftype::ROWS);
    Rec sh_ext(".sh", "/home/alice/x", "shell2");
    EXPECT_EQ(ftype::clash(kd, sh_ext.b, ALICE), 4u);  // a user may not shadow the built-in ".sh"
    EXPECT_EQ(ftype::clash(kd, sh_ext.b, 0), ftype::NONE);
    for (const Case& c : cases) EXPECT_EQ(ftype::classify_as(kd, c.path, c.ino, c.key), c.row) << c.path << c.key;
    EXPECT_TRUE(ftype::visible(kd, r, ALICE));
    EXPECT_FALSE(ftype::visible(kd, r, BOB));
    EXPECT_TRUE(ftype::visible(kd, 0, BOB));
    // Bob's own row with the same extension is his; Alice's stays hers.
    Rec bobs(".wlk", "/home/bob/y", "his");
    u64 b = ftype::register_as(kd, bobs.b, BOB);
    ASSERT_LT(b, ftype::ROWS);
    EXPECT_NE(b, r);
    EXPECT_EQ(ftype::classify_as(kd, "/a.wlk", ino, BOB), static_cast<i64>(b));
    EXPECT_STREQ(ftype::prog_of(kd, r), "/home/alice/x");
    // Alice's share: two rows so far, two more, then none; replacing her own still works.
    Rec r3(".w3", "/x", "3"), r4(".w4", "/x", "4"), r5(".w5", "/x", "5");
    EXPECT_LT(ftype::register_as(kd, r3.b, ALICE), ftype::ROWS);
    u64 four = ftype::register_as(kd, r4.b, ALICE);
    EXPECT_LT(four, ftype::ROWS);
    EXPECT_EQ(ftype::register_as(kd, r5.b, ALICE), ftype::NONE);
    EXPECT_EQ(ftype::register_as(kd, r4.b, ALICE), four);
    // Action 0 gives her row back, and the share has room again.
    Rec drop(".w4", "", "", 0);
    EXPECT_EQ(ftype::register_as(kd, drop.b, ALICE), four);
    EXPECT_FALSE(ftype::used(kd, four));
    EXPECT_LT(ftype::register_as(kd, r5.b, ALICE), ftype::ROWS);
    EXPECT_LT(ftype::register_as(kd, r5.b, 0), ftype::ROWS);  // the system has no share
    ftype::init(kd);
    EXPECT_EQ(ftype::owner_of(kd, r), 0u);
}

TEST_F(Types, MagicOfANativeFileBeatsItsExtension) {
    fresh(2, 2048);
    if (!fs::ready(kd)) ASSERT_TRUE(fs::mount(kd));
    put("/prog.txt", std::string("\x7f" "ELF\x02\x01", 6));
    put("/run.sh", "#!/bin/sh\necho\n");
    put("/short.krl", std::string("\x7f" "EL", 3));
    put("/note.txt", "hello");
    ASSERT_NE(mk("/d.txt", fs::T_DIR), 0u);
    EXPECT_EQ(cls("/prog.txt"), 0);
    EXPECT_EQ(cls("/run.sh"), 1);
    EXPECT_EQ(cls("/short.krl"), 2);  // three bytes are no ELF magic
    EXPECT_EQ(cls("/note.txt"), 5);
    EXPECT_EQ(cls("/d.txt"), 5);
    EXPECT_EQ(cls("/missing.md"), 6);
    EXPECT_EQ(ftype::count(kd, ftype::c::by_magic), 2u);
    // A registered magic at an offset near 2^64 never matches and never overflows.
    Rec r("", "/bin/x", "far");
    r.magic(~0ull - 1, 4, "hell");
    ASSERT_EQ(ftype::register_from(kd, r.b), 8u);
    EXPECT_EQ(cls("/note.txt"), 5);
    Rec h("", "/bin/h", "hello");
    h.magic(1, 40, "ello");
    ASSERT_EQ(ftype::register_from(kd, h.b), 9u);
    EXPECT_EQ(cls("/note.txt"), 5);  // magic length 40 stored as 16: more than the file holds
    EXPECT_EQ(ftype::record_for(kd, 9) + ftype::r::magic_len, ftype::record_for(kd, 9) + 24);
    EXPECT_EQ(kstate::get(ftype::record_for(kd, 9), ftype::r::magic_len), 16u);
}

TEST_F(Types, RegisteringReplacesByExtensionAndFillsTheTable) {
    Rec txt(".txt", "/bin/view", "text");
    EXPECT_EQ(ftype::register_from(kd, txt.b), 5u);
    EXPECT_STREQ(ftype::prog_of(kd, 5), "/bin/view");
    EXPECT_EQ(ftype::count(kd, ftype::c::added), 9u);
    EXPECT_EQ(ftype::free_slot(kd), 8u);
    // Unterminated fields are cut to their last byte.
    Rec wide("", "", "");
    std::memset(wide.b + ftype::r::ext, 'e', 16);
    std::memset(wide.b + ftype::r::prog, 'p', 48);
    std::memset(wide.b + ftype::r::label, 'l', 16);
    ASSERT_EQ(ftype::register_from(kd, wide.b), 8u);
    EXPECT_EQ(std::string(ftype::prog_of(kd, 8)), std::string(47, 'p'));
    EXPECT_EQ(label(8), std::string(15, 'l'));
    for (u64 i = 9; i < 32; ++i) {
        Rec r((".e" + std::to_string(i)).c_str(), "/bin/x", "x");
        EXPECT_EQ(ftype::register_from(kd, r.b), i);
    }
    Rec last(".new", "/bin/x", "x");
    EXPECT_EQ(ftype::register_from(kd, last.b), ftype::NONE);
    Rec again(".e20", "/bin/y", "y");  // replacing still works on a full table
    EXPECT_EQ(ftype::register_from(kd, again.b), 20u);
    const u8* zero = reinterpret_cast<const u8*>(ftype::record_for(kd, 32));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(zero), 128), std::string(128, '\0'));
}

// ---- File-change ring ----------------------------------------------------------

class Changes : public ofs_world::Disk {
   protected:
    void SetUp() override {
        Disk::SetUp();
        nidx::init(kd);
    }
    u8 out[128 * 64];
    u64 take(u64 from, u64 max) { return nidx::take(kd, from, a(out), max); }
    u64 field(u64 i, u64 off) { return kstate::get(a(out) + i * 64, off); }
    std::string name(u64 i) { return std::string(reinterpret_cast<char*>(out + i * 64 + 32), 24); }
};

TEST_F(Changes, TakeReturnsRecordsInOrderAndCountsTheLost) {
    for (u64 i = 0; i < 5; ++i) nidx::note(kd, nidx::ADDED, 1, 100 + i, 1, 0, "n");
    EXPECT_EQ(take(0, 10), 5u);
    for (u64 i = 0; i < 5; ++i) EXPECT_EQ(field(i, nidx::r::inode), 100 + i);
    EXPECT_EQ(take(5, 10), 0u);
    for (u64 i = 5; i < 200; ++i) nidx::note(kd, nidx::RESIZED, 0, 100 + i, 1, i, nullptr);
    EXPECT_EQ(nidx::count(kd), 127u);
    EXPECT_EQ(take(0, 128), 127u);
    EXPECT_EQ(field(0, nidx::r::inode), 173u);
    EXPECT_EQ(field(126, nidx::r::inode), 299u);
    EXPECT_EQ(nidx::lost(kd), 73u);
    EXPECT_EQ(take(150, 128), 50u);
    EXPECT_EQ(field(0, nidx::r::inode), 250u);
    EXPECT_EQ(nidx::lost(kd), 73u);
    EXPECT_EQ(take(200, 128), 0u);
    EXPECT_EQ(take(190, 4), 4u);
}

TEST_F(Changes, OfsNotesCreatesGrowthTruncationAndRemoval) {
    fresh(2, 2048);
    if (!fs::ready(kd)) ASSERT_TRUE(fs::mount(kd));
    nidx::init(kd);  // forget what formatting noted
    u64 ino = mk("/a-name-of-more-than-24-bytes.txt");
    ASSERT_NE(ino, 0u);
    put(ino, 0, "hello");
    fs::file_truncate(kd, ino);
    ASSERT_TRUE(fs::unlink_path(kd, "/a-name-of-more-than-24-bytes.txt"));
    u64 n = take(0, 64);
    ASSERT_GE(n, 4u);
    EXPECT_EQ(field(0, nidx::r::kind), nidx::ADDED);
    EXPECT_EQ(field(0, nidx::r::inode), ino);
    EXPECT_EQ(field(0, nidx::r::parent), fs::root(kd));
    EXPECT_EQ(field(0, nidx::r::type), fs::T_FILE);
    EXPECT_EQ(field(0, nidx::r::size), 0u);
    std::string stored = std::string("a-name-of-more-than-24-bytes.txt").substr(0, fs::name_len(kd) - 1);
    EXPECT_EQ(name(0), (stored + std::string(24, '\0')).substr(0, 24));
    EXPECT_EQ(field(1, nidx::r::kind), nidx::RESIZED);
    EXPECT_EQ(field(1, nidx::r::size), 5u);
    EXPECT_EQ(field(1, nidx::r::parent), 0u);
    EXPECT_EQ(name(1), std::string(24, '\0'));
    EXPECT_EQ(field(2, nidx::r::kind), nidx::RESIZED);
    EXPECT_EQ(field(2, nidx::r::size), 0u);
    EXPECT_EQ(field(n - 1, nidx::r::kind), nidx::REMOVED);
    EXPECT_EQ(field(n - 1, nidx::r::inode), ino);
    // Directories note their entry but never "." and "..".
    nidx::init(kd);
    ASSERT_NE(mk("/dir", fs::T_DIR), 0u);
    n = take(0, 64);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(name(0).substr(0, 4), std::string("dir\0", 4));
}

}  // namespace
