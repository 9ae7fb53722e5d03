// The window test of the ring-3 program (selector 14): ten checks of the
// window calls on a window of its own, then a window that answers clicks
// and typed keys until it is asked to close.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

// Creates a 260 by 150 window at 420, 330, runs ten checks of the window calls and prints how many
// passed. It then draws a button and a key prompt and loops: it drains every waiting event, marks
// clicks with a small square, echoes printable keys into the window, yields when nothing came, and
// prints a status line every STATUS_EVERY passes until a close event arrives. Positions and sizes
// are packed by pack, and texts are copied to the stack by text.
constexpr u64 NR_YIELD = 24, NR_EXIT = 60;
constexpr u64 W_CREATE = 2100, W_FILL = 2101, W_TEXT = 2102, W_EVENT = 2103, W_INFO = 2104, W_PRESENT = 2105,
              W_DESTROY = 2107;
constexpr u64 I_W = 0, I_H = 1, I_X = 2, I_Y = 3, I_WAITING = 5;
constexpr u64 EV_KEY = 1, EV_DOWN = 2, EV_CLOSE = 5, EV_FOCUS = 6;
constexpr u64 BG = 0x101820, INK = 0xE8EEF4, BUTTON = 0x305070, MARK = 0xFFC020, TYPED_INK = 0x60FF80;
constexpr u64 TYPED_MAX = 16, STATUS_EVERY = 100000;
constexpr i64 MAX_CODE = 4095;  // error results are small negative codes

// A call's failure: 0 from create, or one of the small negative codes.
bool code(i64 r) { return r < 0 && r >= -MAX_CODE; }

// Two 16-bit fields in one word, the first one higher: pack(420, 330) is 420 << 16 | 330.
constexpr u64 pack(u64 a, u64 b) { return (a & 0xFFFF) << 16 | (b & 0xFFFF); }

// Texts go to the kernel from the stack, never from the program's pages.
struct Text {
    char c[32];
    u64 n;
};
Text text(const char* s) {
    Text t{};
    // At most 31 characters are copied, which leaves room for the terminator.
    for (t.n = 0; s[t.n] != 0 && t.n + 1 < sizeof t.c; ++t.n) t.c[t.n] = s[t.n];
    t.c[t.n] = 0;
    return t;
}

i64 create(u64 x, u64 y, u64 w, u64 h, const char* title) {
    Text t = text(title);
    return u_sys6(W_CREATE, pack(x, y), pack(w, h), reinterpret_cast<u64>(t.c), 0, 0, 0);
}
i64 info(i64 h, u64 item) { return u_sys(W_INFO, static_cast<u64>(h), item, 0); }
i64 fill(i64 h, u64 x, u64 y, u64 w, u64 hh, u64 c) {
    return u_sys6(W_FILL, static_cast<u64>(h), pack(x, y), pack(w, hh), c, 0, 0);
}
i64 draw(i64 h, u64 x, u64 y, const char* s, u64 n, u64 c) {
    return u_sys6(W_TEXT, static_cast<u64>(h), pack(x, y), reinterpret_cast<u64>(s), n, c, 0);
}
i64 draw(i64 h, u64 x, u64 y, const char* s, u64 c) {
    Text t = text(s);
    return draw(h, x, y, t.c, t.n, c);
}
void present(i64 h) { u_sys(W_PRESENT, static_cast<u64>(h), 0, 0); }

