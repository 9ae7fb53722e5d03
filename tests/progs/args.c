// Prints its argument vector and environment from the argument page and
// exits with the argument count. With "pipe N" as its first arguments it
// then writes a line to descriptor N, which its caller opened before an
// execve (exit code 100 when that fails).
#include "rt.h"

PROGRAM_ENTRY

void start_c(const u64* page) {
    u64 argc = argc_of(page);
    line_t l;
    l.n = 0;
    lput(&l, "args: argc=");
    lput_dec(&l, (i64)argc);
    lput(&l, " page=");
    lput_hex(&l, (u64)page);
    lend(&l);
    for (u64 i = 0; i < argc; ++i) {
        lput(&l, "args: argv[");
        lput_dec(&l, (i64)i);
        lput(&l, "]=");
        lput(&l, argv_of(page, i));
        lend(&l);
    }
    u64 envc = envc_of(page);
    lput(&l, "args: envc=");
    lput_dec(&l, (i64)envc);
    lend(&l);
    for (u64 i = 0; i < envc; ++i) {
        lput(&l, "args: env[");
        lput_dec(&l, (i64)i);
        lput(&l, "]=");
        lput(&l, env_of(page, i));
        lend(&l);
    }
    if (argc >= 3 && seq(argv_of(page, 1), "pipe")) {
        // The caller reads the line and prints at once: nothing more is
        // printed here, and the exit code tells whether the write worked.
        u64 fd = (u64)(argv_of(page, 2)[0] - '0');
        const char* msg = "kept across execve\n";
        if (sys3(SYS_WRITE, fd, (u64)msg, slen(msg)) != (i64)slen(msg)) quit(100);
    }
    quit(argc);
}
