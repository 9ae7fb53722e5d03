/*
 * Prints a read-only report about the display hardware and the framebuffer over the serial line,
 * but only when the command text contains the word "grafik". stage checks the command with wanted
 * and then calls bericht. bericht prints every PCI function of class 03 with its BARs and where
 * the framebuffer came from. Only when gfx reports a framebuffer does it add the panel and image
 * geometry, the buffering flags and which BAR of the chosen GPU holds the framebuffer's physical
 * address. Every output line starts with the tag prefix, and PCI entries are walked up to the
 * smaller of pci::count and pci::CAPACITY.
 */
#include "kernel/gfx/grafik.hpp"

#include "kernel/bus/pci.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"

namespace {

void say(const char* s) { serial::puts(s); }
void num(u64 v) { serial::dec(v); }
const char* yn(bool b) { return b ? "ja" : "nein"; }

}  // namespace

namespace grafik {

u64 find(u64 text, const char* word, u64 len) { return fb::find(text, word, len); }
// A zero cmd is treated as having no command text and is never searched; otherwise any nonzero
// result from find counts as a match.
bool wanted(u64 cmd) { return cmd != 0 && find(cmd, "grafik", 6) != 0; }

void stage(Kd kd, u64 cmd) {
    if (wanted(cmd)) bericht(kd);
}

void tag() { say("grafik: "); }

void line(const char* text) {
    tag();
    say(text);
    serial::nl();
}

// Maps a PCI vendor ID to an index into hersteller_name's table. Some IDs share an index (0x1002
// and 0x1022 both give 2), and any unlisted vendor gives 0.
u64 hersteller_von(u64 v) {
    switch (v) {
    case 0x8086: return 1;
    case 0x1002:
    case 0x1022: return 2;
    case 0x10DE: return 3;
    case 0x1234: return 4;
    case 0x15AD: return 5;
    case 0x1AF4:
    case 0x1B36: return 6;
    default: return 0;
    }
}

const char* hersteller_name(u64 k) {
    static constexpr const char* names[] = {"unbekannt", "Intel", "AMD", "NVIDIA", "QEMU/Bochs-VBE", "VMware", "virtio"};
    // Any kind of 7 or more falls back to the first name, so the lookup stays inside the table.
    return k < 7 ? names[k] : names[0];
}

// Class code 3 is the PCI display controller class.
bool ist_grafik(Kd kd, u64 e) { return pci::get(kd, e, pci::F_CLASS) == 3; }

u64 gpu_count(Kd kd) {
    u64 n = 0;
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i)
        if (ist_grafik(kd, i)) ++n;
    return n;
}

// Returns the first display function whose subclass is 0, else the first display function of any
// subclass, else pci::CAPACITY, which callers test as "no GPU". Example: display functions at
// entries 2 (subclass 0x80) and 5 (subclass 0) give 5; with only entry 2 the result is 2.
u64 gpu_index(Kd kd) {
    u64 any = pci::CAPACITY;
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i) {
        if (!ist_grafik(kd, i)) continue;
        if (pci::get(kd, i, pci::F_SUBCLASS) == 0) return i;
        if (any == pci::CAPACITY) any = i;
    }
    return any;
}

void gpu_line(Kd kd, u64 e) {
    u64 bdf = pci::get(kd, e, pci::F_BDF);
    tag();
    say("gpu bdf=");
    pci::hexn(pci::bdf_bus(bdf), 2);
    say(":");
    pci::hexn(pci::bdf_dev(bdf), 2);
    say(".");
    pci::hexn(pci::bdf_fn(bdf), 1);
    say("  id=");
    pci::hexn(pci::get(kd, e, pci::F_VENDOR), 4);
    say(":");
    pci::hexn(pci::get(kd, e, pci::F_DEVICE), 4);
    say("  herst=");
    say(hersteller_name(hersteller_von(pci::get(kd, e, pci::F_VENDOR))));
    say("  klasse=");
    pci::hexn(pci::get(kd, e, pci::F_CLASS), 2);
    say(":");
    pci::hexn(pci::get(kd, e, pci::F_SUBCLASS), 2);
    say(":");
    pci::hexn(pci::get(kd, e, pci::F_PROG_IF), 2);
    say("  rev=");
    // The revision ID is read straight from config offset 8 by bus, device and function, not from
    // the cached fields.
    pci::hexn(pci::cfg_read8(bdf, 8), 2);
    serial::nl();
}

