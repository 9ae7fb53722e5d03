// Virtual machines as the host's to grant, run as /bin/init of its own test
// disk. Built three ways:
//   vmt      a user holds one VM at a time and the host's root more; nobody
//            inside a container makes one; root's short sleeps keep their
//            time while a user's guest spins on the only processor.
//   vmtrace  two root processes on two processors make and destroy VMs at
//            the same moments: every frame comes back.
//   vmts3    a guest runs before and after a suspend to RAM of the machine.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_NANOSLEEP = 35, SYS_KILL = 62, SYS_MKDIR = 83, SYS_SETUID = 105, SYS_SETGID = 106, SYS_REBOOT = 169,
       SYS_CLOCK_GETTIME = 228, SYS_CTRSET = 1331, SYS_CTRNEW = 1332, SYS_CTRENTER = 1333, SYS_OPEN = 2,
       SYS_VM_CREATE = 1500, SYS_VM_RUN = 1501, SYS_VM_DESTROY = 1503 };
enum { KIND_HELLO = 0, KIND_LOOP = 2, RIGHTS = 0x6B, OP_ROOT = 5, USER = 1000, SIGKILL = 9 };
#define CMD_SUSPEND 0x53335333ul

static void say(const char* what, i64 v) {
    out("vmt: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}

static i64 vm_new(u64 kind) { return sys3(SYS_VM_CREATE, kind, RIGHTS, 0); }
static i64 vm_run(i64 h) { return sys3(SYS_VM_RUN, (u64)h, 0, 0); }
static i64 vm_end(i64 h) { return sys3(SYS_VM_DESTROY, (u64)h, 0, 0); }
static int made(i64 h) { return (u64)h < 0xFFFFFFFFFFFFFFF0ul; }

static void become_user(void) {
    sys3(SYS_SETGID, USER, 0, 0);
    sys3(SYS_SETUID, USER, 0, 0);
}

static i64 now_ms(void) {
    i64 ts[2] = {0, 0};
    sys3(SYS_CLOCK_GETTIME, 1, (u64)ts, 0);
    return ts[0] * 1000 + ts[1] / 1000000;
}

static void sleep_ms(i64 ms) {
    i64 ts[2] = {0, ms * 1000000};
    sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}

static i64 frames_free(void) {
    static char b[2048];
    i64 fd = sys3(SYS_OPEN, (u64)"/proc/meminfo", 0, 0);
    if (fd < 0) return fd;
    i64 got = sys3(SYS_READ, (u64)fd, (u64)b, sizeof b - 1);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    if (got < 0) return got;
    b[got] = 0;
    const char* key = "FramesFree:";
    for (const char* at = b; *at; ++at) {
        u64 i = 0;
        while (key[i] && at[i] == key[i]) ++i;
        if (key[i]) continue;
        at += i;
        while (*at == ' ') ++at;
        i64 v = 0;
        while (*at >= '0' && *at <= '9') v = v * 10 + (*at++ - '0');
        return v;
    }
    return -1;
}

#if defined(VMT_RACE)

enum { ROUNDS = 60 };

// Makes and destroys VMs; the exit code counts the rounds that went wrong.
static void churn(int go) {
    char x;
    sys3(SYS_READ, (u64)go, (u64)&x, 1);
    u64 bad = 0;
    for (u64 i = 0; i < ROUNDS; ++i) {
        i64 h = vm_new(KIND_HELLO);
        if (!made(h)) continue;  // all slots held by the other one
        if (vm_end(h) != 0) ++bad;
    }
    quit(bad > 250 ? 250 : bad);
}

void start_c(void) {
    out("vmt: start");
    nl();
    // The first VM call switches the hypervisor on, which keeps its pages.
    say("warm-up", vm_end(vm_new(KIND_HELLO)));
    i64 before = frames_free();
    int go[2];
    sys3(SYS_PIPE, (u64)go, 0, 0);
    i64 a = sys3(SYS_FORK, 0, 0, 0);
    if (a == 0) churn(go[0]);
    i64 b = sys3(SYS_FORK, 0, 0, 0);
    if (b == 0) churn(go[0]);
    sys3(SYS_WRITE, (u64)go[1], (u64)"gg", 2);
    say("first churn", wait_code(a));
    say("second churn", wait_code(b));
    i64 after = frames_free();
    say("frames read", before > 0 && after > 0);
    say("frames kept", before - after);
    out("vmt: done");
    nl();
    quit(0);
}

#elif defined(VMT_S3)

// One greeting guest from its making to its end: the run's stop reason.
static i64 greet(void) {
    i64 h = vm_new(KIND_HELLO);
    if (!made(h)) return h;
    i64 r = vm_run(h);
    vm_end(h);
    return r;
}

void start_c(void) {
    out("vmt: start");
    nl();
    say("before the sleep", greet());
    say("suspend", sys3(SYS_REBOOT, CMD_SUSPEND, 0, 0));
    say("after the wake", greet());
    say("and again", greet());
    out("vmt: done");
    nl();
    quit(0);
}

#else

static i64 in_child(void (*body)(int), int arg) {
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) body(arg);
    return wait_code(pid);
}

// A user's share: one VM, another only once it is gone.
static void user_share(int unused) {
    (void)unused;
    become_user();
    i64 first = vm_new(KIND_HELLO);
    say("user first", made(first));
    say("user second", vm_new(KIND_HELLO));
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        // Another process of the same user shares the same share.
        say("user sibling", vm_new(KIND_HELLO));
        quit(0);
    }
    wait_code(pid);
    say("user run", vm_run(first));
    say("user destroy", vm_end(first));
    i64 again = vm_new(KIND_HELLO);
    say("user again", made(again));
    quit(0);
}

