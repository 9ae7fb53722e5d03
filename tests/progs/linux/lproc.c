// Processes as a compiled program sees them: wait4 ended by a handled or a
// fatal signal and reporting a continued child, the siginfo of SIGCHLD,
// int3 and PROT_NONE faults, accept interrupted by a signal, and execve
// with long strings and a large environment.
#include "lx.h"
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>

// Runs process probes in a fixed order and prints each result through say, mostly by forking
// children and decoding their wait status with report. To interrupt a blocking call, catch_once
// installs a handler without SA_RESTART and poke_later forks a helper that signals this process
// after 300 ms. reap_poker must then collect that helper, and only one helper pid is held at a
// time. The fault probes use SA_SIGINFO handlers that store the signal, code and address in
// volatile globals, and siglongjmp past the access for SIGSEGV. An argument starting with "--"
// makes main run child instead, the side that execs re-enter.
static void report(const char* name, int st) {
    if (WIFCONTINUED(st)) say(name, "continued");
    else if (WIFEXITED(st)) say(name, "exit %d", WEXITSTATUS(st));
    else if (WIFSIGNALED(st)) say(name, "signal %d", WTERMSIG(st));
    else if (WIFSTOPPED(st)) say(name, "stopped %d", WSTOPSIG(st));
    else say(name, "other %#x", st);
}

static void nap_ms(long ms) {
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes {1, 500000000}.
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, NULL);
}

// A handler without SA_RESTART, so a blocking call it interrupts says EINTR.
static volatile int caught;
// Stores the signal number so the probe can print which handler ran.
static void on_sig(int sig) { caught = sig; }
static void catch_once(int sig) {
    struct sigaction sa = {0};
    sa.sa_handler = on_sig;
    sigaction(sig, &sa, NULL);
    // Cleared after the handler is installed, so a 0 later means no delivery.
    caught = 0;
}

// A child that sends sig to this process after a while (alarm() is
// setitimer in musl); reaped by reap_poker.
static pid_t poker;
static void poke_later(int sig) {
    // Taken before fork, because in the child getpid would return the child's own pid.
    pid_t me = getpid();
    poker = fork();
    if (poker == 0) {
        // The delay gives the parent time to enter its blocking call.
        nap_ms(300);
        kill(me, sig);
        _exit(0);
    }
}
static void reap_poker(void) {
    int st;
    waitpid(poker, &st, 0);
}

static pid_t sleeper(void) {
    pid_t c = fork();
    if (c == 0) {
        // pause returns after any handled signal, so the loop ends only on a fatal one.
        for (;;) pause();
    }
    return c;
}

static void wait_interrupted(void) {
    pid_t c = sleeper();
    catch_once(SIGUSR1);
    // The handler is in place before the helper exists, so the signal cannot arrive unhandled.
    poke_later(SIGUSR1);
    int st = 0;
    // The interrupted wait returns -1 with EINTR, and res reports it.
    say("wait4 handled signal", "%ld", res(waitpid(c, &st, 0)));
    say("wait4 handler ran", "%d", caught);
    reap_poker();
    kill(c, SIGKILL);
    // After SIGKILL, this wait reaps the sleeper, and report shows the killing signal.
    say("wait4 after kill", "%d", waitpid(c, &st, 0) == c);
    report("sleeper", st);
}

static void waiter_killed(void) {
    int p[2];
    // The pipe carries the grandchild's pid from the waiter back to this process.
    pipe(p);
    pid_t w = fork();
    if (w == 0) {
        // Forked by the waiter, so it is the waiter's child and not this process's.
        pid_t g = sleeper();
        (void)!write(p[1], &g, sizeof g);
        int st;
        waitpid(g, &st, 0);
        _exit(3);
    }
    pid_t g = 0;
    (void)!read(p[0], &g, sizeof g);
    // Gives the waiter time to block in waitpid before it is killed.
    nap_ms(200);
    kill(w, SIGKILL);
    int st = 0;
    say("waiter reaped", "%d", waitpid(w, &st, 0) == w);
    report("waiter", st);
    // Killed by pid, since this process cannot wait for it.
    kill(g, SIGKILL);
    // The grandchild went to whoever adopts orphans; its end is not ours to see.
    close(p[0]);
    close(p[1]);
}

