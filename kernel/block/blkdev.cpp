#include "kernel/block/blkdev.hpp"

#include "kernel/serial.hpp"

namespace blkdev {

namespace {

const char* kind_name(u64 kind) {
    switch (kind) {
    case 1: return "nvme";
    case 2: return "ahci";
    case 3: return "usb";
    case 4: return "ide";
    default: return "none";
    }
}

const char* reason_text(u64 reason) {
    switch (reason) {
    case 1: return "RAID-Modus -- im BIOS \"SATA Mode\" auf AHCI stellen";
    case 2: return "SATA, aber nicht AHCI";
    case 3: return "SD/eMMC-Regler, kein Treiber";
    case 4: return "SAS, kein Treiber";
    case 5: return "SCSI, kein Treiber";
    case 6: return "NVM-Klasse, aber nicht NVMe-Schnittstelle";
    default: return nullptr;
    }
}

void tag() { serial::puts("blkdev: "); }

void hex2(u64 v) {
    serial::put(static_cast<u8>(serial::digit((v >> 4) & 0xF)));
    serial::put(static_cast<u8>(serial::digit(v & 0xF)));
}

void tab_line(u64 cls, u64 sub, u64 pif) {
    u64 kind = driver_for(cls, sub, pif);
    tag();
    serial::puts("tab ");
    hex2(cls);
    serial::put(':');
    hex2(sub);
    serial::put(':');
    hex2(pif);
    serial::puts(" -> ");
    serial::puts(kind_name(kind));
    if (kind == 0) {
        if (const char* r = reason_text(reason_for(cls, sub, pif))) {
            serial::puts("  ");
            serial::puts(r);
        }
    }
    serial::nl();
}

}  // namespace

u64 driver_for(u64 cls, u64 sub, u64 pif) {
    if (cls == 0x01 && sub == 0x08 && pif == 0x02) return 1;
    if (cls == 0x01 && sub == 0x06 && pif == 0x01) return 2;
    if (cls == 0x0C && sub == 0x03) return 3;
    if (cls == 0x01 && sub == 0x01) return 4;
    return 0;
}

u64 reason_for(u64 cls, u64 sub, u64 pif) {
    if (cls == 0x08 && sub == 0x05) return 3;
    if (cls != 0x01) return 0;
    if (sub == 0x04) return 1;
    if (sub == 0x06 && pif != 0x01) return 2;
    if (sub == 0x07) return 4;
    if (sub == 0x00) return 5;
    if (sub == 0x08 && pif != 0x02) return 6;
    return 0;
}

void print_table(Kd) {
    static constexpr u8 rows[13][3] = {
        {0x01, 0x08, 0x02}, {0x01, 0x06, 0x01}, {0x01, 0x06, 0x00}, {0x01, 0x01, 0x80}, {0x01, 0x01, 0x8a},
        {0x0c, 0x03, 0x30}, {0x0c, 0x03, 0x20}, {0x01, 0x04, 0x00}, {0x01, 0x07, 0x00}, {0x01, 0x00, 0x00},
        {0x01, 0x08, 0x00}, {0x08, 0x05, 0x01}, {0x02, 0x00, 0x00},
    };
    for (const auto& r : rows) tab_line(r[0], r[1], r[2]);
}

}  // namespace blkdev
