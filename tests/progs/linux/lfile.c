// Files, pipes, sockets and sleep as a compiled program sees them:
// O_NONBLOCK through fcntl, rename onto an existing file, ftruncate,
// transfers of a megabyte in one call, futimens, hard links to symbolic
// links, nanosleep against CLOCK_MONOTONIC, AF_UNIX data after accept and
// accept on AF_UNIX and Internet sockets that will never have a connection,
// read and write on an AF_UNIX stream socket that never had a peer, the
// names AF_UNIX sockets show and the options they take.
#include "lx.h"
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>

// Creates or truncates name to text at 0644; the write's answer is not checked.
static void put_file(const char* name, const char* text) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!write(fd, text, strlen(text));
    close(fd);
}

// b is zeroed and one byte of it is kept back, so the text printed always ends with a 0; a failed
// open logs -errno.
static void show_file(const char* name, const char* path) {
    char b[64] = {0};
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        say(name, "%d", -errno);
        return;
    }
    long n = read(fd, b, sizeof b - 1);
    close(fd);
    say(name, "%ld %s", n, b);
}

static void nonblocking_pipe(void) {
    int p[2];
    pipe(p);
    // Flag words print in hex, so O_NONBLOCK shows as a bit before and after F_SETFL.
    say("pipe getfl", "%#x", fcntl(p[0], F_GETFL));
    say("pipe setfl", "%ld", res(fcntl(p[0], F_SETFL, O_NONBLOCK)));
    say("pipe getfl nonblock", "%#x", fcntl(p[0], F_GETFL));
    char b[512];
    say("pipe read empty", "%ld", res(read(p[0], b, sizeof b)));
    // The write end keeps its other flags: O_NONBLOCK is ORed into what F_GETFL gave.
    fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
    say("write end getfl", "%#x", fcntl(p[1], F_GETFL));
    memset(b, 'p', sizeof b);
    long total = 0, r = 0;
    // Up to 4096 writes of 512 bytes (2 MiB); the loop ends on the first answer that is not
    // positive, so r is 0 or negative and the log shows -errno or 0.
    for (int i = 0; i < 4096 && (r = write(p[1], b, sizeof b)) > 0; ++i) total += r;
    say("pipe fill ends", "%ld", r < 0 ? -errno : r);
    say("pipe filled", "%d", total > 0);
    say("pipe read full", "%ld", res(read(p[0], b, 10)));
    // F_SETFL with 0 clears O_NONBLOCK again on the read end.
    fcntl(p[0], F_SETFL, 0);
    say("pipe getfl cleared", "%#x", fcntl(p[0], F_GETFL));
    close(p[0]);
    close(p[1]);
}

static void renames(void) {
    put_file("r.old", "old text");
    put_file("r.new", "new text");
    // The target should now read "new text" and the source should fail to open, logged as -errno.
    say("rename onto file", "%ld", res(rename("r.new", "r.old")));
    show_file("rename target", "r.old");
    show_file("rename source", "r.new");
    mkdir("r.dir", 0755);
    say("rename file onto dir", "%ld", res(rename("r.old", "r.dir")));
    say("rename missing", "%ld", res(rename("r.none", "r.old")));
    unlink("r.old");
    rmdir("r.dir");
}

static void truncates(void) {
    int fd = open("t.file", O_RDWR | O_CREAT | O_TRUNC, 0644);
    char b[100];
    memset(b, 'x', sizeof b);
    (void)!write(fd, b, sizeof b);
    // 100 bytes of 'x', cut to 10; reading from 0 then gives the remaining count.
    say("ftruncate shrink", "%ld", res(ftruncate(fd, 10)));
    struct stat st;
    fstat(fd, &st);
    say("size after shrink", "%ld", (long)st.st_size);
    lseek(fd, 0, SEEK_SET);
    say("read after shrink", "%ld", res(read(fd, b, sizeof b)));
    say("ftruncate grow", "%ld", res(ftruncate(fd, 40)));
    fstat(fd, &st);
    say("size after grow", "%ld", (long)st.st_size);
    // b is set to 1 first, so only bytes the read really zeroed count; growing 10 to 40 with a
    // full zero fill gives n = 40 and 30 zeros.
    memset(b, 1, sizeof b);
    long n = pread(fd, b, sizeof b, 0);
    int zeros = 0;
    for (long i = 10; i < n; ++i) zeros += b[i] == 0;
    say("grown bytes zero", "%ld %d", n, zeros);
    say("ftruncate negative", "%ld", res(ftruncate(fd, -1)));
    close(fd);
    unlink("t.file");
}

