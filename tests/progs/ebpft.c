// The eBPF calls from ring 3, run as /bin/init of its own test disk: loads
// with each refusal, verifier answers with the failing index, attach and the
// hook query, maps with the staged value, statistics, and the root-only
// calls refused once the program has given up root.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_SETUID = 105, EBPF_LOAD = 1405, EBPF_ATTACH = 1406, EBPF_MAP = 1407, EBPF_STAT = 1408, EBPF_PROG = 1409 };

static u64 insn(u64 op, u64 dst, u64 src, u64 off, u64 imm) {
    return op | dst << 8 | src << 12 | (off & 0xFFFF) << 16 | (imm & 0xFFFFFFFF) << 32;
}

static void say(const char* what, i64 v) {
    out("ebpft: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}

static u64 prog[16];

static i64 load(u64 slot, u64 n) { return sys3(EBPF_LOAD, slot, (u64)prog, n); }

void start_c(void) {
    out("ebpft: start\n");
    say("slots", sys3(EBPF_STAT, 12, 0, 0));
    say("max", sys3(EBPF_STAT, 14, 0, 0));
    say("budget", sys3(EBPF_STAT, 15, 0, 0));
    say("on", sys3(EBPF_STAT, 0, 0, 0));
    say("stat bad", sys3(EBPF_STAT, 16, 0, 0));

    prog[0] = insn(0xB7, 0, 0, 0, 2);
    prog[1] = insn(0x95, 0, 0, 0, 0);
    say("load slot 4", load(4, 2));
    say("load count 0", load(0, 0));
    say("load count 513", load(0, 513));
    say("load bad address", sys3(EBPF_LOAD, 0, 0x10, 2));
    // r0 = r3 reads an unwritten register; a backward jump at index 1.
    prog[0] = insn(0xBF, 0, 3, 0, 0);
    say("load uninit", load(0, 2));
    say("failing index", sys3(EBPF_STAT, 10, 0, 0));
    prog[0] = insn(0xB7, 0, 0, 0, 0);
    prog[1] = insn(0x05, 0, 0, (u64)-1, 0);
    prog[2] = insn(0x95, 0, 0, 0, 0);
    say("load backward", load(0, 3));
    say("failing index", sys3(EBPF_STAT, 10, 0, 0));
    // A bounded packet read: pass unless byte 12 is 0x88.
    prog[0] = insn(0xBF, 3, 1, 0, 0);
    prog[1] = insn(0x07, 3, 0, 0, 14);
    prog[2] = insn(0x2D, 3, 2, 3, 0);
    prog[3] = insn(0x71, 4, 1, 12, 0);
    prog[4] = insn(0x55, 4, 0, 1, 0x88);
    prog[5] = insn(0xB7, 0, 0, 0, 1);
    prog[6] = insn(0xB7, 0, 0, 0, 2);
    prog[7] = insn(0x95, 0, 0, 0, 0);
    say("load good", load(2, 8));
    say("loads", sys3(EBPF_STAT, 5, 0, 0));
    say("verified", sys3(EBPF_STAT, 11, 0, 0));

    say("attach empty slot", sys3(EBPF_ATTACH, 0, 1, 3));
    say("attach hook 3", sys3(EBPF_ATTACH, 0, 3, 2));
    say("attach", sys3(EBPF_ATTACH, 0, 1, 2));
    say("hook 1", sys3(EBPF_PROG, 0, 0, 0));
    say("hook 2", sys3(EBPF_PROG, 0, 1, 0));
    say("query slot 4", sys3(EBPF_PROG, 4, 0, 0));

    say("map hash", sys3(EBPF_MAP, 0, 2, 8));
    say("map array", sys3(EBPF_MAP, 0, 1, 4));
    say("map bad kind", sys3(EBPF_MAP, 0, 3, 4));
    say("stage", sys3(EBPF_MAP, 9, 77, 0));
    say("update", sys3(EBPF_MAP, 2, 0, 0xDEADBEEF));
    say("lookup", sys3(EBPF_MAP, 1, 0, 0xDEADBEEF));
    say("update array 4", sys3(EBPF_MAP, 2, 1, 4));
    say("capacity", sys3(EBPF_MAP, 4, 1, 0));
    say("kind", sys3(EBPF_MAP, 8, 0, 0));
    say("delete", sys3(EBPF_MAP, 3, 0, 0xDEADBEEF));
    say("delete again", sys3(EBPF_MAP, 3, 0, 0xDEADBEEF));
    say("lookup gone", sys3(EBPF_MAP, 1, 0, 0xDEADBEEF));

    say("unload", sys3(EBPF_ATTACH, 2, 0, 2));
    say("hook 1 after", sys3(EBPF_PROG, 0, 0, 0));

    say("setuid", sys3(SYS_SETUID, 1000, 0, 0));
    prog[0] = insn(0xB7, 0, 0, 0, 2);
    prog[1] = insn(0x95, 0, 0, 0, 0);
    say("user load", load(0, 2));
    say("user attach", sys3(EBPF_ATTACH, 1, 1, 0));
    say("user map", sys3(EBPF_MAP, 9, 1, 0));
    say("user stat", sys3(EBPF_STAT, 14, 0, 0));
    out("ebpft: done\n");
    quit(0);
}