static void continued(void) {
    int go[2];
    pipe(go);
    pid_t c = fork();
    if (c == 0) {
        // The child stops itself and, once continued, blocks on the pipe until told to go.
        kill(getpid(), SIGSTOP);
        char x;
        (void)!read(go[0], &x, 1);
        _exit(7);
    }
    int st = 0;
    say("stop seen", "%d", waitpid(c, &st, WUNTRACED) == c);
    report("stopped", st);
    // Prints 0: with WNOHANG and no continue yet, there is nothing to report.
    say("wcontinued before cont", "%d", waitpid(c, &st, WCONTINUED | WNOHANG));
    kill(c, SIGCONT);
    st = 0;
    // report checks WIFCONTINUED first, so this status prints as "continued".
    say("wcontinued", "%d", waitpid(c, &st, WCONTINUED) == c);
    report("wcontinued status", st);
    // A continue is reported only once, so a second WNOHANG query returns 0.
    say("wcontinued again", "%d", waitpid(c, &st, WCONTINUED | WNOHANG));
    (void)!write(go[1], "g", 1);
    say("exit after continue", "%d", waitpid(c, &st, 0) == c);
    report("continued child", st);
    close(go[0]);
    close(go[1]);
}

static volatile int chld_code, chld_status, chld_pid, chld_uid;
static void on_chld(int sig, siginfo_t* si, void* ctx) {
    (void)sig, (void)ctx;
    chld_code = si->si_code;
    chld_status = si->si_status;
    chld_pid = si->si_pid;
    chld_uid = si->si_uid;
}

static void chld_info(const char* tag, int how) {
    // Set to -1 so that an undelivered SIGCHLD shows up as stale values.
    chld_code = chld_status = chld_pid = -1;
    pid_t c = fork();
    if (c == 0) {
        if (how == 0) _exit(5);
        // With how nonzero, the child ends by SIGTERM's default action; the pause loop keeps it
        // from reaching an exit.
        kill(getpid(), SIGTERM);
        for (;;) pause();
    }
    int st = 0;
    waitpid(c, &st, 0);
    char name[64];
    snprintf(name, sizeof name, "sigchld %s", tag);
    // pid and uid are printed as 1 or 0 for whether they match the child and this user.
    say(name, "code %d status %d pid %d uid %d", chld_code, chld_status, chld_pid == c, chld_uid == (int)getuid());
}

static void sigchld(void) {
    struct sigaction sa = {0};
    sa.sa_sigaction = on_chld;
    // SA_RESTART keeps the parent's waitpid going if the handler runs during it.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGCHLD, &sa, NULL);
    chld_info("exited", 0);
    chld_info("killed", 1);
    signal(SIGCHLD, SIG_DFL);
}

static sigjmp_buf back;
static volatile int fault_sig, fault_code;
static volatile uintptr_t fault_addr;
// SIGTRAP from int3 returns normally, resuming after the instruction. SIGSEGV must jump, or the
// faulting access would run again.
static void on_fault(int sig, siginfo_t* si, void* ctx) {
    (void)ctx;
    fault_sig = sig;
    fault_code = si->si_code;
    fault_addr = (uintptr_t)si->si_addr;
    if (sig == SIGSEGV) siglongjmp(back, 1);
}

static void faults(void) {
    // Forked before any handler is installed, so int3 kills this child with SIGTRAP's default
    // action.
    pid_t c = fork();
    if (c == 0) {
        __asm__ volatile("int3");
        _exit(0);
    }
    int st = 0;
    waitpid(c, &st, 0);
    report("int3", st);

    struct sigaction sa = {0};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGTRAP, &sa, NULL);
    sigaction(SIGSEGV, &sa, NULL);
    fault_sig = 0;
    __asm__ volatile("int3");
    say("int3 handled", "%d %d", fault_sig, fault_code);

    char* none = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    fault_sig = 0;
    // savemask 1 restores the mask on the jump, so SIGSEGV is not left blocked for the later
    // probes.
    if (sigsetjmp(back, 1) == 0) *(volatile char*)none = 1;
    say("prot none", "%d %d %d", fault_sig, fault_code, fault_addr == (uintptr_t)none);
    char* rw = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    rw[0] = 1;
    // The page was written first, so the fault comes from the protection change, not from an empty
    // mapping.
    mprotect(rw, 4096, PROT_NONE);
    fault_sig = 0;
    if (sigsetjmp(back, 1) == 0) (void)*(volatile char*)rw;
    say("mprotect none", "%d %d %d", fault_sig, fault_code, fault_addr == (uintptr_t)rw);
    munmap(none, 4096);
    munmap(rw, 4096);
    fault_sig = 0;
    // none has been unmapped by now, so this access hits no mapping at all.
    if (sigsetjmp(back, 1) == 0) *(volatile char*)none = 1;
    say("unmapped", "%d %d", fault_sig, fault_code);
    signal(SIGTRAP, SIG_DFL);
    signal(SIGSEGV, SIG_DFL);
}

