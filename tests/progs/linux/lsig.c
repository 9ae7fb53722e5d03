// Signals as a compiled program sees them: how wait4 reports a child a
// signal ended or stopped, SA_SIGINFO handlers with their siginfo and
// ucontext, a fault handler that stays, a handler whose frame needs a new
// stack page while the program computes, and SIGPIPE.
#include "lx.h"
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ucontext.h>

// Decodes a wait status in the order exited, signaled, stopped; any other status is printed raw in
// hex.
static void report(const char* name, int st) {
    if (WIFEXITED(st)) say(name, "exit %d", WEXITSTATUS(st));
    else if (WIFSIGNALED(st)) say(name, "signal %d", WTERMSIG(st));
    else if (WIFSTOPPED(st)) say(name, "stopped %d", WSTOPSIG(st));
    else say(name, "other %#x", st);
}

// The child runs body and exits 0 if body returns. The parent waits for that child only, and
// returns -1 when waitpid does not report it.
static int run(void (*body)(void)) {
    pid_t c = fork();
    if (c == 0) {
        body();
        _exit(0);
    }
    int st = 0;
    if (waitpid(c, &st, 0) != c) return -1;
    return st;
}

// The pointer is volatile, so the compiler cannot fold the constant, and bad_store must really
// store to address 0x10 at run time.
static int* volatile bad_ptr = (int*)0x10;
static void bad_store(void) { *bad_ptr = 1; }
static void bad_insn(void) { __asm__ volatile("ud2"); }
// Because it is volatile, 100 / zero is computed at run time and raises the divide fault rather
// than being folded.
static volatile int zero;
static void bad_div(void) { zero = 100 / zero; }
// The pause loop keeps the child from reaching run's _exit(0) while the SIGKILL is still on its
// way.
static void killed(void) { kill(getpid(), SIGKILL); for (;;) pause(); }
static void exits(void) { _exit(3); }

static sigjmp_buf back;
static volatile int faults, last_signo, last_code;
static volatile uintptr_t last_addr;
static volatile int rip_in_text;

// Records the second fault's siginfo over the first, and checks whether the saved RIP lies in the
// range 0x40100000 to 0x40A00000. The siglongjmp leaves the faulting store rather than returning
// into it, which would fault forever.
static void on_fault(int sig, siginfo_t* si, void* ctx) {
    ucontext_t* uc = ctx;
    ++faults;
    last_signo = si->si_signo;
    last_code = si->si_code;
    last_addr = (uintptr_t)si->si_addr;
    uintptr_t rip = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
    rip_in_text = rip >= 0x40100000 && rip < 0x40A00000;
    (void)sig;
    siglongjmp(back, 1);
}

// Without SA_RESETHAND both faults reach on_fault and faults ends at 2. With it the second fault
// takes the default action, so that case runs in a child.
static void fault_twice(int flags, const char* tag) {
    struct sigaction sa = {0};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | flags;
    sigaction(SIGSEGV, &sa, NULL);
    faults = 0;
    for (int i = 0; i < 2; ++i)
        if (sigsetjmp(back, 1) == 0) bad_store();
    char name[64];
    snprintf(name, sizeof name, "%s faults", tag);
    say(name, "%d", faults);
}

static void reset_hand(void) { fault_twice(SA_RESETHAND, "resethand"); }

static volatile int usr_signo, usr_code, usr_pid_ok, usr_uid_ok;
// A kill() from this process gives a code for a user-sent signal, and a pid and uid equal to our
// own.
static void on_usr(int sig, siginfo_t* si, void* ctx) {
    (void)sig, (void)ctx;
    usr_signo = si->si_signo;
    usr_code = si->si_code;
    usr_pid_ok = si->si_pid == getpid();
    usr_uid_ok = si->si_uid == getuid();
}

// The read end is closed before pipe_write's fork, so the child's write has no reader and raises
// SIGPIPE with its default action.
static int reader_gone[2];
static void pipe_write(void) {
    char c = 'x';
    write(reader_gone[1], &c, 1);
    _exit(0);
}

// Computing, outside any call, with the stack pointer far below every
// page the stack has touched: the handler's frame must land on a page
// nobody touched yet. The alarm comes again until it finds the loop; it is
// the alarm call itself (musl's alarm() asks setitimer).
static volatile uintptr_t deep_limit;
static volatile int deep_caught;
// The signal is only counted when the interrupted RSP is at or below deep_limit, that is, inside
// the lowered loop. Otherwise the alarm is armed again for another second.
static void on_deep(int sig, siginfo_t* si, void* ctx) {
    (void)sig, (void)si;
    ucontext_t* uc = ctx;
    if ((uintptr_t)uc->uc_mcontext.gregs[REG_RSP] <= deep_limit) deep_caught = 1;
    else syscall(SYS_alarm, 1);
}

