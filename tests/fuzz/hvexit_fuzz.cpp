// Everything exit handling reads comes from the guest: its registers, its
// VMCB state, the exit information and its memory. A VM's memory and
// registers are filled from the input, then a run loop whose world switch
// hands out exits chosen by the input must end with a stop reason that
// matches the VM's state, never panic, and give every frame back when the
// VM is destroyed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/hv/hv.hpp"
#include "kernel/hv/hv_exit.hpp"
#include "kernel/hv/hv_vm.hpp"
#include "kernel/hv/vmcb.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"
#include "tests/host/fake/arena.hpp"

namespace {

const uint8_t* in;
size_t in_left;

u64 take(size_t n) {
    u64 v = 0;
    if (n > in_left) n = in_left;
    std::memcpy(&v, in, n);
    in += n;
    in_left -= n;
    return v;
}

u64 safe_read(u64 m, u64* out) {
    *out = fake::m().msrs[static_cast<u32>(m)];
    return 0;
}
u64 safe_write(u64 m, u64 v) {
    fake::m().msrs[static_cast<u32>(m)] = v;
    return 0;
}

// Exit codes a guest can cause, and any other word.
constexpr u64 CODES[] = {0x72, 0x81, 0x7B, 0x7C, 0x78, 0x60, 0x400, 0x7F, 0x10, 0x13, 0x14, 0x46, ~0ull, 0x1F};

void guest_step(u64 v, u64 regs, u64) {
    u64 pick = take(1);
    u64 code = pick < 2 * (sizeof CODES / 8) ? CODES[pick % (sizeof CODES / 8)] : take(8);
    vmcb::wr(v, vmcb::EXITCODE, code);
    vmcb::wr(v, vmcb::EXITINFO1, take(8));
    vmcb::wr(v, vmcb::EXITINFO2, take(8));
    vmcb::wr(v, vmcb::RAX, take(8));
    vmcb::wr(v, vmcb::RFLAGS, take(2));
    vmcb::wr(v, vmcb::CR0, take(1) & 1 ? 0x80000011 : 0x10);
    vmcb::wr(v, vmcb::EVENTINJ, take(1) & 1 ? 0x80000020 : 0);
    hv::gpr_set(regs, hv::G_RBX, take(8));
    hv::gpr_set(regs, hv::G_RCX, take(8));
    hv::gpr_set(regs, hv::G_RDX, take(8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > 64 * 1024) return -1;
    static fake::Arena arena(16 * 1024 * 1024);
    if (arena.base() == 0) return 0;
    Kd kd = fuzz::fresh_kdata();
    fake::boot_memory(arena, kd);
    static u64 hvvec[hv::HVV_COUNT], vectors[86];
    hvvec[0] = reinterpret_cast<u64>(&guest_step);
    vectors[69] = reinterpret_cast<u64>(hvvec);
    vectors[71] = reinterpret_cast<u64>(&safe_read);
    vectors[72] = reinterpret_cast<u64>(&safe_write);
    kstate::set(kd, layout::VECTORS, reinterpret_cast<u64>(vectors));
    auto& c = fake::m().cpuid_values;
    c[0x80000000ull << 32] = {0x8000000A, 0, 0, 0};
    c[0x80000001ull << 32] = {0, 0, 4, 0};
    c[0x8000000Aull << 32] = {1, 16, 0, 1};
    u64 before = mem::frames_free(kd);
    if (hv::enable(kd) != hv::EN_OK) __builtin_trap();
    in = data;
    in_left = size;
    hv::set(kd, hv::OPTIONS, take(2) & (hv::O_GASTCR | hv::O_OHNELME | hv::O_GASTFREI));
    u64 kind = take(1) % 9;
    bool big = (kind == hv::KIND_LM || kind == hv::KIND_LINUX) && (take(1) & 1) != 0;
    u64 vm = big ? hv::vm_create_big(kd, kind, 0, take(1) % 5) : hv::vm_create(kd, kind, take(1));
    if (vm >= hv::VM_MAX) __builtin_trap();
    const hv::VmRecord& r = hv::vm_at(kd, vm);
    // Guest memory from the input, up to the first 32 KiB.
    u64 m = mem::kva(r.mem_base), n = take(2) % 0x8000;
    for (u64 i = 0; i < n && in_left > 0; ++i) kstate::set8(m + i, take(1));
    vmcb::wr(r.vmcb, vmcb::RIP, take(4));
    vmcb::seg(r.vmcb, vmcb::CS, 0, 0x9B, 0xFFFF, take(4));
    hv::vset(kd, vm, hv::VF_BUDGET, 1 + take(1));
    u64 runs = 0;
    while (in_left > 0 && runs++ < 16) {
        u64 state = hv::vm_state(kd, vm);
        u64 why = hv::vm_run(kd, vm);
        u64 now = hv::vm_state(kd, vm);
        bool ok = false;
        if (state != hv::VM_READY && state != hv::VM_HALTED) ok = why == hv::STOP_BAD_VM && now == state;
        else if (why == hv::STOP_BUDGET) ok = now == hv::VM_READY;
        else if (why == hv::STOP_HALT) ok = now == hv::VM_HALTED;
        else if (why == hv::STOP_SIGNED_OFF) ok = now == hv::VM_FINISHED;
        else if (why == 3 || why == 4 || why == 6 || why == 7) ok = now == hv::VM_KILLED && r.kill_reason == why;
        if (!ok || r.running != 0) __builtin_trap();
        if (why == hv::STOP_BUDGET) hv::vset(kd, vm, hv::VF_BUDGET, 1 + take(1));
    }
    if (!hv::vm_destroy(kd, vm)) __builtin_trap();
    // The enable's own pages stay; everything of the VM is back.
    u64 kept = 2 + 3 + 2 + 2 * (layout::CPU_MAX - 1);
    if (mem::frames_free(kd) + kept != before) __builtin_trap();
    return 0;
}