static void accept_interrupted(void) {
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strcpy(a.sun_path, "lproc.sock");
    // Removes a stale socket file so bind can succeed.
    unlink(a.sun_path);
    bind(l, (struct sockaddr*)&a, sizeof a);
    listen(l, 4);
    catch_once(SIGUSR1);
    poke_later(SIGUSR1);
    // accept blocks with no client until the helper's signal ends it with EINTR.
    say("accept handled signal", "%ld", res(accept(l, NULL, NULL)));
    say("accept handler ran", "%d", caught);
    reap_poker();
    close(l);
    unlink(a.sun_path);
}

// Writes prefix, then fills with c up to total length n, then a NUL at n. into must hold n + 1
// bytes, and n must be at least strlen(prefix). "LS_COLORS=" with n 1200 gives 10 + 1190 bytes.
static char* repeat(char* into, const char* prefix, int c, size_t n) {
    size_t p = strlen(prefix);
    memcpy(into, prefix, p);
    memset(into + p, c, n - p);
    into[n] = 0;
    return into;
}

// execve of this program in a child, which reports what it received; the
// result is the child's exit code, or the errno of the refusal.
static const char* self;
static int exec_child(char* const* args, char* const* env) {
    pid_t c = fork();
    if (c == 0) {
        execve(self, args, env);
        // A failed execve exits with 100 + errno, so errno 7 would read 107.
        _exit(100 + errno);
    }
    int st = 0;
    waitpid(c, &st, 0);
    // A child killed by a signal gives minus that signal's number.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

// Each buffer has room for its fill plus the NUL. huge holds 139999 bytes, more than the 128 KiB
// cap Linux places on a single execve string.
static char big_arg[3200], long_arg[700], colors[1300], huge[140000];

static void execs(void) {
    repeat(long_arg, "", 'a', 600);
    repeat(colors, "LS_COLORS=", 'c', 1200);
    char* env[] = {colors, "LX_A=1", NULL};
    char* args[] = {(char*)self, "--child", long_arg, NULL};
    // Pending stdout output is written before the child prints its own lines.
    fflush(stdout);
    say("execve long strings", "%d", exec_child(args, env));
    repeat(big_arg, "", 'b', 3000);
    char* big[] = {(char*)self, "--probe", big_arg, NULL};
    char* small_env[] = {"LX_A=1", NULL};
    say("execve 3000-byte argument", "%d", exec_child(big, small_env));
    // The environment entry is 3000 'b' bytes with no '='.
    char* big_env[] = {big_arg, NULL};
    char* probe[] = {(char*)self, "--probe", NULL};
    say("execve 3000-byte environment", "%d", exec_child(probe, big_env));
    repeat(huge, "", 'h', sizeof huge - 1);
    char* too_long[] = {(char*)self, "--probe", huge, NULL};
    say("execve string too long", "%d", exec_child(too_long, small_env));
}

static int child(int argc, char** argv) {
    // --probe exits 0 at once, so exit code 0 means the exec succeeded.
    if (strcmp(argv[1], "--probe") == 0) return 0;
    say("child argc", "%d", argc);
    // Prints the argument's length and its last 'a', at index 599.
    say("child argv 2", "%zu %c", strlen(argv[2]), argv[2][599]);
    const char* c = getenv("LS_COLORS");
    say("child LS_COLORS", "%zu", c ? strlen(c) : 0);
    say("child LX_A", "%s", getenv("LX_A") ? getenv("LX_A") : "(none)");
    return 0;
}

int main(int argc, char** argv) {
    // Child mode is checked before anything else, so an exec'd child never enters the work
    // directory or reruns the probes.
    if (argc > 1 && strncmp(argv[1], "--", 2) == 0) return child(argc, argv);
    // vesk starts init by its name alone; the host run gives the full path.
    self = argv[0][0] == '/' ? argv[0] : "/bin/init";
    into_workdir(argc, argv);
    say("start", "0");
    wait_interrupted();
    continued();
    sigchld();
    faults();
    accept_interrupted();
    execs();
    waiter_killed();
    say("done", "0");
    return 0;
}