static long count_of(const char* b, long n, char c) {
    long k = 0;
    for (long i = 0; i < n; ++i) k += b[i] == c;
    return k;
}

// Regular files and /dev/zero and /dev/null move the whole request; only
// the end of the file makes a count short.
static void whole_transfers(void) {
    // Two MiB of buffer, so a 2 MiB request against a 1 MiB file has room; the 'w' count over the
    // whole buffer equals the bytes read.
    const long mb = 1 << 20;
    char* b = malloc(2 * mb);
    memset(b, 'w', mb);
    int fd = open("big.file", O_RDWR | O_CREAT | O_TRUNC, 0644);
    say("write 1 MiB", "%ld", res(write(fd, b, mb)));
    lseek(fd, 0, SEEK_SET);
    memset(b, 0, 2 * mb);
    long n = res(read(fd, b, 2 * mb));
    say("read 2 MiB of 1 MiB file", "%ld %ld", n, count_of(b, 2 * mb, 'w'));
    say("read at end", "%ld", res(read(fd, b, mb)));
    // Only 256 KiB lie past 768 KiB, so this read is short: 262144.
    say("pread 1 MiB from 768 KiB", "%ld", res(pread(fd, b, mb, 768 * 1024)));
    memset(b, 'p', mb);
    // After this, bytes 0 to 256 KiB and 768 KiB to 1 MiB are 'w' and the middle 512 KiB 'p', so
    // the whole read counts 524288 of each.
    say("pwrite 512 KiB at 256 KiB", "%ld", res(pwrite(fd, b, mb / 2, 256 * 1024)));
    memset(b, 0, mb);
    n = res(pread(fd, b, mb, 0));
    say("pread whole", "%ld %ld %ld", n, count_of(b, mb, 'w'), count_of(b, mb, 'p'));
    close(fd);
    unlink("big.file");
    fd = open("/dev/zero", O_RDONLY);
    // b is set to 1 first, so the count of zeros shows how much /dev/zero really wrote.
    memset(b, 1, mb);
    n = res(read(fd, b, mb));
    say("read /dev/zero 1 MiB", "%ld %ld", n, count_of(b, mb, 0));
    close(fd);
    fd = open("/dev/null", O_WRONLY);
    say("write /dev/null 1 MiB", "%ld", res(write(fd, b, mb)));
    close(fd);
    free(b);
}

// futimens sets the open file's own times, under the rule of the path form.
static void fd_times(void) {
    int fd = open("times.file", O_RDWR | O_CREAT | O_TRUNC, 0644);
    // atime 1000000000 and mtime 1200000000 seconds; UTIME_OMIT then keeps atime while mtime moves
    // to 1300000000.
    struct timespec ts[2] = {{1000000000, 0}, {1200000000, 0}};
    say("futimens", "%ld", res(futimens(fd, ts)));
    struct stat st;
    fstat(fd, &st);
    say("futimens times", "%ld %ld", (long)st.st_atime, (long)st.st_mtime);
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1] = (struct timespec){1300000000, 0};
    say("futimens omit atime", "%ld", res(futimens(fd, ts)));
    fstat(fd, &st);
    say("futimens omit times", "%ld %ld", (long)st.st_atime, (long)st.st_mtime);
    // NULL sets both times to now, checked by mtime passing the last value set.
    say("futimens now", "%ld", res(futimens(fd, NULL)));
    fstat(fd, &st);
    say("futimens now moved", "%d", st.st_mtime > 1300000000);
    // tv_nsec must be below 1000000000, so this pair is out of range; the closed descriptor and
    // the raw call the label names, with a null path, are then tried too.
    ts[1].tv_nsec = 1000000000;
    say("futimens bad nsec", "%ld", res(futimens(fd, ts)));
    close(fd);
    say("futimens closed", "%ld", res(futimens(fd, NULL)));
    say("utimensat cwd no path", "%ld", res(syscall(280, AT_FDCWD, 0, 0, 0)));
    unlink("times.file");
}

