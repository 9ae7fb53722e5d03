/*
 * Derives Argon2id tags with each slice's lanes filled in parallel. Every slice of every pass goes
 * through parallel_slice, which falls back to a serial fill in argon2id_par when it cannot start.
 * Each lane's segment is described by a job record of 14 words in kdata, read and written
 * atomically. parallel_slice fills those records, starts worker tasks that run spur_body on job i,
 * fills lane 0 and any lane without a worker itself, then waits until every job is DONE. After
 * that it reaps the workers and wipes their scratch frames. Statistics words record runs, cycles,
 * lanes and the largest number of distinct CPUs seen.
 */
#include "kernel/crypto/kargon.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/smp.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "lib/crypto/argon2.hpp"
#include "lib/crypto/wipe.hpp"

namespace kargon {

namespace {

// Marks a lane whose worker was never started, so the caller fills it.
constexpr u64 NO_TASK = ~0ull;

u8* ptr(u64 a) { return reinterpret_cast<u8*>(a); }

// Clears the lowest set bit each step, e.g. 0b1011 takes 3 steps and gives 3.
u64 bits_in(u64 w) {
    u64 n = 0;
    for (; w != 0; w &= w - 1) ++n;
    return n;
}

// The job index doubles as the lane number passed to fill_segment.
void fill_job_segment(Kd kd, u64 i) {
    argon2::fill_segment(ptr(jget(kd, i, j::memory)), jget(kd, i, j::pass), jget(kd, i, j::slice), i,
                         jget(kd, i, j::lanes), jget(kd, i, j::lane_len), jget(kd, i, j::seg_len),
                         jget(kd, i, j::total), jget(kd, i, j::passes), jget(kd, i, j::type),
                         ptr(jget(kd, i, j::addr_block)), ptr(jget(kd, i, j::work_block)));
}

// The caller's share of a slice: the segment of job i on this CPU.
void fill_here(Kd kd, u64 i) {
    // The CPU is stored plus one, so 0 keeps meaning "not filled yet".
    jset(kd, i, j::cpu, cpu::here(kd) + 1);
    fill_job_segment(kd, i);
    // The segment's blocks must be visible before DONE, since the waiting caller reads the matrix
    // as soon as it sees DONE.
    atomic::barrier();
    jset(kd, i, j::state, j::DONE);
}

// Counts DONE among jobs 0 to p − 1 only.
u64 done_count(Kd kd, u64 p) {
    u64 n = 0;
    for (u64 i = 0; i < p; ++i)
        if (jget(kd, i, j::state) == j::DONE) ++n;
    return n;
}

}  // namespace

// Job i starts at kd + ARGON_JOBS + i × 14 × 8. The index goes through index_in against JOBS.
u64 job(Kd kd, u64 i) { return kd + layout::ARGON_JOBS + index_in(i, JOBS) * j::FIELDS * 8; }
// Atomic load and store, because workers on other CPUs read and write these words concurrently.
u64 jget(Kd kd, u64 i, u64 field) { return atomic::load(job(kd, i) + index_in(field, j::FIELDS) * 8); }
void jset(Kd kd, u64 i, u64 field, u64 value) { atomic::store(job(kd, i) + index_in(field, j::FIELDS) * 8, value); }
// Statistics words are plain kdata words through kstate.
u64 g(Kd kd, u64 field) { return kstate::get(kd, layout::ARGON_STATS + index_in(field, st::FIELDS) * 8); }
void s(Kd kd, u64 field, u64 value) {
    kstate::set(kd, layout::ARGON_STATS + index_in(field, st::FIELDS) * 8, value);
}

// Clears every statistic and sets each job idle with no blocks and no CPU. The other job words are
// set by parallel_slice before use.
void init(Kd kd) {
    for (u64 f = 0; f < st::FIELDS; ++f) s(kd, f, 0);
    for (u64 i = 0; i < JOBS; ++i) {
        jset(kd, i, j::state, j::IDLE);
        jset(kd, i, j::addr_block, 0);
        jset(kd, i, j::work_block, 0);
        jset(kd, i, j::cpu, 0);
    }
}

void report(Kd kd) {
    serial::puts("argon: ");
    serial::puts("par=");
    serial::dec(g(kd, st::parallel));
    serial::puts("  spur=");
    serial::dec(g(kd, st::lanes));
    serial::puts("  kerne=");
    serial::dec(g(kd, st::cpus));
    serial::puts("  seg=");
    serial::dec(g(kd, st::segments));
    serial::puts("  laeufe=");
    serial::dec(g(kd, st::runs));
    serial::puts("  takte=");
    serial::dec(g(kd, st::cycles));
    serial::nl();
}

u64 kerne_genutzt(Kd kd) { return g(kd, st::cpus); }

// 0 under the noargonpar mode or with one CPU online.
u64 para_moeglich(Kd kd) {
    if (kstate::mode_on(kd, mode::noargonpar)) return 0;
    return cpu::online_count(kd) > 1 ? 1 : 0;
}

// Parallel work needs 2 to 8 lanes, one job each.
u64 want_parallel(Kd kd, u64 p) { return (p >= 2 && p <= JOBS && para_moeglich(kd)) ? 1 : 0; }

// Returns 1 when the slice was filled, even if some lanes ran here. It returns 0 only before any
// job is set, on a lane count out of range or a failed frame allocation, and the caller then fills
// the slice serially.
u64 parallel_slice(Kd kd, u64 memory, u64 pass, u64 slice, u64 p, u64 lane_len, u64 seg_len, u64 total, u64 t,
                   u64 type, u64 addr_block, u64 work_block) {
    if (p < 2 || p > JOBS) return 0;
    // Job 0 uses the caller's blocks, so only frames 1 to p − 1 are allocated.
    u64 frames[JOBS] = {};
    for (u64 i = 1; i < p; ++i) {
        // Each frame holds a worker's address block at offset 0 and its work block at offset
        // BLOCK.
        frames[i] = mem::frame_alloc(kd);
        if (frames[i] == 0) {
            // Frames taken so far are returned before giving up.
            for (u64 k = 1; k < i; ++k) mem::frame_free(kd, frames[k]);
            return 0;
        }
    }
    for (u64 i = 0; i < p; ++i) {
        jset(kd, i, j::lane, i);
        // Every other lane gets private scratch blocks, so no two lanes share them.
        jset(kd, i, j::addr_block, i == 0 ? addr_block : frames[i]);
        jset(kd, i, j::work_block, i == 0 ? work_block : frames[i] + argon2::BLOCK);
        jset(kd, i, j::memory, memory);
        jset(kd, i, j::pass, pass);
        jset(kd, i, j::slice, slice);
        jset(kd, i, j::lanes, p);
        jset(kd, i, j::lane_len, lane_len);
        jset(kd, i, j::seg_len, seg_len);
        jset(kd, i, j::total, total);
        jset(kd, i, j::passes, t);
        jset(kd, i, j::type, type);
        jset(kd, i, j::cpu, 0);
        jset(kd, i, j::state, j::READY);
    }
    // All job words must be visible before any worker is started.
    atomic::barrier();

    u64 tasks[JOBS];
    u64 created = 0;
    for (u64 i = 1; i < p; ++i) {
        tasks[i] = NO_TASK;
        // The start argument is the job index, which spur_body reads back as start_arg. A slot of
        // 0 or a failed start leaves the lane to the caller.
        u64 slot = sched::create(kd, sched::KIND_ARGON, 2, i, 0);
        if (slot == 0) continue;
        if (!sched::start(kd, slot)) continue;
        tasks[i] = slot;
        ++created;
    }

    // Lanes without a worker are filled here: a started worker keeps writing
    // its own lane, so the slice can never be handed back to a serial refill.
    fill_here(kd, 0);
    for (u64 i = 1; i < p; ++i)
        if (tasks[i] == NO_TASK) fill_here(kd, i);

    // Started workers always finish their segment; until they have, their
    // blocks and the matrix stay theirs, so there is no time-out here.
    while (done_count(kd, p) < p) sched::yield_now(kd);
    atomic::barrier();

    // Collects each lane's CPU into a bitmap: c from 1 to 64 sets bit c − 1.
    u64 mask = 0;
    for (u64 i = 0; i < p; ++i) {
        u64 c = jget(kd, i, j::cpu);
        if (c != 0 && c <= 64) mask |= 1ull << (c - 1);
    }
    // st::cpus keeps the maximum over all slices, not the latest.
    if (bits_in(mask) > g(kd, st::cpus)) s(kd, st::cpus, bits_in(mask));

    for (u64 i = 1; i < p; ++i) {
        // The worker has set its state; it is gone once it is a zombie we
        // reap (or a slot someone else already reaped).
        if (tasks[i] != NO_TASK)
            while (!sched::reap(kd, tasks[i]) && sched::tget(kd, tasks[i], sched::f::state) != sched::FREE)
                sched::yield_now(kd);
        // Scratch frames are wiped and freed only after the worker is gone, since it writes them
        // until DONE.
        crypto::wipe(ptr(frames[i]), 2 * argon2::BLOCK);
        mem::frame_free(kd, frames[i]);
        jset(kd, i, j::addr_block, 0);
        jset(kd, i, j::work_block, 0);
    }
    // Lane statistics count a slice only when every worker started.
    if (created == p - 1) {
        s(kd, st::segments, wrap_add(g(kd, st::segments), p));
        s(kd, st::lanes, p);
        s(kd, st::parallel, 1);
    }
    return 1;
}

// Any index from 8 upward is refused before a job word is touched.
bool spur_fill(Kd kd, u64 i) {
    if (i >= JOBS) return false;
    jset(kd, i, j::cpu, cpu::here(kd) + 1);
    fill_job_segment(kd, i);
    atomic::barrier();
    jset(kd, i, j::state, j::DONE);
    return true;
}

// Never returns: each path ends in exit_task, with BAD_JOB_EXIT for a refused index.
void spur_body(Kd kd, u64 task) {
    u64 i = sched::tget(kd, task, sched::f::start_arg);
    if (!spur_fill(kd, i)) sched::exit_task(kd, BAD_JOB_EXIT);
    sched::exit_task(kd, 0);
}

u64 argon2id_par(Kd kd, u64 pass, u64 passlen, u64 salt, u64 saltlen, u64 t, u64 m, u64 p, u64 memory, u64 out,
                 u64 outlen) {
    // Parameters go through the library's geometry check. A segment shorter than two blocks is
    // refused as well.
    if (!argon2::geometrie_ok(t, m, p, saltlen, outlen)) return 0;
    u64 q = argon2::geometrie_seglen(m, p);
    if (q < 2) return 0;
    // Four slices per pass. With q = 128 and p = 4, lane_len is 512 and total 2048 blocks.
    u64 lane_len = 4 * q;
    u64 total = p * lane_len;
    if (!argon2::prepare(ptr(pass), passlen, ptr(salt), saltlen, t, m, p, ptr(memory), outlen, argon2::TYPE_ID))
        return 0;
    s(kd, st::runs, wrap_add(g(kd, st::runs), u64{1}));
    u64 t0 = time_::tsc();
    alignas(16) u8 addr_block[argon2::BLOCK] = {};
    alignas(16) u8 work_block[argon2::BLOCK] = {};
    // Decided once per run. A failed parallel_slice falls back for that slice only.
    u64 par = want_parallel(kd, p);
    // Slices run strictly in order: each depends on the matrix the previous one left.
    for (u64 pa = 0; pa < t; ++pa) {
        for (u64 sl = 0; sl < 4; ++sl) {
            if (par && parallel_slice(kd, memory, pa, sl, p, lane_len, q, total, t, argon2::TYPE_ID,
                                      reinterpret_cast<u64>(addr_block), reinterpret_cast<u64>(work_block)))
                continue;
            for (u64 lane = 0; lane < p; ++lane)
                argon2::fill_segment(ptr(memory), pa, sl, lane, p, lane_len, q, total, t, argon2::TYPE_ID,
                                     addr_block, work_block);
        }
    }
    // Cycles cover the whole fill, with parallel and serial slices together.
    s(kd, st::cycles, wrap_sub(time_::tsc(), t0));
    crypto::wipe(addr_block, sizeof addr_block);
    crypto::wipe(work_block, sizeof work_block);
    return argon2::finish(ptr(memory), p, lane_len, ptr(out), outlen);
}

void bench(Kd kd) {
    // One pass over 2048 KiB in 4 lanes with a 32-byte tag.
    constexpr u64 T = 1, M = 2048, P = 4, TAG = 32;
    // Brings up the other CPUs early unless parallel Argon2 is switched off.
    if (!kstate::mode_on(kd, mode::noargonpar)) smp::frueh_start(kd);
    // 2048 KiB in 4 KiB frames is 512 frames. Both runs share this memory one after the other.
    u64 frames = M / 4;
    u64 run = mem::frame_run(kd, frames);
    if (run == 0) {
        serial::puts("argonbench: kein speicher");
        serial::nl();
        return;
    }
    const char pw[] = "argonbench";
    const char salt[] = "vesk-argon-salt!";
    u8 serial_tag[TAG] = {}, par_tag[TAG] = {};
    u64 c0 = time_::tsc();
    // sizeof − 1 leaves out each string's terminating NUL.
    u64 ok1 = argon2::argon2id(reinterpret_cast<const u8*>(pw), sizeof pw - 1, reinterpret_cast<const u8*>(salt),
                               sizeof salt - 1, T, M, P, ptr(run), serial_tag, TAG);
    u64 seriell = wrap_sub(time_::tsc(), c0);
    // Clears the statistics so the parallel cycles and CPU count belong to this run only.
    init(kd);
    u64 ok2 = argon2id_par(kd, reinterpret_cast<u64>(pw), sizeof pw - 1, reinterpret_cast<u64>(salt),
                           sizeof salt - 1, T, M, P, run, reinterpret_cast<u64>(par_tag), TAG);
    u64 parallel = g(kd, st::cycles);
    bool same = ok1 && ok2;
    // The tags must match byte for byte, and both derivations must have succeeded.
    for (u64 i = 0; i < TAG; ++i) same = same && serial_tag[i] == par_tag[i];
    mem::frame_free_run(kd, run, frames);
    serial::puts("argonbench: m=");
    serial::dec(M);
    serial::puts("  spur=");
    serial::dec(P);
    serial::puts("  seriell=");
    serial::dec(seriell);
    serial::puts("  parallel=");
    serial::dec(parallel);
    serial::puts("  kerne=");
    serial::dec(kerne_genutzt(kd));
    serial::puts("  gleich=");
    serial::dec(same ? 1 : 0);
    serial::nl();
    report(kd);
}

}  // namespace kargon
