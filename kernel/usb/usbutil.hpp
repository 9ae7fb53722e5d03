// Small helpers shared by the USB core's files: buffer places in the
// transfer-buffer area, byte access and hex output.
#pragma once
#include "kernel/lib/types.hpp"

namespace usb {

// Offsets of the transfer buffers inside the USB buffer page.
namespace buf {
constexpr u64 CTRL = 0x000;     // 512 bytes
constexpr u64 REPORTS = 0x200;  // 4 x 64 bytes
constexpr u64 CBW = 0x300;      // 31 bytes
constexpr u64 CSW = 0x320;      // 16 bytes
constexpr u64 INQUIRY = 0x340;  // 64 bytes
constexpr u64 CAPACITY = 0x380; // 32 bytes
constexpr u64 SENSE = 0x3A0;    // 32 bytes
constexpr u64 LED = 0x3C0;      // 1 byte
constexpr u64 BOUNCE = 0x400;   // 512 bytes
constexpr u64 HUB = 0x600;      // 64 bytes: hub descriptor
constexpr u64 PORT = 0x640;     // 8 bytes: hub port status
constexpr u64 END = 0x648;
}  // namespace buf

u64 b8(u64 addr, u64 off);
u64 b16(u64 addr, u64 off);
void wr32(u64 addr, u64 v);
void set8(u64 addr, u64 v);
void zero(u64 addr, u64 bytes);
void hex2(u64 v);
void hex4(u64 v);
void fund_ifaces_set(Kd kd, u64 i, u64 n);

}  // namespace usb
