// Prints its argument vector and environment from the argument page and
// exits with the argument count. With "pipe N" as its first arguments it
// then writes a line to descriptor N, which its caller opened before an
// execve (exit code 100 when that fails).
#include "rt.h"

PROGRAM_ENTRY

void start_c(const u64* page) {
    u64 argc = argc_of(page);
    out("args: argc=");
    out_dec((i64)argc);
    out(" page=");
    out_hex((u64)page);
    nl();
    for (u64 i = 0; i < argc; ++i) {
        out("args: argv[");
        out_dec((i64)i);
        out("]=");
        out(argv_of(page, i));
        nl();
    }
    u64 envc = envc_of(page);
    out("args: envc=");
    out_dec((i64)envc);
    nl();
    for (u64 i = 0; i < envc; ++i) {
        out("args: env[");
        out_dec((i64)i);
        out("]=");
        out(env_of(page, i));
        nl();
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
