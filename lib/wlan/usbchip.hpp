// Wireless USB sticks the system recognises by vendor and product id (it
// has no driver for them): the chip family and name of a known pair, and a
// listing of 40 of the pairs for enumeration. Pure functions.
#pragma once
#include "kernel/lib/types.hpp"

namespace usbchip {

constexpr u64 NAME_BYTES = 32;  // room for the longest chip name with its NUL

u64 familie(u64 vid, u64 pid);
bool ist_wlan_stick(u64 vid, u64 pid);
// Write the name with its NUL to dst and return its length.
u64 family_name_get(u64 family, u8* dst);
u64 name_get(u64 vid, u64 pid, u8* dst);
u64 entry_count();
u64 entry_vid(u64 i);
u64 entry_pid(u64 i);
u64 schreibe(u8* dst, const char* src);
void st8(u8* addr, u64 off, u64 byte);

}  // namespace usbchip
