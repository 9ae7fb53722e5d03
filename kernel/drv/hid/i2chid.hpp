// HID over I2C: finds PNP0C50 devices through the I2C serial-bus descriptors
// of the ACPI tables, drives a DesignWare I2C controller polled, and reads the
// device's HID and report descriptors into HID slot 3.
#pragma once
#include "kernel/lib/types.hpp"

namespace i2chid {

constexpr u64 SLAVES_MAX = 8;
constexpr u64 HID_SLOT = 4;  // its own, never a USB device's
constexpr u64 COMP_TYPE = 0x44570140;

// i2chid_state words.
namespace f {
constexpr u64 present = 0, ctrl = 1, mmio = 2, slaves = 3, tables = 4, pnp_hits = 5, found = 6, aborts = 7,
              timeouts = 8, reports = 9, desc_reg = 10, slave_table = 11, hd = 19;
}
// The 13 stored HID descriptor fields, from f::hd on.
namespace hd {
constexpr u64 len = 0, version = 1, rdlen = 2, rdreg = 3, inreg = 4, maxin = 5, outreg = 6, maxout = 7, cmdreg = 8,
              datareg = 9, vid = 10, pid = 11, verid = 12;
}

u64 g(Kd kd, u64 field);
void s(Kd kd, u64 field, u64 v);
u64 buf(Kd kd);

void stage(Kd kd);
u64 acpi_scan(Kd kd);
u64 scan_block(Kd kd, u64 addr, u64 len, u64 base);
bool kennt(Kd kd, u64 n, u64 addr);
bool find_ctrl(Kd kd);
bool suche_klasse(Kd kd, u64 cls, u64 subclass);
void dw_setup(Kd kd, u64 addr);
u64 dw_xfer(Kd kd, const u8* wbytes, u64 w, u64 rbuf, u64 r);
u64 reg_read(Kd kd, u64 reg, u64 rbuf, u64 n);
bool hid_desc(Kd kd, u64 bytes, u64 n);
bool versuche(Kd kd, u64 addr, u64 reg);
void poll(Kd kd);
void say(Kd kd);
void scan_test(Kd kd);
u64 selftest(Kd kd);

bool present(Kd kd);
bool found(Kd kd);
u64 slaves(Kd kd);
u64 slave_at(Kd kd, u64 i);
u64 hd_field(Kd kd, u64 i);

}  // namespace i2chid