// link() gives the new name to a symbolic link itself, never its target.
static void link_symlinks(void) {
    put_file("ls.target", "target");
    symlink("ls.target", "ls.sym");
    // If link names the symbolic link itself, lstat of ls.hard shows a link with count 2 and the
    // target keeps count 1.
    say("link symlink", "%ld", res(link("ls.sym", "ls.hard")));
    struct stat st;
    lstat("ls.hard", &st);
    say("hard link is a link", "%d %ld", S_ISLNK(st.st_mode), (long)st.st_nlink);
    stat("ls.target", &st);
    say("target links", "%ld", (long)st.st_nlink);
    char t[64] = {0};
    say("readlink hard link", "%ld %s", res(readlink("ls.hard", t, sizeof t - 1)), t);
    show_file("read through hard link", "ls.hard");
    symlink("ls.none", "ls.dangling");
    say("link dangling symlink", "%ld", res(link("ls.dangling", "ls.hard2")));
    say("unlink dangling hard link", "%ld", res(unlink("ls.hard2")));
    unlink("ls.dangling");
    unlink("ls.hard");
    lstat("ls.sym", &st);
    say("symlink links after unlink", "%ld", (long)st.st_nlink);
    unlink("ls.sym");
    unlink("ls.target");
}

// Whole milliseconds; the nanosecond part may be negative: 1.9 s to 2.1 s gives 1000 - 800 = 200.
static long ms_since(const struct timespec* a) {
    struct timespec b;
    clock_gettime(CLOCK_MONOTONIC, &b);
    return (b.tv_sec - a->tv_sec) * 1000 + (b.tv_nsec - a->tv_nsec) / 1000000;
}

static void sleeps(void) {
    struct timespec t0, req = {0, 250 * 1000 * 1000};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    say("nanosleep", "%ld", res(nanosleep(&req, NULL)));
    long ms = ms_since(&t0);
    say("nanosleep at least 250 ms", "%d", ms >= 250);
    // A loaded host may stall the machine for a while; the bound only
    // catches a sleep that went on far too long.
    say("nanosleep below 5 s", "%d", ms < 5000);
    req.tv_sec = 1;
    req.tv_nsec = 0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    nanosleep(&req, NULL);
    ms = ms_since(&t0);
    say("nanosleep 1 s at least", "%d", ms >= 1000);
    req.tv_nsec = 1000000000;
    say("nanosleep bad nsec", "%ld", res(nanosleep(&req, NULL)));
}

