// The AML layer's face to the kernel: the table loader and arena
// lifecycle, the PCI interrupt routes from _PRT, the boot stage with its
// reports and self-tests, and the kept namespace of later users.
#pragma once
#include "kernel/acpi/amlobj.hpp"
#include "kernel/lib/types.hpp"

namespace aml {

constexpr u64 BUDGET = 400000;
constexpr u64 MAX_ROUTES = 128;
constexpr u64 MAX_LINKS = 10;
constexpr u64 NO_GSI = 0xFFFFFFFF;

// ---- arena and loader ----
u64 arena_get(Kd kd);
void arena_put(Kd kd, u64 base);
// Makes the 256 KiB at base the current arena and opens a run on it.
void arena_use(Kd kd, u64 base);
void load_all(Kd kd);
// Loads one definition block (DSDT or SSDT, header included) at a readable
// address; false when it was not loaded.
bool load_table(Kd kd, u64 table, u64 len);
u64 broken_copy(Kd kd, u64 table);

// ---- routes ----
u64 route_key(u64 bus, u64 dev, u64 pin);
void route_add(Kd kd, u64 bus, u64 dev, u64 pin, u64 gsi);
u64 gsi_for(Kd kd, u64 bus, u64 dev, u64 pin);
u64 gsi_or_line(Kd kd, u64 index);
// Tells the firmware the interrupt model (\_PIC): 0 PIC, 1 APIC.
void pic_set(Kd kd, u64 model);
void eval_prt(Kd kd, bool verbose);
void eval_one_prt(Kd kd, u64 prt, bool verbose);
u64 bbn_of(Kd kd, u64 node);
bool call0(Kd kd, u64 node, amlobj::Value* out);
u64 link_gsi(Kd kd, u64 link);

// ---- stage and kept namespace ----
void stage(Kd kd);
u64 ns_hold(Kd kd);
void ns_drop(Kd kd);
u64 ns_arena(Kd kd);
u64 ns_bytes(Kd kd);
bool eval_node(Kd kd, u64 node, amlobj::Value* out);
bool ready(Kd kd);
u64 why(Kd kd);
u64 route_count(Kd kd);
u64 node_count(Kd kd);
u64 heap_bytes(Kd kd);
u64 parse_us(Kd kd);
bool prt_ok(Kd kd);
void report(Kd kd);
void report_ops(Kd kd);
void report_can(Kd kd);
void report_ns(Kd kd);
void report_devices(Kd kd);
void dump(Kd kd);
void dump_one(u64 addr, u64 len);
void selftest_loop(Kd kd);
void selftest_deep(Kd kd);

}  // namespace aml