static void spin_deep(void) {
    struct sigaction sa = {0};
    sa.sa_sigaction = on_deep;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGALRM, &sa, NULL);
    char here;
    // The loop runs 0x40000 below here, under this 0x30000 limit; the alarm syscall and other code
    // run above it.
    deep_limit = (uintptr_t)&here - 0x30000;
    syscall(SYS_alarm, 1);
    // RBX keeps the old RSP. deep_caught is read from memory on each pass; once it is set, RSP is
    // restored and the child exits 5.
    __asm__ volatile(
        "mov %%rsp, %%rbx\n\t"
        "sub $0x40000, %%rsp\n\t"
        "1: cmpl $0, %0\n\t"
        "je 1b\n\t"
        "mov %%rbx, %%rsp\n\t"
        :
        : "m"(deep_caught)
        : "rbx", "memory", "cc");
    _exit(5);
}

// The child stops itself before _exit(7); the parent sees the stop, then continues it and sees
// exit 7.
static void stops(void) {
    kill(getpid(), SIGSTOP);
    _exit(7);
}

int main(int argc, char** argv) {
    into_workdir(argc, argv);
    say("start", "0");
    report("exit 3", run(exits));
    report("page fault", run(bad_store));
    report("invalid opcode", run(bad_insn));
    report("divide", run(bad_div));
    report("sigkill", run(killed));

    pid_t c = fork();
    if (c == 0) stops();
    int st = 0;
    say("wuntraced pid", "%d", waitpid(c, &st, WUNTRACED) == c);
    report("wuntraced", st);
    kill(c, SIGCONT);
    say("continued pid", "%d", waitpid(c, &st, 0) == c);
    report("continued", st);

    // This runs in this process with the handler kept; the last_* values come from the second
    // fault.
    fault_twice(0, "kept");
    say("segv signo", "%d", last_signo);
    say("segv code", "%d", last_code);
    say("segv addr", "%#lx", (unsigned long)last_addr);
    say("segv rip in text", "%d", rip_in_text);
    report("resethand", run(reset_hand));

    struct sigaction sa = {0};
    sa.sa_sigaction = on_usr;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR1, &sa, NULL);
    // The signal is unblocked and sent to this process, so the handler runs before kill returns
    // and the fields below are set.
    kill(getpid(), SIGUSR1);
    say("usr1 signo", "%d", usr_signo);
    say("usr1 code", "%d", usr_code);
    say("usr1 pid", "%d", usr_pid_ok);
    say("usr1 uid", "%d", usr_uid_ok);

    report("handler on untouched stack", run(spin_deep));

    pipe(reader_gone);
    close(reader_gone[0]);
    report("pipe no reader", run(pipe_write));
    close(reader_gone[1]);

    int p[2];
    pipe(p);
    close(p[0]);
    // While SIGPIPE is ignored, write fails with -EPIPE.
    signal(SIGPIPE, SIG_IGN);
    say("pipe ignored", "%ld", res(write(p[1], "x", 1)));
    signal(SIGPIPE, SIG_DFL);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // While SIGPIPE is blocked, write still returns -EPIPE and the signal stays pending.
    sigprocmask(SIG_BLOCK, &set, &old);
    say("pipe blocked", "%ld", res(write(p[1], "x", 1)));
    sigset_t pend;
    sigpending(&pend);
    say("pipe blocked pending", "%d", sigismember(&pend, SIGPIPE));
    // The handler is set to ignore before the unmask, so the pending SIGPIPE is dropped rather
    // than ending this process.
    signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_SETMASK, &old, NULL);
    close(p[1]);

    // A socket whose peer is gone: the client in a child, which reports
    // only after the parent accepted and closed its end.
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strcpy(a.sun_path, "lsig.sock");
    // A socket file left by an earlier run would make bind fail.
    unlink(a.sun_path);
    say("bind", "%ld", res(bind(l, (struct sockaddr*)&a, sizeof a)));
    say("listen", "%ld", res(listen(l, 4)));
    int go[2];
    pipe(go);
    c = fork();
    if (c == 0) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        long r = res(connect(s, (struct sockaddr*)&a, sizeof a));
        char x;
        // This waits until the parent has accepted and closed its end. The last write below, with
        // the default action, ends the child by SIGPIPE before _exit(0).
        read(go[0], &x, 1);
        say("connect", "%ld", r);
        signal(SIGPIPE, SIG_IGN);
        say("socket ignored", "%ld", res(write(s, "x", 1)));
        signal(SIGPIPE, SIG_DFL);
        say("socket nosignal", "%ld", res(send(s, "x", 1, MSG_NOSIGNAL)));
        write(s, "x", 1);
        _exit(0);
    }
    int acc = accept(l, NULL, NULL);
    say("accept", "%d", acc >= 0);
    close(acc);
    write(go[1], "g", 1);
    waitpid(c, &st, 0);
    report("socket no reader", st);
    close(go[0]);
    close(go[1]);
    close(l);
    unlink(a.sun_path);
    say("done", "0");
    return 0;
}