static void unix_socket(void) {
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strcpy(a.sun_path, "lfile.sock");
    // A name left by an earlier run would make bind fail.
    unlink(a.sun_path);
    say("bind", "%ld", res(bind(l, (struct sockaddr*)&a, sizeof a)));
    say("listen", "%ld", res(listen(l, 4)));
    // Non-blocking only for the accept with no client yet, then back to waiting.
    fcntl(l, F_SETFL, O_NONBLOCK);
    say("accept none", "%ld", res(accept(l, NULL, NULL)));
    fcntl(l, F_SETFL, 0);
    int go[2];
    pipe(go);
    // The child connects at once but writes only after the 'g' on the pipe; its exit code says
    // what went wrong: 1 connect, 3 no go, 2 wrong reply.
    pid_t c = fork();
    if (c == 0) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) _exit(1);
        char x;
        if (read(go[0], &x, 1) != 1) _exit(3);
        (void)!write(s, "ping from client", 16);
        char b[16] = {0};
        long n = read(s, b, sizeof b - 1);
        _exit(n == 4 && memcmp(b, "pong", 4) == 0 ? 0 : 2);
    }
    int s = accept(l, NULL, NULL);
    say("accepted", "%d", s >= 0);
    char b[64] = {0};
    // The client waits for the go: nothing to read yet.
    fcntl(s, F_SETFL, O_NONBLOCK);
    // Only the O_NONBLOCK bit is printed.
    say("socket getfl", "%#x", fcntl(s, F_GETFL) & O_NONBLOCK);
    say("socket read empty", "%ld", res(read(s, b, sizeof b)));
    fcntl(s, F_SETFL, 0);
    (void)!write(go[1], "g", 1);
    long got = 0;
    // A stream may deliver the 16 bytes in pieces, so reads go on until all came or one ends; one
    // byte of b stays 0 for printing.
    while (got < 16) {
        long n = read(s, b + got, sizeof b - 1 - (size_t)got);
        if (n <= 0) break;
        got += n;
    }
    say("read after accept", "%ld %s", got, b);
    (void)!write(s, "pong", 4);
    int st = 0;
    waitpid(c, &st, 0);
    say("client exit", "%d", WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st));
    say("read closed peer", "%ld", res(read(s, b, sizeof b)));
    close(s);
    close(go[0]);
    close(go[1]);
    close(l);
    unlink(a.sun_path);
}

// accept answers at once on a stream socket that is not listening and on
// a datagram socket, waiting or not, and on a non-blocking listener.
static void accept_refused_on(const char* name, int s) {
    // The accept runs in a child, so one that waits forever cannot stop the test: after 10 s
    // SIGALRM kills it. The parent logs minus the exit code (the errno) or 100 plus the signal
    // number.
    pid_t c = fork();
    if (c == 0) {
        syscall(SYS_alarm, 10);  // a wait that never ends dies of SIGALRM
        long r = res(accept(s, NULL, NULL));
        _exit(r < 0 ? (int)-r : 0);
    }
    int st = 0;
    waitpid(c, &st, 0);
    say(name, "%d", WIFEXITED(st) ? -WEXITSTATUS(st) : 100 + WTERMSIG(st));
    // Only the parent's copy needs closing; the child's ended with it.
    close(s);
}

static void accept_refused(const char* name, int type, int nonblock) {
    // A fresh AF_INET socket, never bound or listening.
    accept_refused_on(name, socket(AF_INET, type | (nonblock ? SOCK_NONBLOCK : 0), 0));
}

// An AF_UNIX stream socket bound to path (its bind's answer said as name).
static int unix_bound(const char* name, const char* path, int nonblock) {
    // The socket is returned even when bind fails, so a later test can use one whose bind was
    // refused.
    int s = socket(AF_UNIX, SOCK_STREAM | (nonblock ? SOCK_NONBLOCK : 0), 0);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strcpy(a.sun_path, path);
    say(name, "%ld", res(bind(s, (struct sockaddr*)&a, sizeof a)));
    return s;
}

// A stream socket that never had a peer has no stream: reads say EINVAL,
// writes and sendmsg ENOTCONN (without SIGPIPE), unlike one whose peer left.
static void unix_unconnected(void) {
    char b = 0;
    int fresh = socket(AF_UNIX, SOCK_STREAM, 0);
    // MSG_DONTWAIT keeps the recv from waiting, whatever the socket would do.
    say("read unix fresh", "%ld", res(read(fresh, &b, 1)));
    say("recv unix fresh", "%ld", res(recv(fresh, &b, 1, MSG_DONTWAIT)));
    say("write unix fresh", "%ld", res(write(fresh, "x", 1)));
    struct iovec v = {.iov_base = &b, .iov_len = 1};
    struct msghdr m = {.msg_iov = &v, .msg_iovlen = 1};
    say("sendmsg unix fresh", "%ld", res(sendmsg(fresh, &m, 0)));
    close(fresh);
    unlink("lfile.lonely");
    int l = unix_bound("bind lonely listener", "lfile.lonely", 0);
    say("listen lonely listener", "%ld", res(listen(l, 1)));
    say("read unix listening", "%ld", res(read(l, &b, 1)));
    close(l);
    unlink("lfile.lonely");
}

