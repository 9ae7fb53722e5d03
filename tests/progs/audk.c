// Audio held by processes that are killed: four players each holding a
// mixer stream are killed (a fifth stream is refused while they live), then
// a fifth stream opens.
#include "rt.h"

PROGRAM_ENTRY

enum { AUD_GET = 1850, AUD_SET = 1851, AUD_OPEN = 1853, SYS_YIELD = 24, SYS_NANOSLEEP = 35, SYS_KILL = 62 };
enum { PLAYERS = 4, SIGKILL = 9 };

static i64 get(u64 i) { return sys3(AUD_GET, i, 0, 0); }
static i64 set(u64 c, u64 v) { return sys3(AUD_SET, c, v, 0); }
static void say(const char* name, i64 v) {
    out("audk: ");
    out(name);
    out("=");
    out_dec(v);
    nl();
}

static int fds[2];

// A player: takes a stream, says so on the pipe, and waits to be killed.
static void player(void) {
    i64 r = sys3(AUD_OPEN, 48000, 0, 0);
    char ok = r >= 0 ? 'y' : 'n';
    sys3(SYS_WRITE, (u64)fds[1], (u64)&ok, 1);
    i64 ts[2] = {1, 0};
    for (;;) sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}

// Starts n players; how many got what they asked for.
static i64 start(i64* pids, int n) {
    i64 got = 0;
    for (int i = 0; i < n; ++i) {
        pids[i] = sys3(SYS_FORK, 0, 0, 0);
        if (pids[i] == 0) player();
        char c = 0;
        if (sys3(SYS_READ, (u64)fds[0], (u64)&c, 1) == 1 && c == 'y') ++got;
    }
    return got;
}

// Kills and reaps n players; how many went both ways.
static i64 end(const i64* pids, int n) {
    i64 gone = 0;
    for (int i = 0; i < n; ++i) {
        int st = 0;
        i64 k = sys3(SYS_KILL, (u64)pids[i], SIGKILL, 0);
        i64 w = sys6(SYS_WAIT4, (u64)pids[i], (u64)&st, 0, 0, 0, 0);
        gone += k == 0 && w == pids[i];
    }
    return gone;
}

void start_c(const u64* page) {
    (void)page;
    say("ready", get(0));
    sys3(SYS_PIPE, (u64)fds, 0, 0);
    i64 pids[PLAYERS];
    say("streams taken", start(pids, PLAYERS));
    say("streams", get(30));
    say("fifth while they live", sys3(AUD_OPEN, 48000, 0, 0));
    say("players killed", end(pids, PLAYERS));
    say("streams after", get(30));
    i64 s = sys3(AUD_OPEN, 48000, 0, 0);
    say("fifth opens", s >= 0);
    set(9, (u64)s);
    quit(0);
}
