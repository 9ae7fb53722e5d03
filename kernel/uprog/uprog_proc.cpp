// Process and memory tests of the ring-3 program.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

volatile u64* data_word() { return reinterpret_cast<volatile u64*>(DATA_PAGE); }

u64 peek(u64 addr) { return *reinterpret_cast<volatile u64*>(addr); }

}  // namespace

void u_hello(u64 p) {
    u_say_line("user: hello #", static_cast<i64>(p));
    i64 pid = u_sys(39, 0, 0, 0);
    u_say_line("user: pid=", pid);
    u_exit(pid);
}

void u_memory(u64 p) {
    *data_word() = p;
    u_say_line("user: wrote here ", static_cast<i64>(p));
    u_sleep(0, 40);
    u64 v = *data_word();
    u_say_line("user: read here ", static_cast<i64>(v));
    u_exit(v == p ? 1 : 0);
}

void u_fault(u64) {
    u_say("user: touching kernel memory\n");
    // With RFLAGS.AC set: the fault's handler must still run with the
    // user-access window closed.
    asm volatile("pushfq; orl $0x40000, (%%rsp); popfq" ::: "memory", "cc");
    u64 v = peek(0x100000);
    u_say("user: READ THE KERNEL, bad\n");
    u_exit(static_cast<i64>(v));
}

// A child forks a grandchild and ends; once the grandchild has ended too,
// a new child (in the dead child's slot) looks for children to reap. It
// must find none of its own: 0 when wait4 says so.
i64 u_orphan() {
    i64 c = u_sys(57, 0, 0, 0);
    if (c == 0) {
        if (u_sys(57, 0, 0, 0) == 0) u_exit(9);
        u_exit(8);
    }
    u_wait(c);
    u_sleep(0, 50);
    i64 d = u_sys(57, 0, 0, 0);
    if (d == 0) {
        u64 status = 0;
        u_exit(u_sys(61, ~0ull, reinterpret_cast<u64>(&status), 0) == -10 ? 0 : 1);
    }
    return u_wait(d);
}

void u_badptr(u64) {
    u_say_line("user: write(kernel)=", u_sys(1, 1, 0x100000, 8));
    u_say_line("user: write(nil)=", u_sys(1, 1, 0, 8));
    u_say_line("user: read(badfd)=", u_sys(0, 77, DATA_PAGE, 8));
    u_say_line("user: nosys=", u_sys(999, 0, 0, 0));
    u_say_line("user: sleep(1000s)=", u_sleep(1000, 0));
    // Pid 1 is the boot task: tgkill reaches no kernel task.
    u_say_line("user: tgkill(kernel)=", u_sys(234, 1, 1, 19));
    u_say_line("user: stranger's child=", u_orphan());
    u_exit(7);
}

void u_child(u64 p) {
    u_say_line("user: child arg=", static_cast<i64>(p));
    u_sleep(0, 20);
    u_exit(static_cast<i64>(40 + p));
}

void u_parent(u64) {
    i64 a = u_sys(1000, 5, 1, 0);
    i64 b = u_sys(1000, 5, 2, 0);
    u_say_line("user: spawned pid", a);
    u_say_line("user: spawned pid", b);
    u_say_line("user: child exit=", u_wait(a));
    u_say_line("user: child exit=", u_wait(b));
    u_say_line("user: wait(bad)=", u_wait(999));
    u_exit(3);
}

void u_steal(u64) {
    u_say("user: touching 0x40010000\n");
    u_exit(static_cast<i64>(peek(0x40010000)));
}

void u_fork(u64) {
    *data_word() = 12345;
    u_say_line("user: parent wrote ", 12345);
    i64 k = u_sys(1000, 11, 0, 0);
    u_say_line("user: fork child exit=", u_wait(k));
    u64 v = *data_word();
    u_say_line("user: parent still has ", static_cast<i64>(v));
    u_exit(static_cast<i64>(v));
}

void u_forkchild(u64) {
    u64 v = *data_word();
    u_say_line("user: child inherited ", static_cast<i64>(v));
    *data_word() = 999;
    u_exit(v == 12345 ? 5 : 6);
}

}  // namespace uprog
