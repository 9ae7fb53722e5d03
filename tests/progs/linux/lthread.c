// Threads as a compiled program sees them: a thread that ends is nobody's
// child. It sends no SIGCHLD, wait4 never reports it (not even while the
// process waits for a real child), and it gives its task slot back, so a
// process makes threads one after another, or many at once ending in any
// order, far beyond the size of the task table, and still forks. A
// condition variable's broadcast wakes every thread that waits on it. A
// process ends as one: exit() or a fault in any thread, and a kill of the
// pid or of one thread, end all its threads, and its parent hears of it once;
// a kill of the pid after main's pthread_exit reaches the threads left.
// The threads of a process map, unmap and move the break in one address
// space: maps made in turn by threads that all existed before the first
// land on free addresses and keep their own bytes.
#include "lx.h"
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

enum { SEQUENTIAL = 100, AT_ONCE = 16, BATCHES = 4, AS_USER = 40, NOBODY = 65534 };

static volatile sig_atomic_t sigchld;
static void on_chld(int sig) {
    (void)sig;
    ++sigchld;
}

static void nap_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, NULL);
}

static pid_t my_pid, my_ppid;

// What a thread sees of itself: its process's pid and parent, an id of its own.
static void* plain(void* arg) {
    uintptr_t ok = getpid() == my_pid && getppid() == my_ppid && syscall(SYS_gettid) != my_pid;
    return (void*)((uintptr_t)arg * 2 + ok);
}

static pthread_attr_t small;

// Made and joined one after another; the number that ran and saw their process.
static int one_after_another(int n) {
    int good = 0;
    for (int i = 0; i < n; ++i) {
        pthread_t t;
        if (pthread_create(&t, &small, plain, (void*)(uintptr_t)i) != 0) break;
        void* r = NULL;
        pthread_join(t, &r);
        if ((uintptr_t)r == (uintptr_t)i * 2 + 1) ++good;
    }
    return good;
}

// Threads held until their turn comes; the turns follow no order of creation.
static volatile int turn = -1;

static void* held(void* arg) {
    int me = (int)(uintptr_t)arg;
    while (__atomic_load_n(&turn, __ATOMIC_ACQUIRE) != me) nap_ms(1);
    return (void*)(uintptr_t)(me + 1000);
}

static void give_turn(int i) { __atomic_store_n(&turn, i, __ATOMIC_RELEASE); }

static void at_once(void) {
    int made = 0, good = 0;
    for (int b = 0; b < BATCHES; ++b) {
        pthread_t t[AT_ONCE];
        int n = 0;
        while (n < AT_ONCE && pthread_create(&t[n], &small, held, (void*)(uintptr_t)n) == 0) ++n;
        made += n;
        // Every permutation step (7 and 16 are coprime) names each thread once.
        for (int k = 0; k < AT_ONCE; ++k) {
            int i = (k * 7 + b * 3) % AT_ONCE;
            if (i >= n) continue;
            give_turn(i);
            void* r = NULL;
            pthread_join(t[i], &r);
            if ((uintptr_t)r == (uintptr_t)(i + 1000)) ++good;
        }
        give_turn(-1);
    }
    say("threads at once made", "%d", made);
    say("threads at once ended in turn", "%d", good);
}

static void* short_lived(void* arg) {
    nap_ms(100);
    return arg;
}

