/*
 * Looks up a USB vendor and product id pair in a constant table of chip rows, and answers with a
 * family number or a chip name. familie, ist_wlan_stick and name_get all go through find, and
 * family 0 means no row matched. A second constant list of pairs, kept apart from the table, is
 * read by index for enumeration. The name functions copy a string with its NUL into a caller
 * buffer through schreibe, which stores each byte with st8, and they return the length without the
 * NUL.
 */
#include "lib/wlan/usbchip.hpp"

namespace usbchip {

namespace {

struct Chip {
    u16 vid;
    u8 family;
    const char* name;
    // The initialisers pad shorter lists with zeros in the unused slots. find skips zeros, so a
    // pid of 0 never matches.
    u16 pids[4];
};

// In lookup order: vendor first, then the products of each row in turn.
constexpr Chip TABLE[] = {
    {0x0BDA, 1, "Realtek RTL8188EU", {0x8179, 0x0179}},
    {0x0BDA, 1, "Realtek RTL8192CU", {0x8176, 0x8178, 0x817A, 0x817B}},
    {0x0BDA, 1, "Realtek RTL8192EU", {0x818B, 0x818C}},
    {0x0BDA, 1, "Realtek RTL8812AU", {0x8812, 0x881A, 0x881B, 0x881C}},
    {0x0BDA, 1, "Realtek RTL8821AU", {0x0811, 0x8821, 0x0821}},
    {0x0BDA, 1, "Realtek RTL8821CU", {0xC821, 0xC820, 0xC82A, 0xC82B}},
    {0x0BDA, 1, "Realtek RTL8822BU", {0xB812, 0xC82C, 0xC82E}},
    {0x0BDA, 1, "Realtek RTL8187", {0x8187, 0x8189}},
    {0x2357, 1, "Realtek RTL8812AU", {0x0101, 0x010D, 0x010E}},
    {0x2357, 1, "Realtek RTL8821AU", {0x0103, 0x010F, 0x0115}},
    {0x0846, 1, "Realtek RTL8812AU", {0x9052}},
    {0x0846, 1, "Realtek RTL8192CU", {0x9041}},
    {0x7392, 1, "Realtek RTL8192CU", {0x7811}},
    {0x7392, 1, "Realtek RTL8812AU", {0xA812, 0xB822}},
    {0x0E8D, 2, "MediaTek MT7601U", {0x7601}},
    {0x0E8D, 2, "MediaTek MT7612U", {0x7612, 0x7650}},
    {0x0E8D, 2, "MediaTek MT7610U", {0x7610}},
    {0x0E8D, 2, "MediaTek MT7921AU", {0x7961, 0x7922}},
    {0x148F, 3, "Ralink RT5370", {0x5370, 0x5372, 0x2870, 0x3572}},
    {0x148F, 3, "Ralink RT3070", {0x3070, 0x3072}},
    {0x0CF3, 4, "Atheros AR9271", {0x9271, 0x1006}},
    {0x0CF3, 4, "Atheros AR7010", {0x7015, 0x7010}},
    {0x0A5C, 5, "Broadcom BCM43xx", {0xBD1D, 0xBD16, 0xBD17}},
};

// This list is what entry_vid and entry_pid read. It is a separate array, so its contents and
// order do not follow from TABLE.
constexpr u16 LISTING[][2] = {
    {0x0BDA, 0x8179}, {0x0BDA, 0x0179}, {0x0BDA, 0x8176}, {0x0BDA, 0x8178}, {0x0BDA, 0x817A}, {0x0BDA, 0x817B},
    {0x0BDA, 0x818B}, {0x0BDA, 0x818C}, {0x0BDA, 0x8812}, {0x0BDA, 0x881A}, {0x0BDA, 0x881B}, {0x0BDA, 0x881C},
    {0x0BDA, 0x0811}, {0x0BDA, 0x8821}, {0x0BDA, 0x0821}, {0x0BDA, 0xC821}, {0x0BDA, 0xC820}, {0x0BDA, 0xB812},
    {0x0BDA, 0x8187}, {0x0BDA, 0x8189}, {0x2357, 0x0101}, {0x2357, 0x0103}, {0x2357, 0x010D}, {0x2357, 0x010E},
    {0x2357, 0x010F}, {0x2357, 0x0115}, {0x0846, 0x9052}, {0x0846, 0x9041}, {0x7392, 0x7811}, {0x7392, 0xA812},
    {0x7392, 0xB822}, {0x0E8D, 0x7601}, {0x0E8D, 0x7610}, {0x0E8D, 0x7612}, {0x0E8D, 0x7650}, {0x0E8D, 0x7961},
    {0x0E8D, 0x7922}, {0x0CF3, 0x9271}, {0x0CF3, 0x1006}, {0x0CF3, 0x7015},
};
constexpr u64 LISTED = sizeof LISTING / sizeof LISTING[0];
// The build fails if pairs are added or removed without updating the count of 40.
static_assert(LISTED == 40);

// The first row in table order whose vid matches and whose pids hold pid wins. For example,
// (0x2357, 0x010D) skips the eight 0x0BDA rows and returns the 0x2357 RTL8812AU row.
const Chip* find(u64 vid, u64 pid) {
    for (const Chip& c : TABLE) {
        if (c.vid != vid) continue;
        for (u16 p : c.pids)
            if (p != 0 && p == pid) return &c;
    }
    return nullptr;
}

}  // namespace

u64 familie(u64 vid, u64 pid) {
    const Chip* c = find(vid, pid);
    // Every row uses families 1 to 5, so 0 is free to mean not found.
    return c != nullptr ? c->family : 0;
}

bool ist_wlan_stick(u64 vid, u64 pid) { return familie(vid, pid) != 0; }

u64 family_name_get(u64 family, u8* dst) {
    static const char* const names[] = {"unbekannt", "Realtek", "MediaTek", "Ralink", "Atheros", "Broadcom"};
    // A family above 5 falls back to names[0]. Family 1 writes "Realtek" plus a NUL and returns 7.
    return schreibe(dst, family <= 5 ? names[family] : names[0]);
}

u64 name_get(u64 vid, u64 pid, u8* dst) {
    const Chip* c = find(vid, pid);
    // A pair that is not known gets a fixed placeholder name, so dst always receives a string.
    return schreibe(dst, c != nullptr ? c->name : "WLAN-Stick (?)");
}

u64 entry_count() { return LISTED; }
// An index past the end is clamped to the last entry, so entry_vid(40) returns entry 39's vid.
u64 entry_vid(u64 i) { return LISTING[i < LISTED ? i : LISTED - 1][0]; }
u64 entry_pid(u64 i) { return LISTING[i < LISTED ? i : LISTED - 1][1]; }

u64 schreibe(u8* dst, const char* src) {
    u64 n = 0;
    // dst must hold strlen(src) + 1 bytes. The returned n counts the bytes before the NUL.
    for (; src[n] != 0; ++n) st8(dst, n, static_cast<u8>(src[n]));
    st8(dst, n, 0);
    return n;
}

// Only the low 8 bits of byte are stored.
void st8(u8* addr, u64 off, u64 byte) { addr[off] = static_cast<u8>(byte & 0xFF); }

}  // namespace usbchip