// One line as one write, so no other writer lands inside it.
struct Line {
    char c[96];
    u64 n = 0;
    void add(const char* s) {
        // Characters past 96 are dropped; out adds the newline only if there is still room.
        for (u64 i = 0; s[i] != 0 && n < sizeof c; ++i) c[n++] = s[i];
    }
    void num(i64 v) {
        char d[24];
        u64 k = u_format_num(v, d);
        for (u64 i = 0; i < k && n < sizeof c; ++i) c[n++] = d[i];
    }
    // Prints v unsigned, so a handle with its top bit set shows as a large number rather than a
    // negative one.
    void unum(u64 v) {
        char d[24];
        u64 k = 0;
        do {
            d[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (k > 0 && n < sizeof c) c[n++] = d[--k];
    }
    void out() {
        if (n < sizeof c) c[n++] = '\n';
        u_sys(1, 1, reinterpret_cast<u64>(c), n);
    }
};

void passed(u64 n) {
    Line l;
    l.add("wclick: passed ");
    l.num(static_cast<i64>(n));
    l.add(" / 10");
    l.out();
}

}  // namespace

void u_wclick(u64) {
    i64 h = create(420, 330, 260, 150, "Klick mich");
    // A handle may have its top bit set; only 0 and small negative codes fail.
    bool failed = h == 0 || code(h);
    Line first;
    first.add("wclick: win h=");
    first.unum(static_cast<u64>(h));
    first.out();
    if (failed) {
        passed(0);
        return;
    }
    // The successful create counts as check 1, so a correct width starts ok at 2, and the nine
    // further checks bring a full pass to 10.
    u64 ok = info(h, I_W) == 260 ? 2 : 1;
    if (info(h, I_H) == 150) ok += 1;
    if (info(h, I_X) == 420 && info(h, I_Y) == 330) ok += 1;
    // These three count when the call fails as expected: a 4 by 4 window, an unknown handle, and a
    // destroyed handle returning -1.
    if (code(create(0, 0, 4, 4, "xx"))) ok += 1;
    if (code(info(0x1234567, I_W))) ok += 1;
    i64 gone = create(10, 10, 64, 32, "xx");
    if (gone != 0 && !code(gone)) {
        u_sys(W_DESTROY, static_cast<u64>(gone), 0, 0);
        if (info(gone, I_W) == -1) ok += 1;
    }
    u64 ev[2] = {0, 0};
    // The first event on a new window is expected to be focus, with 1 in its low 16 bits.
    if (u_sys(W_EVENT, static_cast<u64>(h), reinterpret_cast<u64>(ev), 0) == 1 && ev[0] == EV_FOCUS &&
        (ev[1] & 0xFFFF) == 1)
        ok += 1;
    if (fill(h, 0, 0, 260, 150, BG) == 0) ok += 1;
    i64 pen = draw(h, 10, 22, "Fenster aus Ring 3", INK);
    if (pen >= 0 && pen > 10) ok += 1;
    passed(ok);

    fill(h, 20, 40, 100, 40, BUTTON);
    draw(h, 30, 66, "Klick mich", INK);
    draw(h, 10, 110, "Tasten:", INK);
    present(h);

    char typed[24];
    for (char& c : typed) c = 0;
    u64 n_typed = 0, clicks = 0, keys = 0, passes = 0;
    bool closing = false;
    while (!closing) {
        bool any = false;
        while (u_sys(W_EVENT, static_cast<u64>(h), reinterpret_cast<u64>(ev), 0) == 1) {
            any = true;
            // ev[1] holds a in bits 32 to 63 and b in bits 16 to 31; for clicks, the low 16 bits
            // of a and b give the position.
            u64 type = ev[0], a = ev[1] >> 32, b = ev[1] >> 16 & 0xFFFF;
            if (type == EV_CLOSE) {
                closing = true;
            } else if (type == EV_DOWN) {
                Line l;
                l.add("wclick: down ");
                l.num(static_cast<i64>(a & 0xFFFF));
                l.add(",");
                l.num(static_cast<i64>(b));
                l.out();
                fill(h, a & 0xFFFF, b, 8, 8, MARK);
                present(h);
                clicks += 1;
            } else if (type == EV_KEY) {
                u_say_line("wclick: key ", static_cast<i64>(a));
                keys += 1;
                // Only printable ASCII is kept, at most 16 characters; typed has 24 zeroed bytes,
                // and the text is drawn with an explicit length.
                if (a >= 32 && a <= 126 && n_typed < TYPED_MAX) {
                    typed[n_typed++] = static_cast<char>(a);
                    fill(h, 70, 96, 180, 20, BG);
                    draw(h, 70, 110, typed, n_typed, TYPED_INK);
                    present(h);
                }
            }
        }
        // A yield follows only a pass with no events, so a burst is drained without waiting.
        if (!any) u_sys(NR_YIELD, 0, 0, 0);
        passes += 1;
        if (passes % STATUS_EVERY == 0) {
            // What waits is only counted: taking an event here would lose it.
            i64 waiting = info(h, I_WAITING);
            Line l;
            l.add("wclick: events=");
            l.num(static_cast<i64>(passes));
            l.add(",");
            l.num(static_cast<i64>(clicks + keys));
            l.add(",");
            l.num(waiting > 0 ? 1 : 0);
            l.add(",");
            l.num(waiting);
            l.add(",");
            l.num(info(h, I_W));
            l.out();
        }
    }
    u_say_line("wclick: events=", static_cast<i64>(clicks + keys));
    u_sys(NR_EXIT, 0, 0, 0);
}

}  // namespace uprog
