// The shell of the desktop's terminal window (/bin/sh there): reads lines
// from the terminal, shows each after its prompt and runs it. Built in:
// echo, exit N, sperren (lock the screen), abmelden (log out), sitzung (the
// session user); any other word runs /bin/<word> with the line's words.
#include "desk.h"

PROGRAM_ENTRY

enum { LINE = 128, WORDS = 8 };

static u64 number(const char* s) {
    u64 v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (u64)(*s++ - '0');
    return v;
}

// Splits line at blanks into at most WORDS words; their count.
static u64 split(char* line, const char** w) {
    u64 n = 0;
    char* p = line;
    while (*p && n < WORDS) {
        while (*p == ' ') *p++ = 0;
        if (!*p) break;
        w[n++] = p;
        while (*p && *p != ' ') ++p;
    }
    return n;
}

static void run(const char** w, u64 n) {
    char path[64] = "/bin/";
    u64 i = 5;
    for (const char* s = w[0]; *s && i < sizeof path - 1; ++s) path[i++] = *s;
    path[i] = 0;
    w[n] = 0;
    i64 pid = sys3(SYS_EXEC, (u64)path, (u64)w, n);
    if (pid < 0) {
        out("sh: unbekannt ");
        out(w[0]);
        nl();
        return;
    }
    say_kv("sh", "exit", wait_code(pid));
}

void start_c(const u64* page) {
    (void)page;
    char line[LINE];
    const char* w[WORDS + 1];
    out("sh: bereit\n");
    for (;;) {
        out("$ ");
        // The keyboard console ends a read nobody typed into after a few
        // seconds; only a long run of such ends is the end of input.
        i64 n = 0;
        for (int quiet = 0; quiet < 1000 && n == 0; ++quiet) n = sys3(SYS_READ, 0, (u64)line, LINE - 1);
        if (n <= 0) quit(0);
        while (n > 0 && (unsigned char)line[n - 1] <= ' ') --n;
        line[n] = 0;
        out(line);
        nl();
        u64 c = split(line, w);
        if (c == 0) continue;
        if (seq(w[0], "exit")) quit(c > 1 ? number(w[1]) : 0);
        if (seq(w[0], "echo")) {
            for (u64 i = 1; i < c; ++i) {
                if (i > 1) out(" ");
                out(w[i]);
            }
            nl();
        } else if (seq(w[0], "sperren")) {
            say_kv("sh", "sperren", sperre(1, 0));
        } else if (seq(w[0], "abmelden")) {
            say_kv("sh", "abmelden", sperre(9, 0));
        } else if (seq(w[0], "sitzung")) {
            say_kv("sh", "sitzung", sperre(8, 0));
        } else {
            run(w, c);
        }
    }
}
