// What the system does not have, as a compiled program meets it: each call
// below answers -ENOSYS on vesk, a process's threads run out with the task
// table, and the auxiliary vector has no AT_EXECFN and a zero AT_HWCAP.
// Every line is a documented difference (tests/boot/cases/linux.py), so a
// call built later, or one lost, shows here.
#include "lx.h"
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>

enum { THREADS = 40 };

// 0 for success, else -errno: the values themselves differ between hosts.
static long ok(long r) { return r < 0 ? -errno : 0; }

static int gate[2];
static void* parked(void* arg) {
    char c;
    (void)!read(gate[0], &c, 1);
    return arg;
}

static void threads(void) {
    pthread_t t[THREADS];
    int made = 0;
    if (pipe(gate) != 0) say("pipe", "%d", -errno);
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, 16384);
    while (made < THREADS && pthread_create(&t[made], &a, parked, NULL) == 0) ++made;
    say("threads at once", "%d", made == THREADS);
    char go[THREADS] = {0};
    (void)!write(gate[1], go, (size_t)made);
    for (int i = 0; i < made; ++i) pthread_join(t[i], NULL);
    say("threads joined", "%d", made > 0);
}

static void signals(void) {
    sigset_t usr;
    sigemptyset(&usr);
    sigaddset(&usr, SIGUSR1);
    sigaddset(&usr, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr, NULL);
    kill(getpid(), SIGUSR1);
    struct timespec none = {0, 0};
    siginfo_t si;
    long r = sigtimedwait(&usr, &si, &none);
    say("rt_sigtimedwait", "%ld", r < 0 ? -errno : r);
    union sigval v = {.sival_int = 7};
    say("rt_sigqueueinfo", "%ld", ok(sigqueue(getpid(), SIGUSR2, v)));
    // Whatever is still pending goes before the mask opens.
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    sigprocmask(SIG_UNBLOCK, &usr, NULL);
    static char alt[16384];
    stack_t ss = {.ss_sp = alt, .ss_size = sizeof alt, .ss_flags = 0};
    say("sigaltstack", "%ld", ok(sigaltstack(&ss, NULL)));
    timer_t tm;
    long tr = ok(timer_create(CLOCK_MONOTONIC, NULL, &tm));
    say("timer_create", "%ld", tr);
    if (tr == 0) timer_delete(tm);
}

static void files(void) {
    int fd = open("a.file", O_RDWR | O_CREAT | O_TRUNC, 0644);
    (void)!write(fd, "absent", 6);
    say("fdatasync", "%ld", ok(fdatasync(fd)));
    int out = open("b.file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    off_t from = 0;
    say("sendfile", "%ld", ok(syscall(SYS_sendfile, out, fd, &from, 6)));
    close(out);
    unlink("b.file");
    close(fd);
    say("truncate", "%ld", ok(truncate("a.file", 2)));
    struct statfs sf;
    say("statfs", "%ld", ok(statfs(".", &sf)));
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    say("fchdir", "%ld", ok(fchdir(dir)));
    close(dir);
    unlink("a.file");
}

static void process(void) {
    say("getsid", "%ld", ok(getsid(0)));
    // The raw call: the C library's wrapper turns the kernel's 20 - nice into nice.
    say("getpriority", "%ld", ok(syscall(SYS_getpriority, PRIO_PROCESS, 0)));
    unsigned long mask[16];
    say("sched_getaffinity", "%ld", ok(syscall(SYS_sched_getaffinity, 0, sizeof mask, mask)));
    say("membarrier", "%ld", ok(syscall(SYS_membarrier, 0, 0)));  // MEMBARRIER_CMD_QUERY
}

static void memory(void) {
    char* p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    p[0] = 'm';
    say("madvise", "%ld", ok(madvise(p, 4096, MADV_DONTNEED)));
    char* q = mremap(p, 8192, 16384, MREMAP_MAYMOVE);
    say("mremap", "%ld", q == MAP_FAILED ? (long)-errno : 0L);
    munmap(q == MAP_FAILED ? p : q, q == MAP_FAILED ? 8192 : 16384);
}

int main(int argc, char** argv) {
    say("start", "0");
    into_workdir(argc, argv);
    say("auxv execfn", "%d", getauxval(AT_EXECFN) != 0);
    say("auxv hwcap", "%d", getauxval(AT_HWCAP) != 0);
    files();
    process();
    signals();
    memory();
    threads();
    return 0;
}
