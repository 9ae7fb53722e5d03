// /bin/glogin: the login. Reads /etc/glogin ("name:password:uid"), checks
// the password against the one line of /etc/glogin.eingabe (what the person
// typed), sets the session user through the session call and starts the
// session: three processes of that user that stay until they are killed.
// It never writes the password or the typed text anywhere.
#include "desk.h"

PROGRAM_ENTRY

enum { SESSION_TASKS = 3 };

// The first line of path into b (at most n - 1 bytes), without its newline.
static i64 first_line(const char* path, char* b, u64 n) {
    i64 fd = sys3(2, (u64)path, 0, 0);
    if (fd < 0) return fd;
    i64 got = sys3(SYS_READ, (u64)fd, (u64)b, n - 1);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    if (got < 0) return got;
    i64 i = 0;
    while (i < got && b[i] != '\n') ++i;
    b[i] = 0;
    return i;
}

// Splits at the next ':'; the rest, or 0 when there is none.
static char* field(char* s) {
    while (*s && *s != ':') ++s;
    if (!*s) return 0;
    *s = 0;
    return s + 1;
}

static u64 number(const char* s) {
    u64 v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (u64)(*s++ - '0');
    return v;
}

// Compares without stopping early, so the time says nothing of the text.
static int same(const char* a, const char* b) {
    u64 la = slen(a), lb = slen(b), diff = la ^ lb;
    for (u64 i = 0; i < la && i < lb; ++i) diff |= (u64)(a[i] ^ b[i]);
    return diff == 0;
}

static void wipe(char* b, u64 n) {
    volatile char* v = b;
    for (u64 i = 0; i < n; ++i) v[i] = 0;
}

void start_c(const u64* page) {
    (void)page;
    char entry[128], typed[128];
    say_kv("glogin", "uid", sys3(SYS_GETUID, 0, 0, 0));
    if (first_line("/etc/glogin", entry, sizeof entry) <= 0 ||
        first_line("/etc/glogin.eingabe", typed, sizeof typed) < 0) {
        out("glogin: keine Anmeldedaten\n");
        quit(1);
    }
    char* password = field(entry);
    char* uid_text = password ? field(password) : 0;
    if (!uid_text) {
        out("glogin: Eintrag kaputt\n");
        quit(1);
    }
    int ok = same(password, typed);
    wipe(typed, sizeof typed);
    u64 uid = number(uid_text);
    const char* parts[] = {"glogin: benutzer ", entry, ok ? " angenommen\n" : " abgewiesen\n"};
    out_line(parts, 3);
    wipe(password, slen(password));
    if (!ok) quit(2);
    say_kv("glogin", "sitzung setzen", sperre(7, uid));
    say_kv("glogin", "sitzung", sperre(8, 0));
    // Each session process says when it runs as the user; the session
    // counts as started once all have.
    int ready[2] = {-1, -1};
    sys3(SYS_PIPE, (u64)ready, 0, 0);
    i64 started = 0;
    for (int i = 0; i < SESSION_TASKS; ++i) {
        i64 pid = sys3(SYS_FORK, 0, 0, 0);
        if (pid == 0) {
            if (sys3(SYS_SETUID, uid, 0, 0) != 0) quit(3);
            sys3(SYS_WRITE, (u64)ready[1], (u64)"+", 1);
            sys3(SYS_CLOSE, (u64)ready[0], 0, 0);
            sys3(SYS_CLOSE, (u64)ready[1], 0, 0);
            idle_forever();
        }
        if (pid < 0) say_kv("glogin", "fork", pid);
    }
    sys3(SYS_CLOSE, (u64)ready[1], 0, 0);
    char b;
    while (started < SESSION_TASKS && sys3(SYS_READ, (u64)ready[0], (u64)&b, 1) == 1) ++started;
    sys3(SYS_CLOSE, (u64)ready[0], 0, 0);
    say_kv("glogin", "sitzung gestartet n", started);
    // The session lasts while its processes do.
    i64 ended = 0;
    while (ended < SESSION_TASKS) {
        int st = 0;
        if (sys6(SYS_WAIT4, (u64)-1, (u64)&st, 0, 0, 0, 0) < 0) break;
        ++ended;
    }
    say_kv("glogin", "sitzung zu n", ended);
    quit(0);
}