static void member(int c) {
    if (sys3(SYS_CTRENTER, (u64)c, 0, 0) != 0) quit(1);
    say("member root", vm_new(KIND_HELLO));
    become_user();
    say("member user", vm_new(KIND_HELLO));
    quit(0);
}

// The user's guest spins; it tells the parent once it holds its VM.
static void spinner(int ready) {
    become_user();
    for (u64 round = 0;; ++round) {
        i64 h = vm_new(KIND_LOOP);
        if (!made(h)) quit(3);
        if (round == 0) sys3(SYS_WRITE, (u64)ready, (u64)"r", 1);
        vm_run(h);  // until its budget of entries is spent
        vm_end(h);
    }
}

void start_c(void) {
    out("vmt: start");
    nl();
    say("user exit", in_child(user_share, 0));
    i64 held[3];
    u64 n = 0;
    for (u64 i = 0; i < 3; ++i) {
        held[i] = vm_new(KIND_HELLO);
        n += made(held[i]);
    }
    say("root holds", (i64)n);
    if (n != 3) say("root got", held[0]);
    for (u64 i = 0; i < 3; ++i)
        if (made(held[i])) vm_end(held[i]);

    sys3(SYS_MKDIR, (u64)"/box", 0755, 0);
    i64 c = sys3(SYS_CTRNEW, (u64)"vmt", 0, 0);
    say("container", c > 0);
    sys3(SYS_CTRSET, (u64)c, OP_ROOT, (u64)"/box");
    say("member exit", in_child(member, (int)c));

    int ready[2];
    sys3(SYS_PIPE, (u64)ready, 0, 0);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) spinner(ready[1]);
    sys3(SYS_CLOSE, (u64)ready[1], 0, 0);
    char x = 0;
    sys3(SYS_READ, (u64)ready[0], (u64)&x, 1);
    say("guest spinning", x == 'r');
    i64 worst = 0;
    for (u64 i = 0; i < 20; ++i) {
        i64 t0 = now_ms();
        sleep_ms(10);
        i64 took = now_ms() - t0;
        if (took > worst) worst = took;
    }
    out("vmt: worst sleep ms=");
    out_dec(worst);
    nl();
    say("sleeps on time", worst < 400);
    sys3(SYS_KILL, (u64)pid, SIGKILL, 0);
    say("spinner killed", wait_code(pid) == 128 + SIGKILL);
    say("after it", made(vm_new(KIND_HELLO)));
    out("vmt: done");
    nl();
    quit(0);
}

#endif
