// The USB core on the one xHCI controller the stage takes into use: four
// device records, enumeration, the choice of one interface per device, the
// HID path into the input layer, bulk-only mass storage as block devices
// 4 and 6-8, the found-device list and the serial reports. No task of its
// own: everything runs in its caller, waits poll the xHCI event ring.
#pragma once
#include "kernel/lib/types.hpp"

namespace usb {

constexpr u64 DEVS = 4;        // device records; a device index of 4 means none
constexpr u64 MSC_SLOTS = 4;   // mass-storage slots; 4 means none
constexpr u64 FOUND = 10;      // found-device list entries
constexpr u64 CTRL_BYTES = 512;
constexpr u64 REPORT_BYTES = 64;

// usb_driver_kind
constexpr u64 DRV_NONE = 0, DRV_KBD = 1, DRV_MOUSE = 2, DRV_MSC = 3, DRV_HIDGEN = 4, DRV_HUB = 5;

// usb_globals, u64 words in this order.
struct Globals {
    u64 ready, devices, enums, keyboard, mouse, tag, reports, keys, moves, unplugs, hotplugs, msc_errors, msc_io,
        fails, attached, no_hid, no_msc, last_data, hidgen, gen_devices, desc_fails, last_desc, busy;
    u64 scores[4];
    u64 chosen, found_count, hubs, hub_ports, led_last, led_sent, led_failed, pending, port_changes, led_beat,
        led_tries, led_busy, heals, in_service, without_space, wd_drains, wd_rearms, msc_gen, msc_removed;
    u64 msc_slot[MSC_SLOTS];
};
static_assert(sizeof(Globals) <= 64 * 8);

// usb_device_record, u64 fields in this order.
struct Dev {
    u64 used, slot, port, speed, vendor, product, icls, isub, ipro, driver, int_dci, bin_dci, bout_dci, report_len,
        last_seq, iface, config, mps0, int_mps, int_interval, bulk_mps, rdesc_len, generic, route, parent_slot,
        parent_port, hub_ports, ifaces, found, tt_slot, tt_port, reps, last_code, arms, errors, heals, last_raw,
        raw_reps, wd_reps, wd_silent, wd_rearms, msc_blocks, msc_bsize;
};
static_assert(sizeof(Dev) <= 48 * 8);

Globals& gl(Kd kd);
Dev& dev(Kd kd, u64 d);

// Transfer buffers (bus addresses).
u64 ctrl_buf(Kd kd);
u64 report_buf(Kd kd, u64 d);

// Stage and controller choice.
void stage(Kd kd);
u64 versuch(Kd kd, u64 unit, u64 irq_on);
void scan(Kd kd);
u64 punkte(Kd kd);
void mark(Kd kd, u64 port);
void unmark(Kd kd, u64 port);
bool was_there(Kd kd, u64 port);
u64 pkt_get(Kd kd, u64 unit);
void pkt_set(Kd kd, u64 unit, u64 score);
u64 wahl(Kd kd);

// Enumeration.
u64 attach(Kd kd, u64 port);
u64 attach_at(Kd kd, u64 port, u64 route, u64 parent, u64 hub_port, bool reset_done, u64 speed);
u64 alloc_dev(Kd kd);
void drop_dev(Kd kd, u64 d);
u64 address(Kd kd, u64 d);
u64 describe(Kd kd, u64 d);
u64 configure(Kd kd, u64 d);
void build_slot(Kd kd, u64 d, u64 entries);
void build_ep0(Kd kd, u64 d, u64 rec);
u64 mps0_of(u64 speed);
void drv_name(u64 kind);
// Names a recognised wireless stick (the system has no driver for them).
void wlan_melden(u64 vendor, u64 product);

// Interface ranking and binding.
void parse(Kd kd, u64 d, u64 buf, u64 len);
u64 best_rang(Kd kd, u64 buf, u64 len);
u64 iface_rang(Kd kd, u64 cls, u64 sub, u64 proto);
bool wanted(Kd kd, u64 cls, u64 sub, u64 proto);
u64 driver_for(u64 cls, u64 sub, u64 proto);
void take_ep(Kd kd, u64 d, u64 buf, u64 off);
u64 interval_of(u64 speed, u64 b);
void build_ep(Kd kd, u64 dci, u64 type, u64 mps, u64 interval, u64 ring, u64 avg);
u64 endpoints(Kd kd, u64 d);
void bind(Kd kd, u64 d);
bool dev_taugt(Kd kd, u64 ref);
bool kbd_taugt(Kd kd);
bool mouse_works(Kd kd);
u64 rangtest(Kd kd);
constexpr u64 rangtest_max() { return 6; }

// HID path.
void hid_start(Kd kd, u64 d);
u64 hid_descriptor(Kd kd, u64 d, u64 slot, u64 iface);
void hid_claim(Kd kd, u64 d);
void arm(Kd kd, u64 d);
void service(Kd kd);
void irq(Kd kd);
void poll(Kd kd);
void deliver(Kd kd, u64 d);
void raw_remember(Kd kd, u64 d);

// Hubs.
void hub_start(Kd kd, u64 d);
bool hub_desc(Kd kd, u64 d);
bool hub_slot_update(Kd kd, u64 d);
void hub_scan(Kd kd, u64 d);
u64 hub_port_status(Kd kd, u64 d, u64 port);
bool hub_feature(Kd kd, u64 d, u64 set, u64 feature, u64 port);
bool hub_port_reset(Kd kd, u64 d, u64 port);
u64 hub_speed(Kd kd, u64 d, u64 status);
u64 hub_route(u64 route, u64 port);
u64 hub_power_wait(u64 pwr_on_2ms);

// Mass storage.
bool msc_start(Kd kd, u64 d);
bool bot(Kd kd, u64 d, u64 cdb_len, u64 buf, u64 len, bool dir_in);
u64 cdb(Kd kd);
void unstall(Kd kd, u64 d, u64 dci);
u64 msc_slot(Kd kd, u64 s);
void msc_slot_set(Kd kd, u64 s, u64 v);
u64 msc_alloc(Kd kd);
u64 msc_first(Kd kd);
u64 msc_count(Kd kd);
u64 msc_ready_at(Kd kd, u64 s);
u64 msc_blocks_at(Kd kd, u64 s);
u64 msc_bsize_at(Kd kd, u64 s);
u64 msc_read_at(Kd kd, u64 s, u64 lba, u64 buf);
u64 msc_write_at(Kd kd, u64 s, u64 lba, u64 buf);
u64 msc_ready(Kd kd);
u64 msc_blocks(Kd kd);
u64 msc_bsize(Kd kd);
u64 msc_gen(Kd kd);
u64 msc_weg(Kd kd);

// Found-device list.
u64 found_new(Kd kd, u64 port, u64 hub_port, u64 speed);
void fund_flag(Kd kd, u64 i, u64 bits);
void fund_id(Kd kd, u64 i, u64 vendor, u64 product);
void fund_dev_class(Kd kd, u64 i, u64 cls, u64 sub, u64 proto);
void fund_if_class(Kd kd, u64 i, u64 cls, u64 sub, u64 proto);
void fund_driver_set(Kd kd, u64 i, u64 driver);
void first_iface(Kd kd, u64 i, u64 buf, u64 len);
u64 fg(Kd kd, u64 i, u64 field);
u64 fund_count(Kd kd);
// One found device's fields, for the desktop's USB report.
void fund_ifaces_set(Kd kd, u64 i, u64 n);
u64 fund_port(Kd kd, u64 i);
u64 fund_hubport(Kd kd, u64 i);
u64 fund_speed(Kd kd, u64 i);
u64 fund_vid(Kd kd, u64 i);
u64 fund_pid(Kd kd, u64 i);
u64 fund_dcls(Kd kd, u64 i);
u64 fund_dsub(Kd kd, u64 i);
u64 fund_dpro(Kd kd, u64 i);
u64 fund_icls(Kd kd, u64 i);
u64 fund_isub(Kd kd, u64 i);
u64 fund_ipro(Kd kd, u64 i);
u64 fund_ifaces(Kd kd, u64 i);
u64 fund_flags(Kd kd, u64 i);
u64 fund_drv(Kd kd, u64 i);

// Reports and LEDs.
void say(Kd kd);
void report(Kd kd);
void hid_report(Kd kd);
u64 stat(Kd kd, u64 sel);
u64 selftest(Kd kd);
bool set_leds(Kd kd, u64 bits);
void led_service(Kd kd);
void beat_leds(Kd kd, u64 on);

// Getters (the status board and the desktop's USB page read them); per
// device ones take a device index and give 0 for an index of 4 or more.
u64 enums(Kd kd);
u64 keys(Kd kd);
// What the HID layer delivered from every keyboard and pointer, USB or not:
// key presses, key releases, pointer moves.
u64 hid_keys(Kd kd);
u64 hid_los(Kd kd);
u64 hid_bew(Kd kd);
u64 hotplugs(Kd kd);
u64 msc_errors(Kd kd);
u64 msc_ios(Kd kd);
u64 kbd_dev(Kd kd);
u64 mouse_dev(Kd kd);
u64 dev_reps(Kd kd, u64 d);
u64 dev_arms(Kd kd, u64 d);
u64 dev_cc(Kd kd, u64 d);
u64 dev_errs(Kd kd, u64 d);
u64 dev_heal(Kd kd, u64 d);
u64 dev_epstate(Kd kd, u64 d);
u64 dev_intdci(Kd kd, u64 d);
u64 dev_iface(Kd kd, u64 d);
u64 dev_generic(Kd kd, u64 d);
u64 dev_slot(Kd kd, u64 d);
u64 dev_rohw(Kd kd, u64 d);
u64 dev_rohn(Kd kd, u64 d);
// Byte i of the device's report buffer, 0 for i of 64 or more.
u64 dev_roh(Kd kd, u64 d, u64 i);
u64 heilungen(Kd kd);
u64 wiedern(Kd kd);
u64 wachen(Kd kd);
u64 without_space(Kd kd);
u64 hubs(Kd kd);
u64 hubports(Kd kd);
u64 fails(Kd kd);
u64 leds_try(Kd kd);
u64 leds_sent(Kd kd);
u64 leds_fail(Kd kd);
u64 leds_last(Kd kd);
u64 attached_map(Kd kd);
u64 pending(Kd kd);
bool ready(Kd kd);
u64 count(Kd kd);
u64 reports(Kd kd);
bool have_kbd(Kd kd);
bool have_mouse(Kd kd);

// Hot plug. The timer runs the root-port watch and the silence watchdog
// every 25th tick on the boot CPU; the hot-plug pass runs in task context.
void port_watch(Kd kd);
void silence_check(Kd kd);
void hotplug_work(Kd kd);
void gone(Kd kd, u64 port);
// Treats every USB device as unplugged.
void unplug_now(Kd kd);
u64 unplugs(Kd kd);
u64 busy(Kd kd);
u64 msc_slot_of_dev(Kd kd, u64 d);

// The watchers at any time after the USB stage: a kernel task runs the
// hot-plug pass and the media step a few times a second, so a device or
// stick plugged while programs run is seen. Media that arrive before the
// VFS has its root are mounted once it has.
void media_step(Kd kd);
void watch_start(Kd kd);
[[noreturn]] void watch_body(Kd kd, u64 slot);

}  // namespace usb
