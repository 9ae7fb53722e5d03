// The A/B generation trial over a real ofs on a RAM disk: one transition per
// boot, driven only by the stored record.
#include "kernel/lib/ab.hpp"

#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::Disk;

// Each test starts from a fresh ofs on a RAM disk with an empty /system directory, where ab_boot
// looks for the ERPROBUNG record and the AKTUELL file.
class Ab : public Disk {
protected:
    void SetUp() override {
        Disk::SetUp();
        fresh(3, 2048);
        ASSERT_NE(mk("/system", fs::T_DIR), 0u);
    }
    // The captured COM1 output is cleared first, so the returned text holds only what this one
    // ab_boot call printed; each call stands for one boot.
    std::string boot_once() {
        fake::m().com1.sent.clear();
        ab::ab_boot(kd);
        return serial_out();
    }
};

// Each case is a record before the boot, whether AKTUELL exists, and the line, record and AKTUELL
// expected after. For example, v=00 prints versuch=1 and rewrites v=01, while v=02 rolls back: gen
// takes the vor value 6, v resets to 00, ok becomes 1 and AKTUELL becomes 00000006. A nonzero ok
// digit leaves everything unchanged, labels are not checked, and bytes past the record stay in
// place.
TEST_F(Ab, TransitionsByRecord) {
    struct Case {
        const char* name;
        std::string record;
        bool aktuell;
        std::string line, record_after, aktuell_after;
    } cases[] = {
        {"first try", "gen=00000007 vor=00000006 v=00 ok=0\n", true, "ab: gen=7 versuch=1 von 3\n",
         "gen=00000007 vor=00000006 v=01 ok=0\n", "00000007\n"},
        {"second try", "gen=00000007 vor=00000006 v=01 ok=0\n", true, "ab: gen=7 versuch=2 von 3\n",
         "gen=00000007 vor=00000006 v=02 ok=0\n", "00000007\n"},
        {"third boot rolls back", "gen=00000007 vor=00000006 v=02 ok=0\n", true,
         "ab: ERPROBUNG gescheitert, zurueck auf 6\n", "gen=00000006 vor=00000006 v=00 ok=1\n", "00000006\n"},
        {"v=99 rolls back at once", "gen=00000012 vor=00000011 v=99 ok=0\n", true,
         "ab: ERPROBUNG gescheitert, zurueck auf 11\n", "gen=00000011 vor=00000011 v=00 ok=1\n", "00000011\n"},
        {"confirmed, ok digit 5", "gen=00000007 vor=00000006 v=01 ok=5\n", true, "ab: gen=7 bestaetigt\n",
         "gen=00000007 vor=00000006 v=01 ok=5\n", "00000007\n"},
        {"damaged labels are accepted", "GEN:00000007 VOR:00000006 V:00 OK:0\n", true,
         "ab: gen=7 versuch=1 von 3\n", "gen=00000007 vor=00000006 v=01 ok=0\n", "00000007\n"},
        {"37 bytes keep the tail", "gen=00000007 vor=00000006 v=00 ok=0\nX", true, "ab: gen=7 versuch=1 von 3\n",
         "gen=00000007 vor=00000006 v=01 ok=0\nX", "00000007\n"},
        {"short file", "gen=00000007 vor=00000006", true, "ab: ERPROBUNG unlesbar\n", "gen=00000007 vor=00000006",
         "00000007\n"},
        {"a digit field with a letter", "gen=0000000x vor=00000006 v=00 ok=0\n", true, "ab: ERPROBUNG unlesbar\n",
         "gen=0000000x vor=00000006 v=00 ok=0\n", "00000007\n"},
        {"rollback without AKTUELL", "gen=00000007 vor=00000006 v=02 ok=0\n", false,
         "ab: ERPROBUNG nicht schreibbar\n", "gen=00000007 vor=00000006 v=02 ok=0\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed before each case, so a case sees only the files it writes itself.
        fs::unlink_path(kd, "/system/ERPROBUNG");
        fs::unlink_path(kd, "/system/AKTUELL");
        ASSERT_EQ(put("/system/ERPROBUNG", c.record), c.record.size());
        // The last case has no AKTUELL. Its rollback then reports that it cannot write, leaves the
        // record as it was and creates no AKTUELL.
        if (c.aktuell) ASSERT_EQ(put("/system/AKTUELL", "00000007\n"), 9u);
        EXPECT_EQ(boot_once(), c.line);
        EXPECT_EQ(get("/system/ERPROBUNG"), c.record_after);
        if (c.aktuell) EXPECT_EQ(get("/system/AKTUELL"), c.aktuell_after);
        else EXPECT_EQ(fs::path(kd, "/system/AKTUELL"), 0u) << "never created";
    }
    expect_clean();
}

// With no ERPROBUNG file at all, the boot prints only the no-trial line.
TEST_F(Ab, NoRecordNoTrial) { EXPECT_EQ(boot_once(), "ab: keine erprobung\n"); }

// One record is driven through four boots. The first two count attempts 1 and 2, the third rolls
// back to vor=2 with ok=1, and the fourth finds gen 2 already confirmed.
TEST_F(Ab, ATrialOverSeveralBoots) {
    ASSERT_EQ(put("/system/ERPROBUNG", "gen=00000003 vor=00000002 v=00 ok=0\n"), 36u);
    ASSERT_EQ(put("/system/AKTUELL", "00000003\n"), 9u);
    EXPECT_EQ(boot_once(), "ab: gen=3 versuch=1 von 3\n");
    EXPECT_EQ(boot_once(), "ab: gen=3 versuch=2 von 3\n");
    EXPECT_EQ(boot_once(), "ab: ERPROBUNG gescheitert, zurueck auf 2\n");
    EXPECT_EQ(boot_once(), "ab: gen=2 bestaetigt\n");
    EXPECT_EQ(get("/system/AKTUELL"), "00000002\n");
}

// setze writes 12345 into the 3 places at offset 1 and keeps only its low digits 345, giving
// x345xxx. ziffern reads 345 back, but at offset 0 it meets 'x' and returns NOT_DIGITS.
TEST(AbDigits, SetzeDropsDigitsBeyondTheWidthAndZiffernRefusesNonDigits) {
    char b[8] = "xxxxxxx";
    u64 at = reinterpret_cast<u64>(b);
    ab::setze(at, 1, 3, 12345);
    EXPECT_EQ(std::string(b), "x345xxx");
    EXPECT_EQ(ab::ziffern(at, 1, 3), 345u);
    EXPECT_EQ(ab::ziffern(at, 0, 2), ab::NOT_DIGITS);
}

}  // namespace
