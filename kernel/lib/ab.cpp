/*
 * Counts unconfirmed boots of a trial generation in a fixed 36-byte text record, and falls back to
 * the previous generation once the tries run out. ab_boot reads the record and parses its four
 * decimal fields with ziffern. It rewrites the record through bauen, which copies the template and
 * stamps each field with setze, and commit_write then writes it. A record that reads short or
 * holds any non-digit in a field is left untouched.
 */
#include "kernel/lib/ab.hpp"

#include "kernel/fs/fs.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"

namespace ab {

namespace {

// bauen and ab_boot use fixed offsets into this text: the digit fields start at 4, 17, 28 and 34,
// and the text is 36 bytes long with its newline.
constexpr char TEMPLATE[] = "gen=00000000 vor=00000000 v=00 ok=0\n";
constexpr char RECORD_PATH[] = "/system/ERPROBUNG";
constexpr char CURRENT_PATH[] = "/system/AKTUELL";

void unwritable() {
    serial::puts("ab: ERPROBUNG nicht schreibbar");
    serial::nl();
}

}  // namespace

u64 g8(u64 addr) { return kstate::get8(addr); }
void p8(u64 addr, u64 value) { kstate::set8(addr, value); }

u64 ziffern(u64 buf, u64 off, u64 n) {
    u64 v = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 c = g8(buf + off + i);
        if (c < '0' || c > '9') return NOT_DIGITS;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Writes value zero-padded and right-aligned into width digits, dropping any higher digits: width
// 2 with value 7 gives "07", and with 123 gives "23".
void setze(u64 buf, u64 off, u64 width, u64 value) {
    for (u64 i = width; i > 0; --i) {
        p8(buf + off + i - 1, '0' + value % 10);
        value /= 10;
    }
}

void bauen(u64 buf, u64 gen, u64 vor, u64 v, u64 ok) {
    for (u64 i = 0; i < RECORD; ++i) p8(buf + i, static_cast<u8>(TEMPLATE[i]));
    setze(buf, 4, 8, gen);
    setze(buf, 17, 8, vor);
    setze(buf, 28, 2, v);
    setze(buf, 34, 1, ok);
}

bool commit_write(Kd kd, const char* path, u64 buf, u64 len) {
    u64 ino = fs::path(kd, path);
    return ino != 0 && fs::write_at(kd, ino, 0, buf, len) == len;
}

void ab_boot(Kd kd) {
    u8 rec[40] = {};
    u64 buf = reinterpret_cast<u64>(rec);
    u64 ino = fs::path(kd, RECORD_PATH);
    if (ino == 0) {
        serial::puts("ab: keine erprobung");
        serial::nl();
        return;
    }
    u64 gen = NOT_DIGITS, vor = NOT_DIGITS, v = NOT_DIGITS, ok = NOT_DIGITS;
    if (fs::read_at(kd, ino, 0, buf, RECORD) == RECORD) {
        gen = ziffern(buf, 4, 8);
        vor = ziffern(buf, 17, 8);
        v = ziffern(buf, 28, 2);
        ok = ziffern(buf, 34, 1);
    }
    if (gen == NOT_DIGITS || vor == NOT_DIGITS || v == NOT_DIGITS || ok == NOT_DIGITS) {
        serial::puts("ab: ERPROBUNG unlesbar");
        serial::nl();
        return;
    }
    if (ok != 0) {
        serial::puts("ab: gen=");
        serial::dec(gen);
        serial::puts(" bestaetigt");
        serial::nl();
        return;
    }
    // With TRIES at 3, a stored v of 0 or 1 is written back as 1 or 2. A stored 2 fails 3 < 3 and
    // falls back.
    if (v + 1 < TRIES) {
        bauen(buf, gen, vor, v + 1, 0);
        if (!commit_write(kd, RECORD_PATH, buf, RECORD)) return unwritable();
        serial::puts("ab: gen=");
        serial::dec(gen);
        serial::puts(" versuch=");
        serial::dec(v + 1);
        serial::puts(" von ");
        serial::dec(TRIES);
        serial::nl();
        return;
    }
    // AKTUELL is written before the record is settled. If either write fails, the record keeps its
    // old count, so the next boot repeats the fallback.
    u8 cur[9];
    setze(reinterpret_cast<u64>(cur), 0, 8, vor);
    cur[8] = '\n';
    if (!commit_write(kd, CURRENT_PATH, reinterpret_cast<u64>(cur), sizeof cur)) return unwritable();
    bauen(buf, vor, vor, 0, 1);
    if (!commit_write(kd, RECORD_PATH, buf, RECORD)) return unwritable();
    serial::puts("ab: ERPROBUNG gescheitert, zurueck auf ");
    serial::dec(vor);
    serial::nl();
}

}  // namespace ab
