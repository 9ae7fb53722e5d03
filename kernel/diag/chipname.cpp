/*
 * Maps PCI vendor and device ids to display names through fixed tables and prints a found name on
 * the serial line. Each table is a plain array scanned linearly, so the first matching entry wins.
 * Intel and Realtek devices are looked up in their own per-family tables, which are keyed by
 * device id alone. Any other vendor goes to the OTHER table, keyed by vendor and device. net and
 * storage fall back to the vendor's name, while has_name asks the same question as net without
 * printing and without that fallback. No state is kept between calls; each call reads only the
 * constant tables.
 */
#include "kernel/diag/chipname.hpp"

#include "kernel/serial.hpp"

namespace chipname {

namespace {

// One entry of a table keyed by a single id. Depending on the table, the id is either a vendor id
// or a device id within one vendor.
struct Name {
    u64 id;
    const char* name;
};
// Entry of the mixed-vendor table. Both ids must match, except for the one wildcard vendor noted
// on its field.
struct Pair {
    u64 vendor, device;  // vendor 0x168C: every device
    const char* name;
};

// Vendor names used as the fallback by net and storage. vendor() prints from this table only.
const Name VENDORS[] = {
    {0x1000, "LSI/Broadcom"},
    {0x1011, "DEC"},
    {0x1022, "AMD"},
    {0x10DE, "Nvidia"},
    {0x10EC, "Realtek"},
    {0x11AB, "Marvell"},
    {0x126F, "Silicon Motion"},
    {0x1344, "Micron"},
    {0x144D, "Samsung"},
    {0x14C3, "MediaTek"},
    {0x14E4, "Broadcom"},
    {0x15AD, "VMware"},
    {0x15B3, "Mellanox"},
    {0x15B7, "SanDisk/WD"},
    {0x168C, "Atheros"},
    {0x1969, "Qualcomm"},
    {0x197B, "JMicron"},
    {0x1987, "Phison"},
    {0x1AF4, "virtio"},
    {0x1B21, "ASMedia"},
    {0x1B36, "QEMU"},
    {0x1C5C, "SK hynix"},
    {0x1D6A, "Aquantia/Marvell"},
    {0x1E0F, "Kioxia"},
    {0x8086, "Intel"},
    {0x9005, "Adaptec"},
};
const Name E1000[] = {
    {0x100E, "82540EM (1G)"}, {0x100F, "82545EM (1G)"}, {0x1015, "82540EM (1G)"}, {0x1026, "82545GM (1G)"},
    {0x1028, "82545GM (1G)"}, {0x10D3, "82574L (1G)"},  {0x153A, "I217-LM (1G)"}, {0x153B, "I217-V (1G)"},
    {0x1559, "I218-V (1G)"},  {0x155A, "I218-LM (1G)"}, {0x15A0, "I218-LM (1G)"}, {0x15A1, "I218-V (1G)"},
    {0x15A2, "I218-LM (1G)"}, {0x15A3, "I218-V (1G)"},
};
const Name IGC[] = {
    {0x0D9F, "I225-IT (2,5G)"},
    {0x125B, "I226-LM (2,5G)"},
    {0x125C, "I226-V (2,5G)"},
    {0x125D, "I226-IT (2,5G)"},
    {0x125E, "I221-V (2,5G)"},
    {0x125F, "I225/I226 (2,5G, leeres NVM)"},
    {0x15F2, "I225-LM (2,5G)"},
    {0x15F3, "I225-V (2,5G)"},
    {0x15F7, "I220-V (2,5G)"},
    {0x15F8, "I225-I (2,5G)"},
    {0x15FD, "I225/I226 (2,5G, leeres NVM)"},
    {0x3100, "I225-K (2,5G)"},
    {0x3101, "I225-K2 / Killer E3100X (2,5G)"},
    {0x3102, "I226-K (2,5G)"},
    {0x5502, "I225-LMvP (2,5G)"},
    {0x5503, "I226-LMvP (2,5G)"},
};
const Name IGB[] = {
    {0x10A7, "82575 (1G)"},          {0x10A9, "82575 (1G)"},
    {0x10C9, "82576 (1G)"},          {0x10D6, "82575 (1G)"},
    {0x10E6, "82576 (1G)"},          {0x10E7, "82576 (1G)"},
    {0x10E8, "82576 (1G)"},          {0x150A, "82576 (1G)"},
    {0x150D, "82576 (1G)"},          {0x150E, "82580 (1G)"},
    {0x150F, "82580 (1G)"},          {0x1510, "82580 (1G)"},
    {0x1511, "82580 (1G)"},          {0x1516, "82580 (1G)"},
    {0x1518, "82576 (1G)"},          {0x1521, "I350 (1G)"},
    {0x1522, "I350 (1G)"},           {0x1523, "I350 (1G)"},
    {0x1524, "I350 (1G)"},           {0x1526, "82576 (1G)"},
    {0x1527, "82580 (1G)"},          {0x1531, "I210 (1G, unprogrammiert)"},
    {0x1533, "I210 (1G)"},           {0x1536, "I210 (1G)"},
    {0x1537, "I210 (1G)"},           {0x1538, "I210 (1G)"},
    {0x1539, "I211 (1G)"},           {0x157B, "I210 (1G, flashlos)"},
    {0x157C, "I210 (1G, flashlos)"}, {0x1F40, "I354 (2,5G)"},
    {0x1F41, "I354 (2,5G)"},         {0x1F45, "I354 (2,5G)"},
};
const Name I219[] = {
    {0x0D4C, "I219-LM (1G)"}, {0x0D4E, "I219-LM (1G)"}, {0x0D53, "I219-LM (1G)"}, {0x0DC5, "I219-LM (1G)"},
    {0x0DC7, "I219-LM (1G)"}, {0x156F, "I219-LM (1G)"}, {0x15B7, "I219-LM (1G)"}, {0x15B9, "I219-LM (1G)"},
    {0x15BB, "I219-LM (1G)"}, {0x15BD, "I219-LM (1G)"}, {0x15D7, "I219-LM (1G)"}, {0x15DF, "I219-LM (1G)"},
    {0x15E1, "I219-LM (1G)"}, {0x15E3, "I219-LM (1G)"}, {0x15F4, "I219-LM (1G)"}, {0x15F9, "I219-LM (1G)"},
    {0x15FB, "I219-LM (1G)"}, {0x1A1C, "I219-LM (1G)"}, {0x1A1E, "I219-LM (1G)"}, {0x550A, "I219-LM (1G)"},
    {0x550C, "I219-LM (1G)"}, {0x550E, "I219-LM (1G)"}, {0x5510, "I219-LM (1G)"}, {0x57A0, "I219-LM (1G)"},
    {0x57B3, "I219-LM (1G)"}, {0x57B7, "I219-LM (1G)"}, {0x57B9, "I219-LM (1G)"}, {0x0D4D, "I219-V (1G)"},
    {0x0D4F, "I219-V (1G)"},  {0x0D55, "I219-V (1G)"},  {0x0DC6, "I219-V (1G)"},  {0x0DC8, "I219-V (1G)"},
    {0x1570, "I219-V (1G)"},  {0x15B8, "I219-V (1G)"},  {0x15BC, "I219-V (1G)"},  {0x15BE, "I219-V (1G)"},
    {0x15D6, "I219-V (1G)"},  {0x15D8, "I219-V (1G)"},  {0x15E0, "I219-V (1G)"},  {0x15E2, "I219-V (1G)"},
    {0x15F5, "I219-V (1G)"},  {0x15FA, "I219-V (1G)"},  {0x15FC, "I219-V (1G)"},  {0x1A1D, "I219-V (1G)"},
    {0x1A1F, "I219-V (1G)"},  {0x550B, "I219-V (1G)"},  {0x550D, "I219-V (1G)"},  {0x550F, "I219-V (1G)"},
    {0x5511, "I219-V (1G)"},  {0x57A1, "I219-V (1G)"},  {0x57B4, "I219-V (1G)"},  {0x57B8, "I219-V (1G)"},
    {0x57BA, "I219-V (1G)"},
};
const Name WIFI[] = {
    {0x02F0, "CNVi-WLAN (Modul erst am Subsystem lesbar)"},
    {0x095A, "Wireless 7265 (WLAN)"},
    {0x095B, "Wireless 7265 (WLAN)"},
    {0x24F3, "Wireless 8260 (WLAN)"},
    {0x24F4, "Wireless 8260 (WLAN)"},
    {0x24FD, "Wireless 8265/8275 (WLAN)"},
    {0x2723, "Wi-Fi 6 AX200 (WLAN)"},
    {0x2725, "Wi-Fi 6E AX210 (WLAN)"},
    {0x43F0, "CNVi-WLAN (Modul erst am Subsystem lesbar)"},
    {0x4DF0, "CNVi-WLAN (Modul erst am Subsystem lesbar)"},
    {0x51F0, "CNVi-WLAN (Modul erst am Subsystem lesbar)"},
    {0x51F1, "CNVi-WLAN (Modul erst am Subsystem lesbar)"},
    {0x7AF0, "CNVi-WLAN (Modul erst am Subsystem lesbar)"},
    {0x7E40, "CNVi-WLAN (Modul erst am Subsystem lesbar)"},
    {0x7F70, "CNVi-WLAN (Modul erst am Subsystem lesbar)"},
    {0xA0F0, "Wi-Fi 6 AX201 (WLAN)"},
};
const Name REALTEK[] = {
    {0x3000, "Killer E3000 (2,5 GBit)"}, {0x8029, "RTL8029 (ne2000)"},
    {0x8125, "RTL8125 (2,5 GBit)"},      {0x8126, "RTL8126 (5 GBit)"},
    {0x8136, "RTL810xE (100 MBit)"},     {0x8139, "RTL8139 (100 MBit)"},
    {0x8161, "RTL8111/8168/8411"},       {0x8167, "RTL-8110SC/8169SC"},
    {0x8168, "RTL8111/8168/8411"},       {0x8169, "RTL8169"},
    {0xB822, "Realtek-WLAN (802.11)"},   {0xB852, "Realtek-WLAN (802.11)"},
    {0xC821, "Realtek-WLAN (802.11)"},   {0xC822, "Realtek-WLAN (802.11)"},
    {0xC852, "Realtek-WLAN (802.11)"},
};
// Devices of vendors that have no table of their own. The scan stops at the first entry that fits.
// A new pair for vendor 0x168C would never be reached by lookup, because the wildcard entry for
// that vendor matches every device first.
const Pair OTHER[] = {
    {0x1011, 0x0009, "DECchip 21140"},
    {0x1022, 0x2000, "PCnet32"},
    {0x11AB, 0x4320, "Yukon 88E8001 (1G)"},
    {0x11AB, 0x4364, "Yukon 88E8056 (1G)"},
    {0x14C3, 0x0616, "MT7922 (WLAN, 6E)"},
    {0x14C3, 0x7922, "MT7922 (WLAN, 6E)"},
    {0x14C3, 0x7961, "MT7921 (WLAN, 6)"},
    {0x14E4, 0x1655, "NetXtreme BCM5717"},
    {0x14E4, 0x1657, "NetXtreme BCM5719"},
    {0x14E4, 0x165F, "NetXtreme BCM5720"},
    {0x14E4, 0x1686, "NetXtreme BCM57766"},
    {0x14E4, 0x16B1, "NetLink BCM57781"},
    {0x14E4, 0x16B4, "NetXtreme BCM57765"},
    {0x14E4, 0x4331, "Broadcom-WLAN (802.11)"},
    {0x14E4, 0x4353, "Broadcom-WLAN (802.11)"},
    {0x14E4, 0x43A0, "Broadcom-WLAN (802.11)"},
    {0x14E4, 0x43B1, "Broadcom-WLAN (802.11)"},
    {0x15AD, 0x07B0, "vmxnet3"},
    {0x168C, 0, "Atheros-WLAN (802.11)"},
    {0x1969, 0x1090, "AR8162 (100 MBit)"},
    {0x1969, 0x1091, "AR8161 (1G)"},
    {0x1969, 0x10A1, "QCA8171 (1G)"},
    {0x1969, 0xE0A1, "Killer E2400 (1G)"},
    {0x1969, 0xE0B1, "Killer E2500 (1G)"},
    {0x1D6A, 0x00B1, "AQC100 (10G)"},
    {0x1D6A, 0x04C0, "AQC113 (10G)"},
    {0x1D6A, 0x07B1, "AQC107 (10G)"},
    {0x1D6A, 0x08B1, "AQC108 (5G)"},
    {0x1D6A, 0x11C0, "AQC116C (2,5G)"},
    {0x1D6A, 0x12C0, "AQC115C (2,5G)"},
    {0x1D6A, 0x14C0, "AQC113 (10G)"},
    {0x1D6A, 0x80B1, "AQC100S (10G)"},
    {0x1D6A, 0x87B1, "AQC107S (10G)"},
    {0x1D6A, 0x88B1, "AQC108S (5G)"},
    {0x1D6A, 0x93C0, "AQC114CS (5G)"},
    {0x1D6A, 0x94C0, "AQC113 (10G)"},
};

// Shared linear search for the single-id tables. With print false it only reports whether the id
// is known. With print true it prints the name of the first hit before returning true. An id
// absent from the table prints nothing and gives false.
template <u64 N>
bool lookup(const Name (&table)[N], u64 id, bool print) {
    for (const Name& n : table) {
        if (n.id != id) continue;
        if (print) serial::puts(n.name);
        return true;
    }
    return false;
}

}  // namespace

// Always prints when the vendor is known. This is why net and storage can chain it without a print
// flag.
bool vendor(u64 v) { return lookup(VENDORS, v, true); }
bool intel_e1000(u64 device, bool print) { return lookup(E1000, device, print); }
bool intel_igc(u64 device, bool print) { return lookup(IGC, device, print); }
bool intel_igb(u64 device, bool print) { return lookup(IGB, device, print); }
bool intel_i219(u64 device, bool print) { return lookup(I219, device, print); }
bool intel_wifi(u64 device, bool print) { return lookup(WIFI, device, print); }
bool realtek_net(u64 device, bool print) { return lookup(REALTEK, device, print); }

// A row is skipped when its vendor differs, or when its device differs on any vendor other than
// the wildcard one. Example: (0x168C, 0x1234) stops at the Atheros-WLAN row, while (0x1969,
// 0x1234) passes every row and returns false.
bool other_net(u64 v, u64 device, bool print) {
    for (const Pair& p : OTHER) {
        if (p.vendor != v || (p.vendor != 0x168C && p.device != device)) continue;
        if (print) serial::puts(p.name);
        return true;
    }
    return false;
}

// Tries the Intel tables in a fixed order. The || chain stops at the first table that knows the
// device, so at most one name is printed even when print is true. Reordering the chain changes
// which name wins for any id found in two tables.
bool intel_net(u64 device, bool print) {
    return intel_e1000(device, print) || intel_igc(device, print) || intel_igb(device, print) ||
           intel_i219(device, print) || intel_wifi(device, print);
}

// The model name is preferred, and the vendor name is printed only when no model matched. So the
// two are never both printed. Example: (0x10EC, 0x8125) prints "RTL8125 (2,5 GBit)", while
// (0x10EC, 0x9999) prints "Realtek". An unknown vendor prints nothing and returns false.
bool net(u64 v, u64 device) {
    // An Intel or Realtek vendor is looked up only in its own tables, never in OTHER, even if a
    // matching pair were added there.
    if (v == 0x8086) return intel_net(device, true) || vendor(v);
    if (v == 0x10EC) return realtek_net(device, true) || vendor(v);
    return other_net(v, device, true) || vendor(v);
}

// Follows exactly the same vendor branches as net, minus the vendor fallback and with printing
// off. Its answer therefore matches whether net would print a model name. A change to the
// branching in net has to be mirrored here to keep that true.
bool has_name(u64 v, u64 device) {
    if (v == 0x8086) return intel_net(device, false);
    if (v == 0x10EC) return realtek_net(device, false);
    return other_net(v, device, false);
}

// The listed RAID device ids print a fixed family name in place of a model. Any other device
// prints the vendor's name, or nothing with false when the vendor is not in the table. Example:
// (0x8086, 0x2822) prints "RST-RAID", while (0x8086, 0x2800) prints "Intel".
bool storage(u64 v, u64 device) {
    if (v == 0x8086 && (device == 0x2822 || device == 0x282A || device == 0x2826)) {
        serial::puts("RST-RAID");
        return true;
    }
    if (v == 0x1000 && (device == 0x0060 || device == 0x0079 || device == 0x005B)) {
        serial::puts("MegaRAID");
        return true;
    }
    return vendor(v);
}

}  // namespace chipname
