// Entry, selector dispatch, system-call stubs and output of the ring-3
// program. Everything here runs in ring 3 from the program's own pages.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

i64 u_sys(u64 nr, u64 a, u64 b, u64 c) {
    i64 r;
    asm volatile("syscall" : "=a"(r) : "a"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return r;
}

i64 u_sys6(u64 nr, u64 a, u64 b, u64 c, u64 d, u64 e, u64 f) {
    i64 r;
    register u64 r10 asm("r10") = d;
    register u64 r8 asm("r8") = e;
    register u64 r9 asm("r9") = f;
    asm volatile("syscall"
                 : "=a"(r)
                 : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return r;
}

u64 u_length(const char* s) {
    u64 n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// The kernel takes data only from the user window, never from the program's
// own pages, so the text goes out through a buffer in this frame.
i64 u_say(const char* s) {
    char buf[64];
    i64 total = 0;
    u64 i = 0;
    for (;;) {
        u64 n = 0;
        while (n < sizeof buf && s[i] != 0) buf[n++] = s[i++];
        if (n == 0) return total;
        i64 r = u_sys(1, 1, reinterpret_cast<u64>(buf), n);
        if (r < 0) return r;
        total += r;
    }
}

u64 u_format_num(i64 v, char* out) {
    char digits[24];
    u64 n = 0, k = 0;
    u64 mag = static_cast<u64>(v);
    if (v < 0) {
        out[n++] = '-';
        mag = ~mag + 1;  // magnitude of the most negative value fits in u64
    }
    if (mag == 0) digits[k++] = '0';
    while (mag != 0) {
        digits[k++] = static_cast<char>('0' + mag % 10);
        mag /= 10;
    }
    while (k > 0) out[n++] = digits[--k];
    return n;
}

i64 u_say_num(i64 v) {
    char out[24];
    u64 n = u_format_num(v, out);
    return u_sys(1, 1, reinterpret_cast<u64>(out), n);
}

// One write for the whole line where it fits, so that no other writer's
// text lands between the words and the number.
void u_say_line(const char* s, i64 v) {
    char buf[96];
    u64 n = u_length(s);
    if (n + 25 > sizeof buf) {
        u_say(s);
        u_say_num(v);
        u_say("\n");
        return;
    }
    for (u64 i = 0; i < n; ++i) buf[i] = s[i];
    n += u_format_num(v, buf + n);
    buf[n++] = '\n';
    u_sys(1, 1, reinterpret_cast<u64>(buf), n);
}

i64 u_sleep(u64 seconds, u64 millis) {
    u64 ts[2] = {seconds, millis * 1000000};
    return u_sys(35, reinterpret_cast<u64>(ts), 0, 0);
}

i64 u_wait(i64 pid) {
    u64 status = 0;
    i64 r = u_sys(61, static_cast<u64>(pid), reinterpret_cast<u64>(&status), 0);
    if (r < 0) return r;
    // Ended by a signal: 128 + its number, as a shell shows it.
    if ((status & 0x7F) != 0) return 128 + static_cast<i64>(status & 0x7F);
    return static_cast<i64>((status >> 8) & 0xFF);
}

void u_exit(i64 code) {
    u_sys(60, static_cast<u64>(code), 0, 0);
    for (;;) {
    }
}

u64 h_claim(const char* name, i64 got, i64 want) {
    if (got == want) {
        u_say("  [ ok ] ");
        u_say(name);
        u_say("\n");
        return 1;
    }
    u_say("  [FAIL] ");
    u_say(name);
    u_say("   got=");
    u_say_num(got);
    u_say(" want=");
    u_say_num(want);
    u_say("\n");
    return 0;
}

u64 h_hat(u64 have, u64 want) { return (have & want) == want ? 1 : 0; }
u64 h_eq(u64 a, u64 b) { return a == b ? 1 : 0; }

u64 u_tsc() {
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<u64>(hi) << 32) | lo;
}

void u_hb_sort(u64* a, u64 n) {
    for (u64 i = 1; i < n; ++i) {
        u64 v = a[i], j = i;
        while (j > 0 && a[j - 1] > v) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = v;
    }
}

}  // namespace uprog

// Where every test process starts: the selector in the upper half of the
// argument, the test's parameter in the lower half.
extern "C" [[noreturn]] void USER_MAIN(u64 arg) {
    using namespace uprog;
    u64 selector = arg >> 32, p = arg & 0xFFFFFFFF;
    switch (selector) {
    case 1: u_hello(p); break;
    case 2: u_memory(p); break;
    case 3: u_fault(p); break;
    case 4: u_badptr(p); break;
    case 5: u_child(p); break;
    case 6: u_parent(p); break;
    case 8: u_shell(p); break;
    case 9: u_steal(p); break;
    case 10: u_fork(p); break;
    case 11: u_forkchild(p); break;
    case 12: u_caps(p); break;
    case 13: u_fb(p); break;
    case 14: u_wclick(p); break;
    case 15: u_hv(p); break;
    case 16: u_user(p); break;
    case 17: u_zombie(p); break;
    case 45: u_pwr(p); break;
    case 46: u_pwridle(p); break;
    case 47: u_pwrload(p); break;
    case 48: u_handle(p); break;
    case 49: u_hbench(p); break;
    case 50: u_async(p); break;
    case 51: u_abench(p); break;
    case 52: u_asyncfs(p); break;
    case 53: u_vec(p); break;
    case 54: u_fuzz(p); break;
    case 60: u_busa(p); break;
    case 61: u_busb(p); break;
    case 62: u_busd(p); break;
    case 63: u_buss(p); break;
    case 64: u_schlaf(p); break;
    case 65: u_wach(p); break;
    case 66: u_hog(p); break;
    case 67: u_hogwrite(p); break;
    case 68: u_flut_sender(p); break;
    case 69: u_flut_receiver(p); break;
    case 70: u_flut_subscriber(p); break;
    case 71: u_zeit(p); break;
    default: break;
    }
    u_exit(0);
}