// A thread ends while its process waits for a real child: the wait goes on
// and reports the child.
static void wait_beside_thread(void) {
    pid_t c = fork();
    if (c == 0) {
        nap_ms(600);
        _exit(7);
    }
    pthread_t t;
    int made = pthread_create(&t, &small, short_lived, NULL) == 0;
    int st = 0;
    pid_t r = waitpid(-1, &st, 0);
    say("wait4 beside an ending thread", "%d", made && r == c);
    say("wait4 beside an ending thread status", "%d", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    if (made) pthread_join(t, NULL);
}

// A living thread is no child either, named or not.
static volatile pid_t seen_tid;
static void* tid_then_held(void* arg) {
    seen_tid = (pid_t)syscall(SYS_gettid);
    return held(arg);
}

static void wait_for_thread(void) {
    pthread_t t;
    if (pthread_create(&t, &small, tid_then_held, (void*)(uintptr_t)5) != 0) return;
    for (int i = 0; i < 500 && seen_tid == 0; ++i) nap_ms(10);
    int st;
    say("wait4 for a living thread", "%ld", res(waitpid(seen_tid, &st, WNOHANG)));
    say("wait4 any with a living thread", "%ld", res(waitpid(-1, &st, WNOHANG)));
    give_turn(5);
    pthread_join(t, NULL);
}

// n threads wait on one condition variable through two broadcasts. A
// waiter that no broadcast reaches gives up at a deadline far beyond any
// wake, so the count of those woken is what tells.
enum { ROUNDS = 2, GIVE_UP_S = 20 };
static pthread_mutex_t cond_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER, all_in = PTHREAD_COND_INITIALIZER;
static int generation, in_wait, gave_up, woken[ROUNDS];

static struct timespec deadline(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += GIVE_UP_S;
    return t;
}

static void* cond_waiter(void* arg) {
    (void)arg;
    struct timespec until = deadline();
    pthread_mutex_lock(&cond_lock);
    for (int r = 0; r < ROUNDS; ++r) {
        int mine = generation, e = 0;
        ++in_wait;
        pthread_cond_signal(&all_in);
        while (generation == mine && e != ETIMEDOUT) e = pthread_cond_timedwait(&cond, &cond_lock, &until);
        if (generation == mine) {
            ++gave_up;
            pthread_cond_signal(&all_in);
            break;
        }
        ++woken[r];
    }
    pthread_mutex_unlock(&cond_lock);
    return NULL;
}

static void broadcasts(int n) {
    pthread_t t[8];
    generation = in_wait = gave_up = 0;
    for (int r = 0; r < ROUNDS; ++r) woken[r] = 0;
    int made = 0;
    while (made < n && pthread_create(&t[made], &small, cond_waiter, NULL) == 0) ++made;
    struct timespec until = deadline();
    for (int r = 0; r < ROUNDS; ++r) {
        pthread_mutex_lock(&cond_lock);
        while (in_wait + gave_up < made && pthread_cond_timedwait(&all_in, &cond_lock, &until) != ETIMEDOUT) {
        }
        in_wait = 0;
        ++generation;
        pthread_cond_broadcast(&cond);
        pthread_mutex_unlock(&cond_lock);
    }
    for (int i = 0; i < made; ++i) pthread_join(t[i], NULL);
    char name[64];
    for (int r = 0; r < ROUNDS; ++r) {
        snprintf(name, sizeof name, "cond broadcast %d of %d woken", r + 1, n);
        say(name, "%d", woken[r]);
    }
}

// ---- One address space ------------------------------------------------------

enum { MAPPERS = 4, MAP_ROUNDS = 3 };
static volatile int map_turn = -1;
struct map_seen {
    unsigned char* at;
    size_t len;
};
static struct map_seen map_seen[MAPPERS * MAP_ROUNDS];
static int maps_made, maps_kept;

static int filled_with(const unsigned char* p, size_t len, unsigned char b) {
    for (size_t i = 0; i < len; i += 512)
        if (p[i] != b) return 0;
    return p[len - 1] == b;
}

// At each of its turns a thread checks that its last map still holds its
// own bytes, gives it back, and maps anew (sizes 256 KiB to 1 MiB).
static void* mapper(void* arg) {
    int me = (int)(uintptr_t)arg;
    struct map_seen* last = NULL;
    for (int r = 0; r < MAP_ROUNDS; ++r) {
        int t = r * MAPPERS + me;
        while (__atomic_load_n(&map_turn, __ATOMIC_ACQUIRE) != t) nap_ms(1);
        if (last != NULL && last->at != NULL) {
            maps_kept += filled_with(last->at, last->len, (unsigned char)(t - MAPPERS + 1));
            munmap(last->at, last->len);
        }
        size_t len = (size_t)(me + 1) << 18;
        void* p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        last = &map_seen[t];
        if (p != MAP_FAILED) {
            memset(p, t + 1, len);
            last->at = p;
            last->len = len;
            ++maps_made;
        }
        __atomic_store_n(&map_turn, t + 1, __ATOMIC_RELEASE);
    }
    return NULL;
}

static void* brk_mover(void* arg) {
    char* now = (char*)syscall(SYS_brk, 0);
    char* want = now + 65536;
    *(char**)arg = (char*)syscall(SYS_brk, want) == want ? want : NULL;
    if (*(char**)arg != NULL) want[-1] = 42;
    return NULL;
}

static void one_space(void) {
    pthread_t t[MAPPERS];
    int made = 0;
    while (made < MAPPERS && pthread_create(&t[made], &small, mapper, (void*)(uintptr_t)made) == 0) ++made;
    // The main thread maps first, after every mapper exists.
    size_t mine_len = 1 << 20;
    unsigned char* mine = mmap(NULL, mine_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mine != MAP_FAILED) memset(mine, 0xEE, mine_len);
    __atomic_store_n(&map_turn, 0, __ATOMIC_RELEASE);
    for (int i = 0; i < made; ++i) pthread_join(t[i], NULL);
    int overlapping = 0, live = 0;
    for (int i = 0; i < MAPPERS * MAP_ROUNDS; ++i) {
        struct map_seen* a = &map_seen[i];
        if (a->at == NULL) continue;
        if (i >= (MAP_ROUNDS - 1) * MAPPERS) live += filled_with(a->at, a->len, (unsigned char)(i + 1));
        if (mine != MAP_FAILED && a->at < mine + mine_len && mine < a->at + a->len) ++overlapping;
        for (int j = i + 1; j < MAPPERS * MAP_ROUNDS; ++j) {
            struct map_seen* b = &map_seen[j];
            // Only maps alive at once may not share an address.
            if (b->at != NULL && j - i < MAPPERS && a->at < b->at + b->len && b->at < a->at + a->len) ++overlapping;
        }
    }
    say("maps by threads in turn", "%d", maps_made);
    say("maps by threads kept their bytes", "%d", maps_kept + live);
    say("maps by threads overlapping", "%d", overlapping);
    say("main thread's map kept its bytes", "%d", mine != MAP_FAILED && filled_with(mine, mine_len, 0xEE));
}

// Early, while the break still has room to grow (on vesk the small maps of
// the threads' stacks come down towards it and are not handed out again).
static void break_of_the_space(void) {
    char* moved = NULL;
    pthread_t b;
    if (pthread_create(&b, &small, brk_mover, &moved) == 0) pthread_join(b, NULL);
    char* seen = (char*)syscall(SYS_brk, 0);
    say("break a thread moved", "%d", moved != NULL && seen == moved && moved[-1] == 42);
}

// An ordinary user, whose share of the task table is small on vesk.
static void as_user(void) {
    pid_t c = fork();
    if (c == 0) {
        if (setuid(NOBODY) != 0) say("setuid", "%d", -errno);
        my_pid = getpid();
        my_ppid = getppid();
        say("threads one after another as a user", "%d", one_after_another(AS_USER));
        pid_t g = fork();
        if (g == 0) _exit(3);
        int st = 0;
        say("fork as a user after threads", "%d", g > 0 && waitpid(g, &st, 0) == g && WEXITSTATUS(st) == 3);
        _exit(0);
    }
    int st = 0;
    waitpid(c, &st, 0);
    say("user child", "%d", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
}

// ---- A process ends as one --------------------------------------------------

// Long enough that a process whose threads outlive its end is seen doing so,
// bounded so that such a process still goes away.
enum { LINGER_MS = 5000 };

static int to_parent = -1;
static int* volatile nowhere;

static void linger(void) {
    for (int i = 0; i < LINGER_MS / 10; ++i) nap_ms(10);
}

static void* calls_exit(void* arg) {
    (void)arg;
    nap_ms(20);
    exit(3);
}

static void* writes_null(void* arg) {
    (void)arg;
    nap_ms(20);
    *nowhere = 1;
    return NULL;
}

static void* writes_on(void* arg) {
    (void)arg;
    for (int i = 0; i < LINGER_MS; ++i) {
        if (write(to_parent, "w", 1) != 1) break;
        nap_ms(1);
    }
    return NULL;
}

static void* tells_tid(void* arg) {
    (void)arg;
    pid_t tid = (pid_t)syscall(SYS_gettid);
    (void)!write(to_parent, &tid, sizeof tid);
    linger();
    return NULL;
}

static long read_on(int fd, void* buf, size_t n) {
    long r;
    while ((r = read(fd, buf, n)) < 0 && errno == EINTR) {}
    return r;
}

static pid_t wait_on(pid_t c, int* st) {
    pid_t r;
    while ((r = waitpid(c, st, 0)) < 0 && errno == EINTR) {}
    return r;
}

// What is left in the pipe once its writers are said to be gone: the last
// read's result, 0 (the end of the pipe) when no thread writes any longer.
static long pipe_after(int fd) {
    char buf[256];
    fcntl(fd, F_SETFL, O_NONBLOCK);
    long r;
    while ((r = read_on(fd, buf, sizeof buf)) > 0) {}
    return r < 0 ? -errno : r;
}

// A child whose main thread starts `threads` of `body`, then calls exit
// (main_exit >= 0) or goes on; the parent may kill the child or the thread
// that told its id. How the child ended and how the parent heard of it.
struct ended {
    int how;  // the exit code, or 1000 + the signal that ended it
    long pipe_end;
    int sigchld;
};

static struct ended child_group(void* (*body)(void*), int threads, int main_exit, int kill_with, int tkill_with) {
    struct ended e = {-1, -2, -1};
    int p[2];
    if (pipe(p) != 0) return e;
    int before = sigchld;
    pid_t c = fork();
    if (c == 0) {
        close(p[0]);
        to_parent = p[1];
        for (int i = 0; i < threads; ++i) {
            pthread_t t;
            pthread_create(&t, &small, body, NULL);
        }
        if (main_exit >= 0) {
            nap_ms(50);
            exit(main_exit);
        }
        linger();
        _exit(0);
    }
    close(p[1]);
    if (kill_with != 0) {
        char b;
        read_on(p[0], &b, 1);  // the threads are running
        kill(c, kill_with);
    }
    if (tkill_with != 0) {
        pid_t tid = 0;
        if (read_on(p[0], &tid, sizeof tid) == sizeof tid) syscall(SYS_tgkill, c, tid, tkill_with);
    }
    int st = 0;
    if (wait_on(c, &st) == c) e.how = WIFSIGNALED(st) ? 1000 + WTERMSIG(st) : WEXITSTATUS(st);
    e.pipe_end = pipe_after(p[0]);
    close(p[0]);
    for (int i = 0; i < 100 && sigchld == before; ++i) nap_ms(10);
    nap_ms(50);
    e.sigchld = sigchld - before;
    return e;
}

static void say_ended(const char* what, struct ended e) {
    char name[128];
    snprintf(name, sizeof name, "%s status", what);
    say(name, "%d", e.how);
    snprintf(name, sizeof name, "%s pipe end", what);
    say(name, "%ld", e.pipe_end);
    snprintf(name, sizeof name, "%s sigchld", what);
    say(name, "%d", e.sigchld);
}

// Main's pthread_exit leaves the process to its other threads: a signal to
// the pid reaches them, and kill -9 ends the process as a whole.
static void* outlives_main(void* arg) {
    (void)arg;
    // Main cannot be joined; a kill that comes before its end is complete
    // is sent again below.
    nap_ms(50);
    (void)!write(to_parent, "m", 1);
    linger();
    return NULL;
}

static void main_leaves(void) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_t c = fork();
    if (c == 0) {
        close(p[0]);
        to_parent = p[1];
        pthread_t t;
        pthread_create(&t, &small, outlives_main, NULL);
        pthread_exit(NULL);
    }
    close(p[1]);
    char b;
    read_on(p[0], &b, 1);
    say("kill 0 after main's pthread_exit", "%ld", res(kill(c, 0)));
    say("kill -9 after main's pthread_exit", "%ld", res(kill(c, SIGKILL)));
    // Main's last steps in the kernel may still have been under way: a kill
    // that came too soon for them is sent again.
    int st = 0;
    pid_t r = 0;
    for (int i = 0; i < 200 && (r = waitpid(c, &st, WNOHANG)) == 0; ++i) {
        nap_ms(10);
        kill(c, SIGKILL);
    }
    if (r == 0) r = wait_on(c, &st);
    say("kill -9 after main's pthread_exit status", "%d",
        r != c ? -1 : WIFSIGNALED(st) ? 1000 + WTERMSIG(st) : WEXITSTATUS(st));
    close(p[0]);
}

static void process_ends_as_one(void) {
    say_ended("a thread calls exit", child_group(calls_exit, 1, -1, 0, 0));
    say_ended("a thread writes through null", child_group(writes_null, 1, -1, 0, 0));
    say_ended("main calls exit while threads write", child_group(writes_on, 2, 5, 0, 0));
    say_ended("kill -9 while threads write", child_group(writes_on, 2, -1, SIGKILL, 0));
    say_ended("SIGTERM to a thread", child_group(tells_tid, 2, -1, 0, SIGTERM));
    main_leaves();
}

int main(int argc, char** argv) {
    say("start", "0");
    into_workdir(argc, argv);
    struct sigaction sa = {0};
    sa.sa_handler = on_chld;
    sigaction(SIGCHLD, &sa, NULL);
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 16384);
    my_pid = getpid();
    my_ppid = getppid();

    break_of_the_space();
    say("threads one after another", "%d", one_after_another(SEQUENTIAL));
    say("sigchld after threads", "%d", sigchld);
    int st = 0;
    say("wait4 after threads", "%ld", res(waitpid(-1, &st, WNOHANG)));

    pid_t c = fork();
    if (c == 0) _exit(5);
    say("fork after threads", "%d", c > 0 && waitpid(c, &st, 0) == c);
    say("fork after threads status", "%d", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    for (int i = 0; i < 100 && sigchld < 1; ++i) nap_ms(10);
    say("sigchld after fork", "%d", sigchld);

    at_once();
    wait_for_thread();
    sigchld = 0;
    wait_beside_thread();
    for (int i = 0; i < 100 && sigchld < 1; ++i) nap_ms(10);
    say("sigchld beside an ending thread", "%d", sigchld);

    broadcasts(4);
    broadcasts(8);
    one_space();

    as_user();
    say("wait4 at the end", "%ld", res(waitpid(-1, &st, WNOHANG)));
    say("sigchld in all", "%d", sigchld);
    process_ends_as_one();
    return 0;
}
