/*
 * Keeps a confirmed display mode in a one-line text file and applies it at start. remember writes
 * the mode with a try count of 0. anwenden reads it back, raises the count in the file before
 * asking vmode for the mode, and clears the record once the count has reached 2. Each outcome is
 * recorded as a save_why code.
 */
#include "kernel/gfx/dispsave.hpp"

#include "kernel/fs/fs.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/vmode.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"

namespace {

// The template is 31 bytes; bauen and read use its digit fields at offsets 2, 13, 24 and 29.
constexpr char TEMPLATE[] = "w=00000000 h=00000000 t=00 v=0\n";
constexpr char PATH[] = "/system/BILDMODUS";
static_assert(sizeof TEMPLATE - 1 == dispsave::LEN && sizeof PATH == 18);

void say(const char* s) { serial::puts(s); }

}  // namespace

namespace dispsave {

u64 g8(u64 a) { return kstate::get8(a); }
void p8(u64 a, u64 b) { kstate::set8(a, b & 0xFF); }

void path(char* buf) {
    for (u64 i = 0; i < sizeof PATH; ++i) buf[i] = PATH[i];
}

// Writes v as n digits ending at off, and higher digits drop: 1920 in 8 digits gives 00001920.
void setze(u64 buf, u64 off, u64 n, u64 v) {
    for (u64 i = n; i > 0; --i, v /= 10) p8(buf + off + i - 1, '0' + v % 10);
}

// Returns ~0 at the first non-digit.
u64 ziffern(u64 buf, u64 off, u64 n) {
    u64 v = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 c = g8(buf + off + i);
        if (c < '0' || c > '9') return ~0ull;
        v = v * 10 + (c - '0');
    }
    return v;
}

void bauen(u64 buf, u64 w, u64 h, u64 depth, u64 tries) {
    for (u64 i = 0; i < LEN; ++i) p8(buf + i, static_cast<u8>(TEMPLATE[i]));
    setze(buf, 2, 8, w);
    setze(buf, 13, 8, h);
    setze(buf, 24, 2, depth);
    setze(buf, 29, 1, tries);
}

// Creates /system and then the file when they are absent; true only when all len bytes are written
// at offset 0.
bool commit_write(Kd kd, const char* p, u64 data, u64 len) {
    u64 ino = fs::path(kd, p);
    if (ino == 0) {
        if (fs::path(kd, "/system") == 0) fs::create_path(kd, "/system", fs::T_DIR);
        ino = fs::create_path(kd, p, fs::T_FILE);
    }
    if (ino == 0) return false;
    return fs::write_at(kd, ino, 0, data, len) == len;
}

bool write(Kd kd, u64 w, u64 h, u64 depth, u64 tries) {
    char p[20] = {};
    u8 data[40] = {};
    path(p);
    bauen(reinterpret_cast<u64>(data), w, h, depth, tries);
    return commit_write(kd, p, reinterpret_cast<u64>(data), LEN);
}

u64 remember(Kd kd, u64 w, u64 h, u64 depth) {
    if (!fs::ready(kd) || w == 0 || h == 0) return 0;
    if (!write(kd, w, h, depth, 0)) return 0;
    vmode::set_saved(kd, w, h, depth, 0);
    return 1;
}

// Returns 0 after loading the record into vmode, 1 (NONE) for no file or a cleared record, and 2
// (UNREADABLE) for a short record or one with a non-digit field.
u64 read(Kd kd) {
    char p[20] = {};
    path(p);
    u64 ino = fs::path(kd, p);
    if (ino == 0) return 1;
    u8 data[40] = {};
    u64 b = reinterpret_cast<u64>(data);
    if (fs::read_at(kd, ino, 0, b, LEN) < LEN) return 2;
    u64 w = ziffern(b, 2, 8), h = ziffern(b, 13, 8), t = ziffern(b, 24, 2), v = ziffern(b, 29, 1);
    if (w == ~0ull || h == ~0ull || t == ~0ull || v == ~0ull) return 2;
    // Zero sides mark the cleared record that anwenden leaves behind.
    if (w == 0 || h == 0) return 1;
    vmode::set_saved(kd, w, h, t, v);
    return 0;
}

void anwenden(Kd kd) {
    vmode::set_applied(kd, 0);
    if (!vmode::ready(kd) || !fs::ready(kd)) {
        vmode::set_save_why(kd, NOT_READY);
        return;
    }
    u64 r = read(kd);
    if (r != 0) {
        vmode::set_save_why(kd, r == 1 ? NONE : UNREADABLE);
        say(r == 1 ? "disp: save none" : "disp: save unlesbar");
        serial::nl();
        return;
    }
    const vmode::State& s = vmode::st(kd);
    u64 w = s.save_w, h = s.save_h, t = s.save_bpp, v = s.save_try;
    // Starting from remember's v = 0, starts one and two apply the mode with v at 1 and 2, and the
    // third start clears it. The count is written before set_custom, so a start that dies during
    // the switch still counts.
    if (v + 1 > 2) {
        // Clears the sides but keeps the depth, so later starts read none.
        write(kd, 0, 0, t, 0);
        vmode::set_save_why(kd, USED_UP);
        say("disp: save aufgebrauc");
        say("ht  v=");
        serial::dec(v);
        say("  (Startmodus bleibt)");
        serial::nl();
        return;
    }
    write(kd, w, h, t, v + 1);
    vmode::set_saved(kd, w, h, t, v + 1);
    u64 rc = vmode::set_custom(kd, w, h, t);
    if (rc != 0) {
        vmode::set_save_why(kd, REFUSED);
        say("disp: save refused ");
        serial::dec(w);
        say("x");
        serial::dec(h);
        say("  why=");
        // s is a reference, so these show the reasons from this set_custom call.
        serial::dec(s.cust_why);
        say("  num=");
        serial::dec(s.cust_num);
        say("  (Startmodus bleibt)");
        serial::nl();
        return;
    }
    vmode::confirm(kd);
    vmode::set_applied(kd, 1);
    vmode::set_save_why(kd, APPLIED);
    say("disp: save on ");
    serial::dec(fb::panel_w(kd));
    say("x");
    serial::dec(fb::panel_h(kd));
    say("x ");
    serial::dec(t);
    say("  v=");
    serial::dec(v + 1);
    serial::nl();
}

}  // namespace dispsave
