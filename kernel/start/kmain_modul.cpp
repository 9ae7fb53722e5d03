// The module stage ("modul"): the module ABI, the PS/2 mouse module loaded
// from the root file system, the loader's figures, and with "modulaus" the
// unload that must give every frame back.
#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/start/kmain.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/kutil.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/mod/ksym.hpp"
#include "kernel/mod/modtab.hpp"
#include "kernel/mod/module.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/gfx/gfx.hpp"

namespace kmain {

namespace {

// MOUSE_W and MOUSE_H are the area handed to gfx::mouse_init before and after the load; WAIT_TICKS
// is how long bewegen sleeps before it reads the mouse counters.
constexpr u64 MOUSE_W = 800, MOUSE_H = 600, WAIT_TICKS = 500;
// Tried in order. The search stops at the first path whose result is anything but DATEI_FEHLT, so
// a file that exists but is rejected ends the search there.
constexpr const char* PATHS[] = {"/lib/ps2maus.omod", "/apps/ps2maus.prog/lib/ps2maus.omod",
                                 "/apps/ps2maus.osp/lib/ps2maus.omod"};

void kv(const char* key, u64 v) {
    serial::puts(key);
    serial::dec(v);
}

// One line of loader figures. Base and frames are read for module index 0, the index the load in
// moduls uses.
void zahlen(Kd kd) {
    kv("modul: sigok=", module::sig_ok(kd));
    kv(" secs=", module::secs(kd));
    kv(" syms=", module::syms(kd));
    kv(" rel=", module::relocs(kd));
    kv(" ext=", module::ext_syms(kd));
    kv(" bytes=", module::image_bytes(kd));
    kv(" datei=", module::file_bytes(kd));
    serial::puts(" basis=");
    serial::hex(module::base_of(kd, 0));
    kv(" rahmen=", module::frames_of(kd, 0));
    kv(" abi=", module::abi_of_file(kd));
    kv(" initrc=", module::init_rc(kd));
    kv(" plaetze=", modtab::count(kd, 0));
    kv(" abgelehnt=", module::rejects(kd));
    kv(" sperre=", module::ban_entries(kd));
    serial::nl();
}

// Sleeps WAIT_TICKS so mouse input can arrive, then prints the packet, move, position, button and
// IRQ counters on one line.
void bewegen(Kd kd, const char* text) {
    serial::puts(text);
    serial::nl();
    sched::sleep_ticks(kd, WAIT_TICKS);
    kv("modul: pkt=", gfx::mouse_packets(kd));
    kv(" mov=", gfx::mouse_moves(kd));
    kv(" x=", gfx::mouse_x(kd));
    kv(" y=", gfx::mouse_y(kd));
    kv(" btn=", gfx::mouse_buttons(kd));
    kv(" irqs=", gfx::mouse_clicks(kd));
    serial::nl();
}

}  // namespace

// Prints "modul: off" and stops without the modul word. Otherwise it lists the exported symbols,
// shows the mouse state before any module, mounts the root and loads the module from the first
// usable path. It prints the loader figures and the mouse state again, and with modulaus unloads
// and compares free frames.
void moduls(Kd kd) {
    if (!kstate::mode_on(kd, mode::modul)) {
        serial::puts("modul: off");
        serial::nl();
        return;
    }
    module::init(kd);
    kv("modul: abi=", ksym::ABI);
    serial::nl();
    kv("modul: syms=", ksym::anzahl());
    serial::nl();
    for (u64 i = 0; i < ksym::anzahl(); ++i) {
        serial::puts("modul:   ");
        ksym::name_at(i);
        serial::put('=');
        serial::hex(ksym::adresse_at(kd, i));
        serial::nl();
    }
    // The first mouse_init, before any module is loaded, gives the baseline to compare with the
    // "nach init" line.
    kv("modul: vor init=", kutil::yes(gfx::mouse_init(kd, MOUSE_W, MOUSE_H) != 0));
    kv(" present=", kutil::yes(gfx::mouse_present(kd)));
    kv(" pkt=", gfx::mouse_packets(kd));
    serial::nl();
    // The ATA disk is set as the block device before the mount; without a disk the mount is still
    // tried.
    if (blk::present(kd)) blk::use_ata(kd, kutil::root_blocks(kd));
    kv("modul: mount=", kutil::yes(fs::mount(kd)));
    serial::nl();
    // Free frames taken before the load; after an unload with modulaus the two figures are printed
    // side by side.
    u64 free0 = mem::frames_free(kd);
    // Starts as DATEI_FEHLT so that, with no file on any path, the reported reason is the missing
    // file.
    u64 reason = module::DATEI_FEHLT;
    for (const char* p : PATHS) {
        reason = module::load(kd, p, 0);
        if (reason != module::DATEI_FEHLT) break;
    }
    serial::puts("modul: laden=");
    module::say_reason(reason);
    serial::nl();
    zahlen(kd);
    kv("modul: nach init=", kutil::yes(gfx::mouse_init(kd, MOUSE_W, MOUSE_H) != 0));
    kv(" present=", kutil::yes(gfx::mouse_present(kd)));
    kv(" id=", gfx::mouse_id(kd));
    kv(" pkt=", gfx::mouse_packets(kd));
    serial::nl();
    // Only a successful load waits for mouse movement; a failed load goes straight to the optional
    // unload.
    if (reason == module::OK) bewegen(kd, "modul: warte");
    // The unload is tried whenever modulaus is set, whether or not the load succeeded.
    if (kstate::mode_on(kd, mode::modulaus)) {
        kv("modul: entladen=", module::entladen(kd, 0));
        kv(" present=", kutil::yes(gfx::mouse_present(kd)));
        kv(" pkt=", gfx::mouse_packets(kd));
        serial::nl();
        kv("modul: frei=", mem::frames_free(kd));
        kv("=", free0);
        serial::nl();
        bewegen(kd, "modul: warte");
    }
    serial::puts("modul: ende");
    serial::nl();
}

}  // namespace kmain