static void unix_accepts(void) {
    // The second bind to lfile.quiet meets a name already taken, and that socket is then used for
    // accept.
    accept_refused_on("accept unix fresh", socket(AF_UNIX, SOCK_STREAM, 0));
    accept_refused_on("accept unix fresh nonblocking", socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    unlink("lfile.quiet");
    unlink("lfile.quiet2");
    int bound = unix_bound("bind quiet", "lfile.quiet", 0);
    accept_refused_on("accept unix after a failed bind", unix_bound("bind quiet again", "lfile.quiet", 0));
    accept_refused_on("accept unix bound not listening", bound);
    accept_refused_on("accept unix bound not listening nonblocking", unix_bound("bind quiet2", "lfile.quiet2", 1));
    // Its socket was closed inside accept_refused_on, so the name can be bound again by a
    // listener.
    unlink("lfile.quiet2");
    // A listener made with SOCK_NONBLOCK does not wait.
    int nb = unix_bound("bind nonblocking listener", "lfile.quiet2", 1);
    say("listen nonblocking listener", "%ld", res(listen(nb, 1)));
    accept_refused_on("accept unix SOCK_NONBLOCK listener", nb);
    unlink("lfile.quiet");
    unlink("lfile.quiet2");
}

// A socket's own address or its peer's from a buffer of room bytes: the
// answer, the length, the bytes written (the family, the path) and the
// byte behind them, which must stay as it was.
static void show_name(const char* name, int s, int peer, socklen_t room) {
    // One byte more than the largest address, filled with 0x55, so b[n] shows whether the call
    // wrote past room.
    unsigned char b[sizeof(struct sockaddr_un) + 1];
    memset(b, 0x55, sizeof b);
    socklen_t len = room;
    long r = res(peer ? getpeername(s, (struct sockaddr*)b, &len) : getsockname(s, (struct sockaddr*)b, &len));
    if (r < 0) {
        say(name, "%ld", r);
        return;
    }
    // len may report the full address when room was smaller, so only min(len, room) bytes are
    // read: bound to "lfile.names" with room 5, the family and "lfi" are shown and b[5] should
    // still be 85.
    unsigned n = len < room ? len : room;
    say(name, "%ld len %u family %d path [%.*s] after %d", r, len, n >= 2 ? b[0] | b[1] << 8 : -1,
        n > 2 ? (int)n - 2 : 0, (const char*)b + 2, b[n]);
}

// The connected socket, or -errno when connect fails.
static int unix_to(const char* path) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strcpy(a.sun_path, path);
    return connect(s, (struct sockaddr*)&a, sizeof a) == 0 ? s : -errno;
}

static void option(const char* name, int s, int level, int opt, const void* val, socklen_t len) {
    say(name, "%ld", res(setsockopt(s, level, opt, val, len)));
}

// An int option as getsockopt answers it from a room of `room` bytes.
static void asked(const char* name, int s, int level, int opt, socklen_t room) {
    // Always four bytes print as a little-endian word, so bytes not written show as 55; the byte
    // at len, or b[7] for len of 8 or more, shows an overrun.
    unsigned char b[8];
    memset(b, 0x55, sizeof b);
    socklen_t len = room;
    long r = res(getsockopt(s, level, opt, b, &len));
    if (r < 0) {
        say(name, "%ld", r);
        return;
    }
    say(name, "%ld len %u value %02x%02x%02x%02x after %d", r, len, b[3], b[2], b[1], b[0], b[len < 8 ? len : 7]);
}

