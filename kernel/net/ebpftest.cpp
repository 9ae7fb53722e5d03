/*
 * Self-tests the interpreter, verifier, maps and hooks, times the XDP hook and sets up an
 * ICMP-dropping program, printing everything over serial. Test programs are written as Row lists
 * into a slot, loaded through ebpfhook::load, then run or fired. expect compares each result and
 * adds to the pass or fail counter in the hook table. selftest runs its groups in a fixed order;
 * group_hook comes last because its ebpfhook::init clears programs and maps. Packet tests use the
 * Area's frame buffer as the packet.
 */
#include "kernel/net/ebpftest.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/net/ebpf.hpp"
#include "kernel/net/ebpfhook.hpp"
#include "kernel/net/ebpfmap.hpp"
#include "kernel/net/ebpfver.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"

namespace ebpftest {

namespace {

// A program as a list of (opcode, dst, src, off, imm) rows.
struct Row {
    // Each row becomes one instruction through insn; negative off and imm go in as two's
    // complement via neg.
    u64 op, dst, src, off, imm;
};
constexpr u64 neg(u64 v) { return wrap_neg(v); }

// Writes rows from index 0 of the slot and returns N, the count load is given.
template <u64 N> u64 write(Kd kd, u64 slot, const Row (&rows)[N]) {
    for (u64 i = 0; i < N; ++i) put(kd, slot, i, insn(rows[i].op, rows[i].dst, rows[i].src, rows[i].off, rows[i].imm));
    return N;
}

// Uses slot 0 with start = end = 0, so only the stack is addressable; code that load refuses
// yields REFUSED.
template <u64 N> void run_case(Kd kd, const char* name, const Row (&rows)[N], u64 expected) {
    expect(kd, name, load_run(kd, 0, write(kd, 0, rows), 0, 0), expected);
}

// Checks only the verifier's code for the rows, without loading them.
template <u64 N> void ver_case(Kd kd, const char* name, const Row (&rows)[N], u64 expected) {
    expect(kd, name, ebpfver::verify(kd, ebpf::prog_at(kd, 0), write(kd, 0, rows)), expected);
}

u8* frame(Kd kd) { return reinterpret_cast<u8*>(ebpf::frame_at(kd)); }

void group_alu(Kd kd) {
    run_case(kd, "alu.add64", {{0xB7, 0, 0, 0, 40}, {0x07, 0, 0, 0, 2}, {0x95, 0, 0, 0, 0}}, 42);
    // 5 - 7 in 32 bits is 0xFFFFFFFE, zero-extended to 4294967294.
    run_case(kd, "alu.sub32", {{0xB4, 0, 0, 0, 5}, {0x14, 0, 0, 0, 7}, {0x95, 0, 0, 0, 0}}, 4294967294ull);
    run_case(kd, "alu.mul", {{0xB7, 0, 0, 0, 6}, {0x27, 0, 0, 0, 7}, {0x95, 0, 0, 0, 0}}, 42);
    run_case(kd, "alu.arsh", {{0xB7, 0, 0, 0, neg(16)}, {0xC7, 0, 0, 0, 2}, {0x95, 0, 0, 0, 0}}, neg(4));
    // 0 - 1 in 64 bits wraps to all ones.
    run_case(kd, "alu.umlauf", {{0xB7, 0, 0, 0, 0}, {0x17, 0, 0, 0, 1}, {0x95, 0, 0, 0, 0}}, neg(1));
    // r0 / r1 with r1 = 0 gives 0.
    run_case(kd, "alu.div0", {{0xB7, 0, 0, 0, 7}, {0xB7, 1, 0, 0, 0}, {0x3F, 0, 1, 0, 0}, {0x95, 0, 0, 0, 0}}, 0);
}

void group_jmp(Kd kd) {
    run_case(kd, "jmp.jeq", {{0xB7, 0, 0, 0, 1}, {0x15, 0, 0, 1, 1}, {0xB7, 0, 0, 0, 99}, {0x95, 0, 0, 0, 0}}, 1);
    run_case(kd, "jmp.nichtge", {{0xB7, 0, 0, 0, 2}, {0x15, 0, 0, 1, 1}, {0xB7, 0, 0, 0, 99}, {0x95, 0, 0, 0, 0}}, 99);
    // -1 > 1 is false as a signed compare, so r0 becomes 7.
    run_case(kd, "jmp.jsgt", {{0xB7, 0, 0, 0, neg(1)}, {0x65, 0, 0, 1, 1}, {0xB7, 0, 0, 0, 7}, {0x95, 0, 0, 0, 0}}, 7);
    run_case(kd, "jmp.ja", {{0xB7, 0, 0, 0, 5}, {0x05, 0, 0, 1, 0}, {0xB7, 0, 0, 0, 99}, {0x95, 0, 0, 0, 0}}, 5);
}

void group_mem(Kd kd) {
    run_case(kd, "mem.stapel", {{0xB7, 1, 0, 0, 0x1234}, {0x7B, 10, 1, neg(8), 0}, {0x79, 0, 10, neg(8), 0}, {0x95, 0, 0, 0, 0}},
             4660);
    // The one-byte store keeps 0xCD, read back as 205.
    run_case(kd, "mem.oktett", {{0xB7, 1, 0, 0, 0x3ACD}, {0x73, 10, 1, neg(1), 0}, {0x71, 0, 10, neg(1), 0}, {0x95, 0, 0, 0, 0}},
             205);
    frame(kd)[0] = 0xAB;
    frame(kd)[1] = 0xCD;
    // r3 = r1 + 2; if r3 > r2 the program jumps to return 0, otherwise it loads the byte at r1 +
    // 1. With the window [f, f + 2), r3 equals r2, so the load runs and returns 0xCD = 205.
    u64 n = write(kd, 0,
                  {{0xBF, 3, 1, 0, 0}, {0x07, 3, 0, 0, 2}, {0x2D, 3, 2, 2, 0}, {0x71, 0, 1, 1, 0},
                   {0x95, 0, 0, 0, 0}, {0xB7, 0, 0, 0, 0}, {0x95, 0, 0, 0, 0}});
    u64 f = ebpf::frame_at(kd);
    expect(kd, "mem.paket", load_run(kd, 0, n, f, f + 2), 205);
    // r10 + 256 lies past the stack top, so load is expected to refuse the code.
    run_case(kd, "mem.daneben", {{0x79, 0, 10, 256, 0}, {0x95, 0, 0, 0, 0}}, REFUSED);
}

void group_ld64(Kd kd) {
    run_case(kd, "ld.imm64", {{0x18, 0, 0, 0, 0x55667788}, {0x00, 0, 0, 0, 0x11223344}, {0x95, 0, 0, 0, 0}},
             1234605616436508552ull);
}

void group_verifier(Kd kd) {
    ver_case(kd, "ver.rueckwae", {{0xB7, 0, 0, 0, 0}, {0x05, 0, 0, neg(1), 0}, {0x95, 0, 0, 0, 0}}, 1);
    ver_case(kd, "ver.kein_exit", {{0xB7, 0, 0, 0, 0}, {0xB7, 0, 0, 0, 1}}, 3);
    ver_case(kd, "ver.uninit", {{0xBF, 0, 3, 0, 0}, {0x95, 0, 0, 0, 0}}, 4);
    ver_case(kd, "ver.r10", {{0xB7, 10, 0, 0, 0}, {0xB7, 0, 0, 0, 0}, {0x95, 0, 0, 0, 0}}, 5);
    ver_case(kd, "ver.fremdruf", {{0xB7, 0, 0, 0, 0}, {0x85, 0, 0, 0, 99}, {0x95, 0, 0, 0, 0}}, 7);
    ver_case(kd, "ver.sprungziel", {{0xB7, 0, 0, 0, 0}, {0x05, 0, 0, 100, 0}, {0x95, 0, 0, 0, 0}}, 2);
    ver_case(kd, "ver.halber_ld", {{0x05, 0, 0, 1, 0}, {0x18, 0, 0, 0, 1}, {0x00, 0, 0, 0, 0}, {0x95, 0, 0, 0, 0}}, 2);
    ver_case(kd, "ver.stapel_ob", {{0x79, 0, 10, 256, 0}, {0x95, 0, 0, 0, 0}}, 10);
    ver_case(kd, "ver.paket_roh", {{0x71, 0, 1, 0, 0}, {0x95, 0, 0, 0, 0}}, 6);
    ver_case(kd, "ver.unbekannt", {{0xDB, 0, 0, 0, 0}, {0x95, 0, 0, 0, 0}}, 8);
    ver_case(kd, "ver.gut", {{0xB7, 0, 0, 0, 1}, {0x95, 0, 0, 0, 0}}, 0);
}

u64 found_of(Kd kd, u64 map, u64 key) {
    u64 found = 0;
    ebpfmap::lookup_value(kd, map, key, &found);
    return found;
}

u64 value_of(Kd kd, u64 map, u64 key) {
    u64 found = 0;
    return ebpfmap::lookup_value(kd, map, key, &found);
}

void group_maps(Kd kd) {
    ebpfmap::init(kd);
    u64 a = ebpfmap::create(kd, ebpfmap::K_ARRAY, 8);
    ebpfmap::update(kd, a, 3, 1234);
    expect(kd, "map.feld", value_of(kd, a, 3), 1234);
    u64 b = ebpfmap::create(kd, ebpfmap::K_HASH, 16);
    ebpfmap::update(kd, b, 0xDEADBEEF, 77);
    expect(kd, "map.streu", value_of(kd, b, 0xDEADBEEF), 77);
    ebpfmap::delete_(kd, b, 0xDEADBEEF);
    expect(kd, "map.loeschen", found_of(kd, b, 0xDEADBEEF), 0);
    expect(kd, "map.fehlt", found_of(kd, b, 0x12345678), 0);
    u64 c = ebpfmap::create(kd, ebpfmap::K_HASH, 8);
    ebpfmap::update(kd, c, 1, 11);
    ebpfmap::update(kd, c, 9, 22);
    ebpfmap::update(kd, c, 17, 33);
    ebpfmap::delete_(kd, c, 9);
    expect(kd, "map.kette", found_of(kd, c, 17), 1);
    // init freed every map, so create hands out indices 0, 1 and 2 in order, checked as 120.
    expect(kd, "map.ids", a * 1000 + b * 100 + c * 10, 120);
    u64 d = ebpfmap::create(kd, ebpfmap::K_HASH, 2);
    ebpfmap::update(kd, d, 100, 1);
    ebpfmap::update(kd, d, 200, 2);
    // Capacity 2 already holds two keys, so a third update finds no bucket and returns 1.
    expect(kd, "map.voll", ebpfmap::update(kd, d, 300, 3), 1);
    expect(kd, "map.h3", d, 3);
    expect(kd, "map.destroy", ebpfmap::destroy(kd, d), 1);
    // The destroyed index 3 is the only free one and is reused.
    u64 e = ebpfmap::create(kd, ebpfmap::K_ARRAY, 8);
    expect(kd, "map.platz", e, 3);
    // Calls helper 2 (update) with r1 = map e, r2 = key 5 and r3 = 4242, then returns 0.
    u64 n = write(kd, 0,
                  {{0xB7, 1, 0, 0, e}, {0xB7, 2, 0, 0, 5}, {0xB7, 3, 0, 0, 4242}, {0x85, 0, 0, 0, 2},
                   {0xB7, 0, 0, 0, 0}, {0x95, 0, 0, 0, 0}});
    load_run(kd, 0, n, 0, 0);
    expect(kd, "map.ausprog", value_of(kd, e, 5), 4242);
}

// Loads a program that returns result into slot 0, attaches it to XDP and fires it over 64 frame
// bytes; result 1 gives DROP and 2 gives PASS.
u64 load_attach(Kd kd, u64 result) {
    put(kd, 0, 0, insn(0xB7, 0, 0, 0, result));
    put(kd, 0, 1, insn(0x95, 0, 0, 0, 0));
    ebpfhook::load(kd, 0, 1, 2);
    ebpfhook::attach(kd, ebpfhook::HOOK_XDP, 0);
    return ebpfhook::xdp(kd, ebpf::frame_at(kd), 64);
}

void group_hook(Kd kd) {
    // The reset clears the hook record, and with it the test counters.
    ebpfhook::HookTable& t = ebpfhook::table(kd);
    u64 good = t.test_passes, wrong = t.test_failures;
    ebpfhook::init(kd);
    t.test_passes = good;
    t.test_failures = wrong;
    // After the reset no slot is attached, so the hook passes.
    expect(kd, "hook.leer", ebpfhook::xdp(kd, ebpf::frame_at(kd), 64), ebpfhook::PASS);
    expect(kd, "hook.durch", load_attach(kd, 2), ebpfhook::PASS);
    u64 before = ebpfhook::drops(kd);
    expect(kd, "hook.verwerf", load_attach(kd, 1), ebpfhook::DROP);
    expect(kd, "hook.zaehler", ebpfhook::drops(kd) - before, 1);
    ebpfhook::detach(kd, ebpfhook::HOOK_XDP);
}

// Average TSC ticks per xdp call over BENCH_N calls, with the difference taken by wrapping
// subtraction.
u64 phase(Kd kd) {
    u64 t0 = time_::tsc();
    for (u64 i = 0; i < BENCH_N; ++i) ebpfhook::xdp(kd, ebpf::frame_at(kd), 64);
    return wrap_sub(time_::tsc(), t0) / BENCH_N;
}

}  // namespace

u64 insn(u64 op, u64 dst, u64 src, u64 off, u64 imm) { return ebpf::insn(op, dst, src, off, imm); }
// Stores one word in the slot's code area; nothing is checked until load.
void put(Kd kd, u64 slot, u64 index, u64 insn) { ebpf::insn_put(ebpf::prog_at(kd, slot), index, insn); }

void ok(Kd kd, const char* name, u64 value) {
    serial::puts("ebpf: OK    ");
    serial::puts(name);
    serial::puts("=");
    serial::dec(value);
    serial::nl();
    kstate::add(kd, ebpfhook::hk(ebpfhook::T_TEST_PASS), 1);
}

void bad(Kd kd, const char* name, u64 value, u64 expected) {
    serial::puts("ebpf: FAIL  ");
    serial::puts(name);
    serial::puts(" ist=");
    serial::dec(value);
    serial::puts(" soll=");
    serial::dec(expected);
    serial::nl();
    kstate::add(kd, ebpfhook::hk(ebpfhook::T_TEST_FAIL), 1);
}

void expect(Kd kd, const char* name, u64 value, u64 expected) {
    if (value == expected) ok(kd, name, value);
    else bad(kd, name, value, expected);
}

// Loads count words already in the slot with kind 1. Returns REFUSED if load reports any code,
// otherwise the run's r0, which is 0 after a run error.
u64 load_run(Kd kd, u64 slot, u64 count, u64 start, u64 end) {
    if (ebpfhook::load(kd, slot, 1, count) != 0) return REFUSED;
    return ebpf::run(kd, slot, start, end);
}

u64 passed(Kd kd) { return ebpfhook::table(kd).test_passes; }
u64 failed(Kd kd) { return ebpfhook::table(kd).test_failures; }

// The counters are zeroed first; group_hook keeps them across its reset.
void selftest(Kd kd) {
    ebpfhook::table(kd).test_passes = 0;
    ebpfhook::table(kd).test_failures = 0;
    serial::puts("ebpf: Kreisprobe beginnt");
    serial::nl();
    group_alu(kd);
    group_jmp(kd);
    group_mem(kd);
    group_ld64(kd);
    group_verifier(kd);
    group_maps(kd);
    group_hook(kd);
    serial::puts("ebpf: proben ");
    serial::puts(" gut=");
    serial::dec(passed(kd));
    serial::puts(" boese=");
    serial::dec(failed(kd));
    serial::nl();
}

void bench(Kd kd) {
    // Also clears programs, maps and the test counters.
    ebpfhook::init(kd);
    u8* f = frame(kd);
    for (u64 i = 0; i < 64; ++i) f[i] = trunc<u8>(i);
    f[12] = 0x08;
    f[13] = 0x00;
    u64 empty = phase(kd);
    write(kd, 0, {{0xB7, 0, 0, 0, 2}, {0x95, 0, 0, 0, 0}});
    ebpfhook::load(kd, 0, 1, 2);
    ebpfhook::attach(kd, ebpfhook::HOOK_XDP, 0);
    u64 small = phase(kd);
    // Needs 14 bytes, then compares bytes 12 and 13 with ethertype 0x0800; every branch ends with
    // r0 = 2, so all frames pass. With the frame set up as above it runs nine instructions.
    u64 n = write(kd, 0,
                  {{0xBF, 3, 1, 0, 0}, {0x07, 3, 0, 0, 14}, {0x2D, 3, 2, 8, 0}, {0x71, 4, 1, 12, 0},
                   {0x71, 5, 1, 13, 0}, {0x55, 4, 0, 5, 8}, {0x55, 5, 0, 4, 0}, {0xB7, 0, 0, 0, 2},
                   {0x95, 0, 0, 0, 0}, {0xB7, 0, 0, 0, 2}, {0x95, 0, 0, 0, 0}, {0xB7, 0, 0, 0, 2},
                   {0x95, 0, 0, 0, 0}});
    ebpfhook::load(kd, 0, 1, n);
    ebpfhook::attach(kd, ebpfhook::HOOK_XDP, 0);
    u64 large = phase(kd);
    serial::puts("ebpf: bench Takte/Rahmen");
    serial::puts(" n=");
    serial::dec(BENCH_N);
    serial::puts(" leer=");
    serial::dec(empty);
    serial::puts(" klein=");
    serial::dec(small);
    serial::puts(" gross=");
    serial::dec(large);
    serial::nl();
    ebpfhook::detach(kd, ebpfhook::HOOK_XDP);
}

u64 load_drop_icmp(Kd kd) {
    // Needs 24 bytes, then checks ethertype 0x0800 in bytes 12-13 and IPv4 protocol 1 (ICMP) in
    // byte 23. It returns 1 (DROP) on a match, and every failed check jumps to index 11 to return
    // 2 (PASS).
    u64 n = write(kd, 1,
                  {{0xBF, 3, 1, 0, 0}, {0x07, 3, 0, 0, 24}, {0x2D, 3, 2, 8, 0}, {0x71, 4, 1, 12, 0},
                   {0x55, 4, 0, 6, 8}, {0x71, 4, 1, 13, 0}, {0x55, 4, 0, 4, 0}, {0x71, 4, 1, 23, 0},
                   {0x55, 4, 0, 2, 1}, {0xB7, 0, 0, 0, 1}, {0x95, 0, 0, 0, 0}, {0xB7, 0, 0, 0, 2},
                   {0x95, 0, 0, 0, 0}});
    u64 r = ebpfhook::load(kd, 1, 1, n);
    serial::puts("ebpf: drop-icmp pruef");
    serial::dec(r);
    // Attaches only when load returns 0; otherwise the printed slot is NONE (4).
    if (r == 0) ebpfhook::attach(kd, ebpfhook::HOOK_XDP, 1);
    serial::puts(" haengt=");
    serial::dec(ebpfhook::attached(kd, ebpfhook::HOOK_XDP));
    serial::nl();
    return r;
}

// Fires a zeroed 64-byte IPv4 frame with protocol 1, expecting DROP, then with protocol 6 (TCP),
// expecting PASS; both outcomes need load_drop_icmp to have attached its program.
void drop_probe(Kd kd) {
    u8* f = frame(kd);
    for (u64 i = 0; i < 64; ++i) f[i] = 0;
    f[12] = 0x08;
    f[13] = 0x00;
    f[14] = 0x45;
    f[23] = 1;
    u64 v = ebpfhook::xdp(kd, ebpf::frame_at(kd), 64);
    serial::puts("ebpf: probe icmp verwerf=");
    serial::dec(v == ebpfhook::DROP ? 1 : 0);
    serial::nl();
    f[23] = 6;
    v = ebpfhook::xdp(kd, ebpf::frame_at(kd), 64);
    serial::puts("ebpf: probe tcp  durch=");
    serial::dec(v == ebpfhook::PASS ? 1 : 0);
    serial::nl();
}

}  // namespace ebpftest