void bar_lines(Kd kd, u64 e) {
    for (u64 i = 0; i < pci::BARS; ++i) {
        u64 size = pci::bar_size(kd, e, i);
        if (size == 0) continue;
        u64 flags = pci::bar_flags(kd, e, i);
        tag();
        say("gpu bar");
        num(i);
        say("=");
        serial::hex(pci::bar(kd, e, i));
        say("  gross=");
        // Sizes are truncated to the largest fitting unit: 0x1000000 prints "16 MiB", 0x2000
        // prints "8 KiB" and 0x180000 prints "1 MiB".
        if (size >= 0x100000) {
            num(size / 0x100000);
            say(" MiB");
        } else if (size >= 1024) {
            num(size / 1024);
            say(" KiB");
        } else {
            num(size);
            say(" Oktett");
        }
        if (pci::bar_is_io(kd, e, i)) {
            say("  (tor)");
        } else {
            // For memory BARs, flag bits 1-2 give the type and 2 means 64-bit, while bit 3 marks
            // the BAR prefetchable, following the PCI BAR layout.
            say((flags >> 1 & 3) == 2 ? "  (speich, 64" : "  (speich, 32");
            say((flags & 8) != 0 ? ", vorlad)" : ")");
        }
        serial::nl();
    }
}

void gpu_lines(Kd kd) {
    u64 n = gpu_count(kd);
    if (n == 0) {
        line("gpu=KEINE -- kein Gerät der Klasse 03 auf diesem Bus");
        return;
    }
    tag();
    say("gpu anzahl=");
    num(n);
    if (n > 1) say("  (die erste ist die VGA)");
    serial::nl();
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i) {
        if (!ist_grafik(kd, i)) continue;
        gpu_line(kd, i);
        bar_lines(kd, i);
    }
}

void source_line(Kd kd) {
    if (!gfx::ready(kd)) {
        line("KEINE -- kein Bildspeicher da");
        return;
    }
    tag();
    say("quelle ");
    say(gfx::fb_from_multiboot(kd) ? "multiboot (der Lader, UEFI-GOP oder VESA)"
                                   : "vbe (der Kern hat den Modus selbst gesetzt)");
    say("  phys=");
    serial::hex(gfx::fb_phys(kd));
    say("  oktette=");
    num(gfx::fb_bytes(kd));
    say("  bpp=");
    num(gfx::fb_bpp(kd));
    serial::nl();
}

void gone_line(Kd kd) {
    u64 pw = gfx::fb_panel_w(kd), ph = gfx::fb_panel_h(kd), w = gfx::width(kd), h = gfx::height(kd);
    tag();
    say("weg tafel=");
    num(pw);
    say("x");
    num(ph);
    say("  bild=");
    num(w);
    say("x");
    num(h);
    // The image counts as stretched when the panel and image differ in either dimension; the
    // pitches are printed with the panel first and the image second.
    say((pw != w || ph != h) ? "  gezogen=JA  pitch=" : "  gezogen=NEIN  pitch=");
    num(gfx::fb_panel_pitch(kd));
    say("/");
    num(gfx::fb_pitch(kd));
    serial::nl();
}

void buffer_line(Kd kd) {
    tag();
    say("puffer zweit=");
    say(yn(gfx::fb_double_buffered(kd)));
    say("  streifen=");
    say(yn(gfx::fb_stripe(kd)));
    say("  uncached=");
    say(yn(gfx::fb_uncached(kd)));
    say("  uiskala=");
    num(gfx::fb_uiscale(kd));
    say("  presents=");
    num(gfx::fb_presents(kd));
    serial::nl();
}

void mapping_line(Kd kd) {
    u64 g = gpu_index(kd);
    if (g >= pci::CAPACITY) {
        line("keine gpu, keine Zuordnung");
        return;
    }
    u64 p = gfx::fb_phys(kd);
    for (u64 i = 0; i < pci::BARS; ++i) {
        u64 base = pci::bar(kd, g, i), size = pci::bar_size(kd, g, i);
        // A BAR matches only if it is memory, non-empty and contains p. Testing p - base >= size
        // rather than p >= base + size cannot overflow for a BAR at the top of the address space.
        if (size == 0 || pci::bar_is_io(kd, g, i) || p < base || p - base >= size) continue;
        tag();
        say("bildspeicher in bar");
        num(i);
        say(" der gpu");
        serial::nl();
        return;
    }
    line("bildspeicher in KEINEM bar der gpu (Firmware)");
}

void state_line() {
    line("stand treiber=KEINER  3d=KEINES  opengl=NEIN  vulkan=NEIN");
    line("stand alles wird vom hauptprozessor gezeichnet (kernel/fb)");
}

// The gpu and source lines are always printed. source_line prints its own KEINE line when there is
// no framebuffer, and state_line ends every report.
void bericht(Kd kd) {
    line("-------------------- VESK GRAFIK-ERHEBUNG --------------------");
    gpu_lines(kd);
    source_line(kd);
    // The geometry, buffer and mapping lines read framebuffer state, so they are skipped when gfx
    // has none.
    if (gfx::ready(kd)) {
        gone_line(kd);
        buffer_line(kd);
        mapping_line(kd);
    }
    state_line();
    line("-------------------- ENDE DER ERHEBUNG -----------------------");
}

}  // namespace grafik
