// The hardware identity on firmware memory laid out by the test: entry
// points in the BIOS area, structure tables with their string sets, the
// EFI configuration-table way in, and the bounded refresh.
#include "kernel/diag/hwid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"
#include "tests/host/acpi/firmware.hpp"

namespace {

// The tests place their structure tables here, above the entry points they write between 0xF0000
// and 0xF4000.
constexpr u64 TABLE = 0xF8000;

// Builds one structure: byte 0 becomes the type and byte 1 the formatted length, then each string
// follows with its NUL and one more NUL ends the set; with no strings two NULs follow, so
// end_of_table is 4 + 2 = 6 bytes.
std::vector<u8> structure(u8 type, std::vector<u8> formatted, const std::vector<std::string>& strings) {
    formatted[0] = type;
    formatted[1] = static_cast<u8>(formatted.size());
    std::vector<u8> out = formatted;
    for (const auto& s : strings) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    if (strings.empty()) out.push_back(0);
    out.push_back(0);
    return out;
}

// A type 1 structure naming strings 1-4, with the UUID bytes when len >= 0x18.
std::vector<u8> system_info(u8 len, const std::vector<std::string>& s, u8 uuid_fill = 0x11) {
    std::vector<u8> f(len, 0);
    for (u8 i = 0; i < 4; ++i) f[4 + i] = i + 1;
    // Bytes 8 to 23, the UUID, hold their own offset by default (hex 08 to 17) or the given fill;
    // a len below 24 cuts them short, so len 0x14 keeps only bytes 8 to 19.
    for (u64 i = 8; i < 24 && i < len; ++i) f[i] = static_cast<u8>(uuid_fill == 0x11 ? i : uuid_fill);
    return structure(1, f, s);
}

std::vector<u8> board(const std::vector<std::string>& s) {
    std::vector<u8> f(8, 0);
    f[4] = 1, f[5] = 2, f[6] = 3, f[7] = 4;  // the version string (3) is not taken
    return structure(2, f, s);
}

// Type 127 with a 4-byte formatted part ends a table.
std::vector<u8> end_of_table() { return structure(127, std::vector<u8>(4, 0), {}); }

class Hwid : public ::testing::Test {
   protected:
    fake::Kdata k;
    Kd kd = k.kd();
    fw::Memory mem;

    void SetUp() override { serial::state_reset(); }

