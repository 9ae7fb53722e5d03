// A hibernation image header, register block and saved task records as a
// disk (or someone with the disk) may hand them over: every size the header
// names goes through the checks that must refuse it before any arithmetic
// or read follows it, and every record address through the stack and page
// checks of the rebuild.
#include <cstdint>
#include <cstring>

#include "kernel/pwr/hibfmt.hpp"
#include "lib/crypto/blake2b.hpp"

using namespace hibfmt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    u8 hdr[BLOCK] = {};
    std::memcpy(hdr, data, size < BLOCK ? size : BLOCK);
    if (check_header(hdr) == WHY_OK) {
        u64 n = get64(hdr + h::frames), f = get64(hdr + h::fpu_size);
        if (img_blocks(n, f) + TASK_RESERVE > AREA) __builtin_trap();
    }
    regs_valid(hdr);
    blake2b_state st;
    const u8 key[KEY_LEN] = {};
    seal_start(&st, key);
    seal_feed(&st, hdr);
    seal_header(&st, hdr, h::seal);
    seal_holds(&st, hdr + h::seal);
    // Behind the header: task records of 160 bytes, checked as the rebuild does.
    const u64 kernel_end = 0x400000, ram = 0x10000000;
    for (size_t off = BLOCK; off + TASK_RECORD <= size; off += TASK_RECORD) {
        const u8* r = data + off;
        u64 low = get64(r + tr::low), top = get64(r + tr::top), sp = get64(r + tr::sp);
        if (kstack_ok(low, top, sp, kernel_end, ram) && (low < kernel_end + 4096 || top > ram)) __builtin_trap();
        u64 va = get64(r + tr::page), frame = get64(r + tr::first);
        if (page_ok(va, frame, ram) && (frame >= ram || va < 0x40000000)) __builtin_trap();
        part_blocks(get64(r + tr::npages) % (MAX_TASKS + 1), get64(r + tr::prog) % (MAX_PAGES + 1));
    }
    return 0;
}
