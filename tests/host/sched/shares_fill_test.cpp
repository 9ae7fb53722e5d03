// The tables users fill, filled through their real claims: one user after
// another takes all it can, never more than the declared share, until a
// new user is refused; the host root's next claim still succeeds.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "kernel/bus/bus.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/drv/snd/mix.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/shares.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

class Fill;

struct Filler {
    shares::T table;
    // One claim as ME, with the ids it has now: whether it was granted.
    std::function<bool(Fill&)> claim;
};

void PrintTo(const Filler& c, std::ostream* os) { *os << shares::of(c.table).name; }

class Fill : public World, public ::testing::WithParamInterface<Filler> {
   public:
    fake::Arena arena{48 << 20};  // room for the segments' page pool
    void SetUp() override {
        World::SetUp();
        ASSERT_NE(arena.base(), 0u);
        fake::boot_memory(arena, kd());
        bus::init(kd());
        unixsock::init(kd());
        file::init(kd());
        mix::init(kd());
        for (u64 fld : {f::uid, f::euid}) sched::tset(kd(), OTHER, fld, 0);
    }
    void as(u64 uid) {
        for (u64 fld : {f::uid, f::euid}) sched::tset(kd(), ME, fld, uid);
        // Each user its own address space: mapping records are per space.
        u64 root = proc::space_build(kd(), ME);
        ASSERT_NE(root, 0u);
        sched::tset(kd(), ME, f::page_root, root);
        bottom = bus::BIG_TOP;
        k = 0;
    }
    u64 key() { return sched::share_key(kd(), ME); }
    u64 n = 0;  // claims so far, for names that differ
    u64 bottom = bus::BIG_TOP;
    u64 segs_made = 0, k = 0;  // root's segments made; the next one ME maps
};

const Filler FILLERS[] = {
    {shares::T::tasks, [](Fill& w) { return sched::create(w.kd(), sched::KIND_PROCESS, 2, 0, 0) != 0; }},
    {shares::T::open_files, [](Fill& w) { return file::open_alloc(w.kd(), file::K_MEMFD, 0, 0) != file::NONE; }},
    {shares::T::pty_pairs, [](Fill& w) { return tty::alloc_pair(w.kd(), w.key()) != tty::COUNT; }},
    {shares::T::audio_streams, [](Fill& w) { return mix::open(w.kd(), ME, 48000, w.key()) != mix::NONE; }},
    {shares::T::bus_segment_pages, [](Fill& w) { return bus::seg_new(w.kd(), ME, bus::SEG_MAX_PAGES) >= 0; }},
    {shares::T::pipes, [](Fill& w) { return file::pipe_new(w.kd(), w.key()) != file::NO_PIPE; }},
    {shares::T::unix_sockets, [](Fill& w) { return unixsock::sock_new(w.kd(), 1, w.key()) != unixsock::NO_SOCKET; }},
    {shares::T::unix_names,
     [](Fill& w) {
         u64 s = unixsock::sock_new(w.kd(), 1, w.key());
         if (s == unixsock::NO_SOCKET) return false;
         char name[16];
         u64 len = static_cast<u64>(std::snprintf(name, sizeof name, "/n%llu", static_cast<unsigned long long>(w.n++)));
         return unixsock::bind_path(w.kd(), s, reinterpret_cast<u64>(name), len, 0, 0) == 0;
     }},
    {shares::T::memory_objects, [](Fill& w) { return unixsock::shm_new(w.kd(), 0, w.key()) != unixsock::NO_SHM; }},
    {shares::T::bus_services, [](Fill& w) { return bus::reg(w.kd(), ME, ++w.n, 0, 0) >= 0; }},
    {shares::T::bus_segments, [](Fill& w) { return bus::seg_new(w.kd(), ME, 1) >= 0; }},
    {shares::T::bus_mappings,
     [](Fill& w) {
         // Segments of the host's root, granted to ME's pid: each attach
         // into ME's space takes one record.
         if (w.k == w.segs_made) {
             i64 seg = bus::seg_new(w.kd(), OTHER, 1);
             if (seg != static_cast<i64>(w.k) || bus::seg_grant(w.kd(), OTHER, w.k, PID) != 0) return false;
             ++w.segs_made;
         }
         i64 at = bus::seg_attach(w.kd(), ME, w.k, w.bottom);
         if (at < 0) return false;
         ++w.k;
         w.bottom -= PAGE;
         return true;
     }},
};

TEST_P(Fill, UsersTakeTheirSharesAndRootsNextClaimSucceeds) {
    const Filler& c = GetParam();
    const shares::Table& t = shares::of(c.table);
    u64 taken = 0, users = 0;
    for (u64 uid = 1000;; ++uid) {
        as(uid);
        u64 got = 0;
        while (got <= t.share && c.claim(*this)) ++got;
        if (got == 0) break;
        EXPECT_LE(got, t.share) << t.name << " uid " << uid;
        taken += got;
        ++users;
        ASSERT_LE(users, t.size) << t.name << ": never refused";
    }
    EXPECT_GE(taken, 1u) << t.name;
    as(0);
    EXPECT_TRUE(c.claim(*this)) << t.name << ": root's next claim";
}

INSTANTIATE_TEST_SUITE_P(Tables, Fill, ::testing::ValuesIn(FILLERS), [](const auto& info) {
    std::string n;
    for (const char* p = shares::of(info.param.table).name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

}  // namespace