static void unix_asked(void) {
    // s stays unbound and unconnected; only l listens, for SO_ACCEPTCONN.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    unlink("lfile.asked");
    int l = unix_bound("bind asked", "lfile.asked", 0);
    listen(l, 1);
    asked("getsockopt SO_TYPE", s, SOL_SOCKET, SO_TYPE, 4);
    asked("getsockopt SO_TYPE room 8", s, SOL_SOCKET, SO_TYPE, 8);
    asked("getsockopt SO_TYPE room 2", s, SOL_SOCKET, SO_TYPE, 2);
    asked("getsockopt SO_TYPE room 0", s, SOL_SOCKET, SO_TYPE, 0);
    asked("getsockopt SO_DOMAIN", s, SOL_SOCKET, SO_DOMAIN, 4);
    asked("getsockopt SO_PROTOCOL", s, SOL_SOCKET, SO_PROTOCOL, 4);
    asked("getsockopt SO_ERROR", s, SOL_SOCKET, SO_ERROR, 4);
    asked("getsockopt SO_ACCEPTCONN", s, SOL_SOCKET, SO_ACCEPTCONN, 4);
    asked("getsockopt SO_ACCEPTCONN listening", l, SOL_SOCKET, SO_ACCEPTCONN, 4);
    asked("getsockopt option 9999", s, SOL_SOCKET, 9999, 4);
    asked("getsockopt TCP_NODELAY", s, IPPROTO_TCP, TCP_NODELAY, 4);
    int v = 0;
    say("getsockopt no length", "%ld", res(getsockopt(s, SOL_SOCKET, SO_TYPE, &v, NULL)));
    close(s);
    close(l);
    unlink("lfile.asked");
}

