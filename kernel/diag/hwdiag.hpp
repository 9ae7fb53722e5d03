// The hardware diagnosis: a framed report of firmware, processor, memory, PCI
// devices and disk controllers, and the points that can park the machine so
// the report can be read off the screen.
#pragma once
#include "kernel/lib/types.hpp"

namespace hwdiag {

void stage(Kd kd, u64 cmd);
void park_if_asked(Kd kd, u64 cmd);
void park_after_usb(Kd kd);
void park_after_shell(Kd kd);
[[noreturn]] void park();
void report(Kd kd);
bool wanted(u64 cmd);
u64 find(u64 text, const char* word, u64 length);
u64 scan16(u64 start, u64 end, const char* sig, u64 length);
u64 vga_rom_at();
u64 smbios_at();
u64 rsdp_at();
bool firmware_bios();
u64 cpuid_eax(u64 leaf);
u64 cpuid_ebx(u64 leaf);
u64 cpuid_ecx(u64 leaf);
u64 cpuid_edx(u64 leaf);
u64 cpu_vendor_ebx();
bool cpu_is_amd();
bool cpu_is_intel();
u64 cpu_family();
u64 cpu_model();
u64 cpu_stepping();
void store4(u64 address, u64 value);
u64 storage_kind(Kd kd, u64 index);

}  // namespace hwdiag
