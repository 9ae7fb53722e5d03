// The hardware identity: the system and baseboard strings and the UUID of
// the SMBIOS tables, the NVMe controller's serial and model numbers and the
// first network card's MAC address, collected at start-up into one record
// that /proc/hwid shows. Firmware memory is read through the ACPI module's
// bounded window, so a table outside the mapped range is skipped.
#pragma once
#include "kernel/lib/types.hpp"

namespace hwid {

// Header words of the record.
namespace w {
constexpr u64 ok = 0, entry = 1, entry_kind = 2, version_major = 3, version_minor = 4, table_addr = 5,
              table_len = 6, structures = 7, have_uuid = 8, have_nvme = 9, have_mac = 10,
              entry_points_found = 11, refresh_tries = 12;
}
// The eleven 64-byte fields.
constexpr u64 SYS_MAN = 0, SYS_PROD = 1, SYS_VER = 2, SYS_SER = 3, BRD_MAN = 4, BRD_PROD = 5, BRD_SER = 6,
              UUID = 7, NVME_SER = 8, NVME_MOD = 9, MAC = 10, FIELDS = 11, FIELD = 64;
constexpr u64 MAX_STRUCTURES = 512, MAX_STRINGS = 1024, MAX_TABLE = 0x100000, REFRESH_TRIES = 8;
constexpr u64 BIOS_AREA = 0xF0000, BIOS_AREA_END = 0x100000;

void stage(Kd kd);
void late(Kd kd);
void find(Kd kd);
void refresh(Kd kd);
void dump(Kd kd);

u64 base(Kd kd);
u64 ctrl_buffer(Kd kd);
u64 sget(Kd kd, u64 word);
void sset(Kd kd, u64 word, u64 value);
u64 field(Kd kd, u64 i);
u64 field_len(Kd kd, u64 i);
void clear_field(Kd kd, u64 i);

bool ok(Kd kd);
bool have_uuid(Kd kd);
bool have_nvme(Kd kd);
bool have_mac(Kd kd);
u64 entry(Kd kd);
u64 entry_kind(Kd kd);
u64 version_major(Kd kd);
u64 version_minor(Kd kd);
u64 table_addr(Kd kd);
u64 table_len(Kd kd);
u64 structures(Kd kd);

// 0, 2 ("_SM_") or 3 ("_SM3_") for the candidate entry point at a physical address.
u64 entry_kind_at(u64 address);
// Scans the BIOS area and adopts the best entry point; false when none was taken.
bool scan(Kd kd);
bool adopt(Kd kd, u64 address, u64 kind);
bool walk(Kd kd);
bool collect_nvme(Kd kd);
bool collect_mac(Kd kd);

// The EFI configuration-table way to the same entry point, and its self-test.
bool from_efi(Kd kd, u64 system_table);
void efi_selftest(Kd kd);

}  // namespace hwid