static void unix_options(void) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0), one = 1, size = 65536;
    // sizeof one is shorter than struct linger, and 2 is shorter than an int, so these calls give
    // too little value.
    struct linger lg = {1, 5};
    option("setsockopt SO_REUSEADDR", s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    option("setsockopt SO_RCVBUF", s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    option("setsockopt SO_SNDBUF", s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    option("setsockopt SO_PASSCRED", s, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    option("setsockopt SO_KEEPALIVE", s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    option("setsockopt SO_LINGER", s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    option("setsockopt SO_LINGER short", s, SOL_SOCKET, SO_LINGER, &lg, sizeof one);
    option("setsockopt SO_RCVBUF short", s, SOL_SOCKET, SO_RCVBUF, &size, 2);
    option("setsockopt SO_RCVBUF no value", s, SOL_SOCKET, SO_RCVBUF, NULL, sizeof size);
    option("setsockopt SO_SNDLOWAT", s, SOL_SOCKET, SO_SNDLOWAT, &one, sizeof one);
    option("setsockopt SO_PEERCRED", s, SOL_SOCKET, SO_PEERCRED, &one, sizeof one);
    option("setsockopt SO_TYPE", s, SOL_SOCKET, SO_TYPE, &one, sizeof one);
    option("setsockopt option 9999", s, SOL_SOCKET, 9999, &one, sizeof one);
    option("setsockopt TCP_NODELAY", s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    close(s);
}

// Names as getsockname and getpeername show them before, during and after
// a connection, and connect to names nobody or no listener holds.
static void unix_names(void) {
    // Names left by an earlier run would make these binds fail.
    unlink("lfile.names");
    unlink("lfile.client");
    unlink("lfile.idle");
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    show_name("getsockname unbound", l, 0, sizeof(struct sockaddr_un));
    show_name("getpeername unbound", l, 1, sizeof(struct sockaddr_un));
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strcpy(a.sun_path, "lfile.names");
    say("bind names", "%ld", res(bind(l, (struct sockaddr*)&a, sizeof a)));
    show_name("getsockname bound", l, 0, sizeof(struct sockaddr_un));
    show_name("getsockname bound room 5", l, 0, 5);
    show_name("getsockname bound room 0", l, 0, 0);
    say("getsockname no length", "%ld", res(getsockname(l, (struct sockaddr*)&a, NULL)));
    say("listen names", "%ld", res(listen(l, 4)));
    show_name("getpeername listener", l, 1, sizeof(struct sockaddr_un));
    // One name nobody bound, one bound by a socket that does not listen; unix_to gives -errno for
    // each.
    say("connect nobody", "%d", unix_to("lfile.nobody"));
    int idle = unix_bound("bind idle", "lfile.idle", 0);
    say("connect bound not listening", "%d", unix_to("lfile.idle"));
    close(idle);
    unlink("lfile.idle");
    // The child connects s1 unnamed before s2 bound to lfile.client, then waits on s2 for the end
    // of the stream that closing a2 gives.
    pid_t c = fork();
    if (c == 0) {
        int s1 = unix_to("lfile.names");
        show_name("client unnamed getsockname", s1, 0, sizeof(struct sockaddr_un));
        show_name("client unnamed getpeername", s1, 1, sizeof(struct sockaddr_un));
        int s2 = unix_bound("bind client", "lfile.client", 0);
        struct sockaddr_un to = {.sun_family = AF_UNIX};
        strcpy(to.sun_path, "lfile.names");
        if (connect(s2, (struct sockaddr*)&to, sizeof to) != 0) _exit(1);
        show_name("client named getsockname", s2, 0, sizeof(struct sockaddr_un));
        show_name("client named getpeername", s2, 1, sizeof(struct sockaddr_un));
        (void)!write(s2, "n", 1);
        char b;
        if (read(s2, &b, 1) != 0) _exit(2);
        show_name("client getpeername after the server closed", s2, 1, sizeof(struct sockaddr_un));
        _exit(0);
    }
    // Connections are accepted in the order the child made them, so a1 is taken as the unnamed
    // client and a2 as the named one that wrote "n".
    int a1 = accept(l, NULL, NULL), a2 = accept(l, NULL, NULL);
    char b = 0;
    say("read from named client", "%ld", res(read(a2, &b, 1)));
    show_name("server getsockname", a1, 0, sizeof(struct sockaddr_un));
    show_name("server getpeername unnamed", a1, 1, sizeof(struct sockaddr_un));
    show_name("server getpeername named", a2, 1, sizeof(struct sockaddr_un));
    // The listener closes and its name goes before a2 is asked its own name.
    close(l);
    unlink("lfile.names");
    show_name("server getsockname after the listener closed", a2, 0, sizeof(struct sockaddr_un));
    // Closing a2 gives the child its end of stream, so it can exit.
    close(a2);
    int st = 0;
    waitpid(c, &st, 0);
    say("names client exit", "%d", WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st));
    show_name("server getpeername after the client left", a1, 1, sizeof(struct sockaddr_un));
    close(a1);
    say("connect after the listener closed", "%d", unix_to("lfile.names"));
    unlink("lfile.client");
    unix_options();
    unix_asked();
}

static void inet_accepts(void) {
    accept_refused("accept tcp not listening", SOCK_STREAM, 0);
    accept_refused("accept tcp not listening nonblocking", SOCK_STREAM, 1);
    accept_refused("accept udp", SOCK_DGRAM, 0);
    accept_refused("accept udp nonblocking", SOCK_DGRAM, 1);
}

int main(int argc, char** argv) {
    // Every file and socket name below is relative, so each lands in the directory into_workdir
    // leaves as the working one.
    into_workdir(argc, argv);
    say("start", "0");
    nonblocking_pipe();
    renames();
    truncates();
    whole_transfers();
    fd_times();
    link_symlinks();
    sleeps();
    unix_socket();
    unix_accepts();
    unix_unconnected();
    unix_names();
    inet_accepts();
    say("done", "0");
    return 0;
}