    // A 32-bit entry point at a naming the table at t of len bytes.
    void sm(u64 a, u64 t, u64 len, u64 count = 7, u8 length_byte = 0x1F) {
        // Writes the signature, the length byte at 5, version 2.8 at 6 and 7, the 16-bit table
        // length at 0x16, the 32-bit table address at 0x18 and the count at 0x1C, then seal makes
        // the checksum hold.
        mem.sig(a, "_SM_");
        mem.put8(a + 5, length_byte);
        mem.put8(a + 6, 2), mem.put8(a + 7, 8);
        mem.put8(a + 0x16, len & 0xFF), mem.put8(a + 0x17, len >> 8);
        mem.put32(a + 0x18, t);
        mem.put8(a + 0x1C, count), mem.put8(a + 0x1D, 0);
        mem.seal(a, length_byte, 4);
    }
    void sm3(u64 a, u64 t, u64 len) {
        // This is the 64-bit form, with length 0x18 at 6, version 3.3 at 7 and 8, a 32-bit table
        // length at 0x0C and a 64-bit table address at 0x10.
        mem.sig(a, "_SM3_");
        mem.put8(a + 6, 0x18);
        mem.put8(a + 7, 3), mem.put8(a + 8, 3);
        mem.put32(a + 0x0C, len);
        mem.put64(a + 0x10, t);
        mem.seal(a, 0x18, 5);
    }
    u64 table(const std::vector<std::vector<u8>>& parts, u64 at = TABLE) {
        // Lays the parts back to back from at and returns their total length, which the entry
        // point is then given.
        u64 p = at;
        for (const auto& b : parts) {
            mem.put(p, b);
            p += b.size();
        }
        return p - at;
    }
    std::string text(u64 i) {
        // Copies exactly field_len bytes, so an absent field reads as an empty string.
        return std::string(reinterpret_cast<const char*>(hwid::field(kd, i)), hwid::field_len(kd, i));
    }
    // Returns everything sent to COM1 so far, as text.
    std::string log() { return std::string(fake::m().com1.sent.begin(), fake::m().com1.sent.end()); }
};

TEST_F(Hwid, TheHighestKindWinsAndAmongEqualKindsTheLowestAddress) {
    // All three entry points are valid and name the same table.
    u64 len = table({system_info(0x1B, {"A", "B", "C", "D"}), end_of_table()});
    sm(0xF1000, TABLE, len);
    sm3(0xF3000, TABLE, len);
    sm(0xF0100, TABLE, len);
    hwid::find(kd);
    // The 64-bit kind 3 is chosen even though it is not at the lowest address, and 303 below is
    // major 3 * 100 + minor 3.
    EXPECT_EQ(hwid::entry(kd), 0xF3000u);
    EXPECT_EQ(hwid::entry_kind(kd), 3u);
    EXPECT_EQ(hwid::sget(kd, hwid::w::entry_points_found), 3u);
    EXPECT_EQ(hwid::version_major(kd) * 100 + hwid::version_minor(kd), 303u);
    // Without the 64-bit one the lower of the two 32-bit ones is taken.
    mem.put8(0xF3000, 0);
    hwid::find(kd);
    EXPECT_EQ(hwid::entry(kd), 0xF0100u);
    EXPECT_EQ(hwid::entry_kind(kd), 2u);
    EXPECT_EQ(hwid::sget(kd, hwid::w::entry_points_found), 2u);
    EXPECT_EQ(hwid::structures(kd), 2u);  // walked, not the entry point's 7
}

TEST_F(Hwid, BrokenEntryPointsAreNotCounted) {
    struct Case {
        const char* what;
        u8 length_byte;
        bool spoil_sum;
    } cases[] = {{"checksum", 0x1F, true}, {"length 0x17", 0x17, false}, {"length 0x41", 0x41, false}};
    for (const auto& c : cases) {
        // Clears the whole BIOS area so that no entry point from the previous case remains.
        std::memset(mem.at(0xF0000), 0, 0x10000);
        // Each case seals with its own length byte, and 0x17 and 0x41 are refused even with a
        // correct checksum.
        sm(0xF2000, TABLE, 64, 1, c.length_byte);
        // Adding 1 to a byte inside the sealed range breaks the checksum.
        if (c.spoil_sum) mem.put8(0xF2000 + 0x10, mem.at(0xF2000)[0x10] + 1);
        hwid::find(kd);
        EXPECT_EQ(hwid::sget(kd, hwid::w::entry_points_found), 0u) << c.what;
        EXPECT_EQ(hwid::entry(kd), 0u) << c.what;
        EXPECT_FALSE(hwid::ok(kd)) << c.what;
    }
}

TEST_F(Hwid, AnEntryPointWithoutATableIsCountedButNotAdopted) {
    // A table address of 0 still counts the entry point and reads its version, but leaves entry at
    // 0 and ok false.
    sm3(0xF4000, 0, 100);
    hwid::find(kd);
    EXPECT_EQ(hwid::sget(kd, hwid::w::entry_points_found), 1u);
    EXPECT_EQ(hwid::entry(kd), 0u);
    EXPECT_FALSE(hwid::ok(kd));
    EXPECT_EQ(hwid::version_major(kd), 3u);
    // A table beyond the reachable memory is not walked either.
    sm3(0xF4000, fw::Memory::TOP - 16, 100);
    hwid::find(kd);
    EXPECT_EQ(hwid::entry(kd), 0xF4000u);
    EXPECT_FALSE(hwid::ok(kd));
}

TEST_F(Hwid, StringsTheirNumbersAndLimits) {
    std::string long_one(100, 'x');
    std::vector<u8> sys = system_info(0x1B, {"Hersteller", "Produkt", "V1"});
    // Only three strings exist, so index 9 gives an empty field.
    sys[4 + 3] = 9;  // serial: beyond the last string
    std::vector<u8> brd = board({long_one, "Produkt", "Version", " Serie "});
    brd[4] = 0;  // manufacturer: no string
    brd[5] = 1;  // product: the 100-byte string
    u64 len = table({sys, brd, end_of_table()});
    sm(0xF0000, TABLE, len);
    hwid::find(kd);
    EXPECT_TRUE(hwid::ok(kd));
    EXPECT_EQ(text(hwid::SYS_MAN), "Hersteller");
    EXPECT_EQ(text(hwid::SYS_PROD), "Produkt");
    EXPECT_EQ(text(hwid::SYS_VER), "V1");
    EXPECT_EQ(text(hwid::SYS_SER), "");
    EXPECT_EQ(text(hwid::BRD_MAN), "");
    // The 100-byte string comes back cut to 63 bytes.
    EXPECT_EQ(text(hwid::BRD_PROD), std::string(63, 'x'));
    EXPECT_EQ(text(hwid::BRD_SER), " Serie ");  // neither trimmed nor filtered
    // A later structure of the same type overwrites the earlier one's fields.
    len = table({sys, board({"Zwei", "P", "V", "S"}), board({"Drei", "P", "V", "S"}), end_of_table()});
    sm(0xF0000, TABLE, len);
    hwid::find(kd);
    EXPECT_EQ(text(hwid::BRD_MAN), "Drei");
}

TEST_F(Hwid, UuidPresenceAndShortSystemStructures) {
    struct Case {
        u8 len, fill;
        bool have;
    } cases[] = {{0x1B, 0xFF, true}, {0x1B, 0x00, false}, {0x14, 0xFF, false}};
    // Fill 0xFF with len 0x1B gives a UUID and fill 0x00 does not; len 0x14 ends before the UUID's
    // 16 bytes are complete, so the UUID counts as absent whatever the fill.
    for (const auto& c : cases) {
        std::memset(mem.at(0xF0000), 0, 0x10000);
        u64 len = table({system_info(c.len, {"M", "P", "V", "S"}, c.fill), end_of_table()});
        sm(0xF0000, TABLE, len);
        hwid::find(kd);
        EXPECT_EQ(hwid::have_uuid(kd), c.have) << int(c.len) << " " << int(c.fill);
        // The serial's string index at offset 7 lies inside even 0x14 bytes, so it is read in
        // every case.
        EXPECT_EQ(text(hwid::SYS_SER), "S");
    }
}

TEST_F(Hwid, TheWalkStopsAtItsLimits) {
    // No end structure: the walk ends with the table; 600 structures: at 512.
    std::vector<std::vector<u8>> many(600, structure(5, std::vector<u8>(4, 0), {}));
    many.insert(many.begin(), system_info(0x1B, {"A", "B", "C", "D"}));
    u64 len = table(many);
    sm(0xF0000, TABLE, len);
    hwid::find(kd);
    EXPECT_EQ(hwid::structures(kd), 512u);
    EXPECT_TRUE(hwid::ok(kd));
    // A string set that never ends: the structure before it is kept.
    std::memset(mem.at(TABLE), 0, 0x8000);
    // Type 9 with length 4 is followed by "ab" with no NUL, so the string set runs to the end of
    // the table.
    std::vector<u8> open_set = {9, 4, 0, 0, 'a', 'b'};
    len = table({board({"B", "P", "V", "S"}), open_set});
    sm(0xF0000, TABLE, len);
    hwid::find(kd);
    // Only the board before the open set is counted.
    EXPECT_EQ(hwid::structures(kd), 1u);
    EXPECT_EQ(text(hwid::BRD_SER), "S");
    // A structure shorter than its header ends the walk before it counts.
    len = table({{1, 3, 0, 0, 0, 0}, board({"B"})});
    sm(0xF0000, TABLE, len);
    hwid::find(kd);
    EXPECT_EQ(hwid::structures(kd), 0u);
    EXPECT_FALSE(hwid::ok(kd));
}

TEST_F(Hwid, TheEfiTableLeadsToTheSameEntryPoint) {
    u64 len = table({system_info(0x1B, {"EFI-Hersteller", "P", "V", "S"}), end_of_table()});
    sm(0xF0000, TABLE, len);
    // ST is the EFI system table and CT its configuration table, with 24 bytes per entry: a
    // 16-byte GUID and an 8-byte address.
    constexpr u64 ST = 0x200000, CT = 0x200200;
    static const u8 smbios[16] = {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                  0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
    mem.put64(ST, 0x5453595320494249);
    // Offset 0x68 holds the number of configuration entries and 0x70 the table's address; the
    // signature sits at offset 0.
    mem.put64(ST + 0x68, 2);
    mem.put64(ST + 0x70, CT);
    std::memset(mem.at(CT), 0xAA, 16);  // a decoy GUID naming the system table
    mem.put64(CT + 16, ST);
    // The second entry carries the SMBIOS GUID and points at the 32-bit entry point written at
    // 0xF0000.
    std::memcpy(mem.at(CT + 24), smbios, 16);
    mem.put64(CT + 40, 0xF0000);
    // from_efi follows that entry to the same entry point the BIOS-area scan finds and collects
    // the fields from it.
    EXPECT_TRUE(hwid::from_efi(kd, ST));
    EXPECT_EQ(hwid::entry(kd), 0xF0000u);
    EXPECT_EQ(text(hwid::SYS_MAN), "EFI-Hersteller");
    struct Case {
        const char* what;
        u64 at, value;
    } bad[] = {{"signature", ST + 4, 0}, {"no entries", ST + 0x68, 0}, {"too many", ST + 0x68, 1025},
               {"no table", ST + 0x70, 0}, {"decoy only", ST + 0x68, 1}};
    // Each case breaks one field, expects refusal, then puts back the saved 64 bits so the cases
    // do not pile up; with "decoy only" just the first entry is left, and it does not carry the
    // GUID.
    for (const auto& c : bad) {
        u64 keep = kstate::get(mem.host(c.at), 0);
        mem.put64(c.at, c.value);
        // The signature case writes bytes 4 to 7 back with a value other than the one set above,
        // so the signature no longer matches.
        if (c.at == ST + 4) mem.put32(ST + 4, 0x54535950);
        EXPECT_FALSE(hwid::from_efi(kd, ST)) << c.what;
        mem.put64(c.at, keep);
    }
    EXPECT_FALSE(hwid::from_efi(kd, 0));
}

TEST_F(Hwid, RefreshTriesEightTimesAtMost) {
    hwid::find(kd);
    // Twelve calls still leave refresh_tries at 8, and no MAC or NVMe identity turns up on the
    // empty firmware memory.
    for (int i = 0; i < 12; ++i) hwid::refresh(kd);
    EXPECT_EQ(hwid::sget(kd, hwid::w::refresh_tries), 8u);
    EXPECT_FALSE(hwid::have_mac(kd));
    EXPECT_FALSE(hwid::have_nvme(kd));
    // The count survives a new collection.
    hwid::find(kd);
    EXPECT_EQ(hwid::sget(kd, hwid::w::refresh_tries), 8u);
}

TEST_F(Hwid, DumpLines) {
    // The table holds one system structure, a board with only its first string, and the end
    // structure, three structures in all.
    u64 len = table({system_info(0x1B, {"M", "P", "V", "S"}), board({"B"}), end_of_table()});
    sm(0xF0000, TABLE, len);
    hwid::find(kd);
    fake::m().com1.sent.clear();
    hwid::dump(kd);
    std::string l = log();
    // version=208 is 2 * 100 + 8 from the entry point sm writes; brd_prod is empty because board's
    // index 2 names no string; the UUID prints bytes 8 to 23 as hex, which system_info filled with
    // their offsets.
    for (const char* want : {"hwid: ok=1\n", "hwid: entry=0xf0000\n", "hwid: kind=2\n", "hwid: version=208\n",
                             "hwid: count=3\n", "hwid: sys_man=M\n", "hwid: brd_prod=(empty)\n",
                             "hwid: uuid=08090a0b0c0d0e0f1011121314151617\n", "hwid: uuid_ok=1\n",
                             "hwid: nvme_ser=(empty)\n", "hwid: mac=000000000000\n", "hwid: mac_ok=0\n"})
        EXPECT_NE(l.find(want), std::string::npos) << want << l;
}

}  // namespace
