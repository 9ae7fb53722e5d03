// Pseudo-terminal pairs from ring 3: openpty's descriptors, the line
// discipline between the sides (editing, echo, output newlines, raw mode),
// the terminal requests and their errors, running out of terminals, and
// every pair given back when its descriptors close.
#include "rt.h"

enum { SYS_FSTAT = 5, SYS_POLL = 7, SYS_IOCTL = 16, SYS_OPENPTY = 1100 };
enum { TCGETS = 0x5401, TCSETS = 0x5402, TIOCGWINSZ = 0x5413, TIOCSWINSZ = 0x5414 };
enum { ICANON = 2, ECHO = 8 };

PROGRAM_ENTRY

static void say(const char* what, i64 v) {
    out("ptyt: ");
    out(what);
    out_dec(v);
    nl();
}

// What is readable at once, shown with control bytes escaped; -1 when nothing is.
static i64 take(i64 fd, char* b, u64 cap) {
    struct {
        int fd;
        short events, revents;
    } pf = {(int)fd, 1, 0};
    if (sys3(SYS_POLL, (u64)&pf, 1, 200) != 1) return -1;
    return sys3(SYS_READ, (u64)fd, (u64)b, cap);
}

static void show(const char* what, i64 fd) {
    char b[64], e[256];
    i64 n = take(fd, b, sizeof b);
    u64 k = 0;
    for (i64 i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)b[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            e[k++] = (char)c;
        } else {
            e[k++] = '\\';
            e[k++] = "0123456789abcdef"[c >> 4];
            e[k++] = "0123456789abcdef"[c & 15];
        }
    }
    e[k] = 0;
    out("ptyt: ");
    out(what);
    out_dec(n);
    out(" ");
    out(e);
    nl();
}

static u64 mode_of(i64 fd) {
    u64 st[18] = {0};
    if (sys3(SYS_FSTAT, (u64)fd, (u64)st, 0) != 0) return 0;
    return (st[3] & 0xFFFFFFFF) & 0xF000;  // st_mode follows dev, ino, nlink
}

void start_c(u64 arg) {
    (void)arg;
    int fds[2] = {-1, -1};
    say("openpty=", sys3(SYS_OPENPTY, (u64)fds, 0, 0));
    i64 raw = fds[0], line = fds[1];
    say("raw fd=", raw);
    say("line fd=", line);
    say("raw mode=", (i64)mode_of(raw));
    say("line mode=", (i64)mode_of(line));

    unsigned int t[9] = {0};
    say("tcgets=", sys3(SYS_IOCTL, (u64)line, TCGETS, (u64)t));
    out("ptyt: cflag=");
    out_hex(t[2]);
    out(" canon=");
    out_dec((t[3] & ICANON) != 0);
    out(" echo=");
    out_dec((t[3] & ECHO) != 0);
    nl();

    // A line edited on the way in, and only whole lines readable.
    sys3(SYS_WRITE, (u64)raw, (u64)"abx\x7f" "c", 5);
    show("partial=", line);
    sys3(SYS_WRITE, (u64)raw, (u64)"\r", 1);
    show("line read=", line);
    show("echo=", raw);
    sys3(SYS_WRITE, (u64)line, (u64)"out\n", 4);
    show("output=", raw);

    unsigned short ws[4] = {30, 100, 0, 0}, got[4] = {0};
    say("setwinsz=", sys3(SYS_IOCTL, (u64)line, TIOCSWINSZ, (u64)ws));
    say("getwinsz=", sys3(SYS_IOCTL, (u64)raw, TIOCGWINSZ, (u64)got) == 0 ? got[0] * 1000 + got[1] : -1);

    // Raw mode: bytes are readable as they come.
    t[3] &= ~(unsigned)(ICANON | ECHO);
    say("tcsets=", sys3(SYS_IOCTL, (u64)line, TCSETS, (u64)t));
    sys3(SYS_WRITE, (u64)raw, (u64)"xy", 2);
    show("raw read=", line);
    show("raw echo=", raw);
    unsigned int again[9] = {0};
    sys3(SYS_IOCTL, (u64)line, TCGETS, (u64)again);
    out("ptyt: cflag kept=");
    out_hex(again[2]);
    nl();

    int p[2] = {-1, -1};
    sys3(SYS_PIPE, (u64)p, 0, 0);
    say("ioctl pipe=", sys3(SYS_IOCTL, (u64)p[0], TCGETS, (u64)t));
    say("ioctl unknown=", sys3(SYS_IOCTL, (u64)line, 0x5499, (u64)t));
    say("ioctl nil=", sys3(SYS_IOCTL, (u64)line, TCGETS, 0));
    say("openpty nil=", sys3(SYS_OPENPTY, 0, 0, 0));
    sys3(SYS_CLOSE, (u64)p[0], 0, 0);
    sys3(SYS_CLOSE, (u64)p[1], 0, 0);

    // More pairs until the terminals run out; then every one goes back.
    int more[8][2];
    i64 pairs = 1, r = 0;
    while (pairs < 8 && (r = sys3(SYS_OPENPTY, (u64)more[pairs - 1], 0, 0)) == 0) ++pairs;
    say("pairs=", pairs);
    say("full=", r);
    for (i64 i = 0; i < pairs - 1; ++i) {
        sys3(SYS_CLOSE, (u64)more[i][0], 0, 0);
        sys3(SYS_CLOSE, (u64)more[i][1], 0, 0);
    }
    sys3(SYS_CLOSE, (u64)raw, 0, 0);
    sys3(SYS_CLOSE, (u64)line, 0, 0);
    i64 back = 0;
    for (;;) {
        int f[2];
        if (sys3(SYS_OPENPTY, (u64)f, 0, 0) != 0) break;
        ++back;
        if (back == 8) break;
    }
    say("pairs again=", back);
    quit(0);
}
