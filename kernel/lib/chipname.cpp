/*
 * Maps PCI vendor and device ids to display names by a linear search of two constant tables,
 * printing the first hit to the serial line. storage tries the exact vendor and device pair first
 * and then falls back to vendor, so a listed controller prints its model name and any other device
 * of a listed vendor prints that vendor's name.
 */
#include "kernel/lib/chipname.hpp"

#include "kernel/serial.hpp"

namespace chipname {

namespace {

struct Vendor {
    u16 id;
    const char* name;
};
constexpr Vendor VENDORS[] = {
    {0x1000, "LSI/Broadcom"}, {0x1011, "DEC"},         {0x1022, "AMD"},
    {0x10DE, "Nvidia"},       {0x10EC, "Realtek"},     {0x11AB, "Marvell"},
    {0x126F, "Silicon Motion"}, {0x1344, "Micron"},    {0x144D, "Samsung"},
    {0x14C3, "MediaTek"},     {0x14E4, "Broadcom"},    {0x15AD, "VMware"},
    {0x15B3, "Mellanox"},     {0x15B7, "SanDisk/WD"},  {0x168C, "Atheros"},
    {0x1969, "Qualcomm"},     {0x197B, "JMicron"},     {0x1987, "Phison"},
    {0x1AF4, "virtio"},       {0x1B21, "ASMedia"},     {0x1B36, "QEMU"},
    {0x1C5C, "SK hynix"},     {0x1D6A, "Aquantia/Marvell"}, {0x1E0F, "Kioxia"},
    {0x8086, "Intel"},        {0x9005, "Adaptec"},
};

struct Chip {
    u16 vendor, device;
    const char* name;
};
// A pair matches only when both ids agree; several device ids share one name.
constexpr Chip STORAGE[] = {
    {0x8086, 0x2822, "RST-RAID"}, {0x8086, 0x282A, "RST-RAID"}, {0x8086, 0x2826, "RST-RAID"},
    {0x1000, 0x0060, "MegaRAID"}, {0x1000, 0x0079, "MegaRAID"}, {0x1000, 0x005B, "MegaRAID"},
};

}  // namespace

bool vendor(u64 v) {
    for (const Vendor& e : VENDORS)
        if (e.id == v) {
            serial::puts(e.name);
            return true;
        }
    return false;
}

bool storage(u64 v, u64 d) {
    for (const Chip& c : STORAGE)
        if (c.vendor == v && c.device == d) {
            serial::puts(c.name);
            return true;
        }
    // An unlisted Intel device, say 0x8086 with device 0x1234, prints "Intel" and still returns
    // true.
    return vendor(v);
}

}  // namespace chipname
