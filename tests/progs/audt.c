// The audio calls from ring 3: a quarter second of a 1000 Hz square wave
// through the kernel PCM session, then a quarter second of 500 Hz through a
// mixer stream, each paced by the wait for room; the error paths on the way.
#include "rt.h"

PROGRAM_ENTRY

enum { AUD_GET = 1850, AUD_SET = 1851, AUD_WRITE = 1852, AUD_OPEN = 1853, AUD_SEND = 1854, SYS_YIELD = 24 };
enum { FRAMES = 12000, AMP = 8000 };

static unsigned int buf[1024];

static i64 get(u64 i) { return sys3(AUD_GET, i, 0, 0); }
static i64 set(u64 c, u64 v) { return sys3(AUD_SET, c, v, 0); }
static void say(const char* name, i64 v) {
    out("audt: ");
    out(name);
    out("=");
    out_dec(v);
    nl();
}

// n frames of a square wave whose half period is half frames, from frame at.
static void square(u64 at, u64 n, u64 half) {
    for (u64 i = 0; i < n; ++i) {
        unsigned int s = ((at + i) / half) % 2 ? (unsigned int)(0x10000 - AMP) : (unsigned int)AMP;
        buf[i] = s | s << 16;
    }
}

static void settle(void) {
    for (int i = 0; i < 100000 && (get(25) > 0 || get(30) > 0); ++i) sys3(SYS_YIELD, 0, 0, 0);
}

void start_c(const u64* page) {
    say("ready", get(0));
    say("badindex", get(11));
    say("nosession", sys3(AUD_WRITE, (u64)buf, 10, 0));
    say("open", set(1, 1));
    say("again", set(1, 1));
    i64 done = 0, calls = 0;
    while (done < FRAMES) {
        set(15, 0x40);  // room for 1024 frames
        u64 n = FRAMES - done < 1024 ? FRAMES - done : 1024;
        square(done, n, 24);
        i64 r = sys3(AUD_WRITE, (u64)buf, n, 0);
        if (r < 0) break;
        done += r;
        ++calls;
    }
    say("pcm", done);
    say("fault", sys3(AUD_WRITE, 0x10, 10, 0));
    set(3, 0);
    settle();
    say("close", set(1, 0));

    i64 s = sys3(AUD_OPEN, 48000, 0, 0);
    say("stream", s);
    say("badstream", sys3(AUD_SEND, 5, (u64)buf, 10));
    say("closedstream", sys3(AUD_SEND, 3, (u64)buf, 10));
    done = 0;
    while (s >= 0 && done < FRAMES) {
        set(15, (u64)(s + 1) << 8 | 0x40);
        u64 n = FRAMES - done < 1024 ? FRAMES - done : 1024;
        square(done, n, 48);
        i64 r = sys3(AUD_SEND, (u64)s, (u64)buf, n);
        if (r < 0) break;
        done += r;
    }
    say("sent", done);
    set(9, (u64)s);
    settle();
    say("streams", get(30));
    say("mixed", get(31));
    say("clips", get(32));
    say("calls", get(53));
    quit(0);
}
