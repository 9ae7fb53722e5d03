// The tables users fill, filled through their real claims: one user after
// another takes all it can, never more than the declared share, until a
// new user is refused; the host root's next claim still succeeds.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/bus/bus.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/drv/snd/mix.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/ext4/ext4.hpp"
#include "kernel/fs/fat/fat.hpp"
#include "kernel/fs/ftype.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/ntfs/ntfs.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/hv/hv.hpp"
#include "kernel/hv/hv_vm.hpp"
#include "kernel/ipc/async.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/share.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/shares.hpp"
#include "kernel/sys/aio.hpp"
#include "kernel/sys/guicalls.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_plug.hpp"
#include "lib/net/wire.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/panel.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

class Fill;

constexpr u64 REC = 0x48000000;  // a user page of each user's space

struct Filler {
    shares::T table;
    // One claim as ME, with the ids it has now: whether it was granted.
    std::function<bool(Fill&)> claim;
    // Whether the host's root claims entries too: a LAN station's table has
    // no root, its stations sharing all of it.
    bool host_claims = true;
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
        ftype::init(kd());
        share::init(kd());
        hv::set(kd(), hv::SVM_ON, 1);
        sys::init(kd());
        for (u64 fld : {f::uid, f::euid}) sched::tset(kd(), OTHER, fld, 0);
    }
    void as(u64 id) {
        for (u64 fld : {f::uid, f::euid}) sched::tset(kd(), ME, fld, id);
        // Each user its own address space: mapping records are per space.
        u64 root = proc::space_build(kd(), ME);
        ASSERT_NE(root, 0u);
        sched::tset(kd(), ME, f::page_root, root);
        // A page of user memory for the calls that read a record from it.
        ASSERT_NE(proc::map_page(kd(), ME, REC, true, false), 0u);
        cap::clear_task(kd(), ME, PID);
        bottom = bus::BIG_TOP;
        k = 0;
        uid = id;
        for (u64& t : own_tasks) t = 0;
        carrier = listener = unixsock::NO_SOCKET;
        passed = file::NONE;
    }
    // A window manager on a small memory screen, for windows and plug-ins.
    bool desk() {
        if (desk_up) return true;
        constexpr u64 W = 320, H = 200;
        screen.assign(W * H * 2, 0);
        back.assign(W * H, 0);
        fb::State& st = fb::st(kd());
        fake::panel(st, W, H, W, reinterpret_cast<u64>(screen.data()));
        st.back = st.draw_at = reinterpret_cast<u64>(back.data());
        st.back_bytes = back.size() * 4;
        wm::init(kd(), W, H, 0, 0);
        wmplug::init(kd());
        desk_up = true;
        return true;
    }
    // The user's i-th process beside ME, in ME's space, with a descriptor
    // (fd[i]) of a file of its own: for the tables that count a user's
    // entries by the share of the task holding them now (ME's ids change
    // from user to user), and for those a process holds only part of its
    // user's share of.
    u64 own(u64 i = 0) {
        u64& t = own_tasks[i];
        if (t != 0) return t;
        t = sched::create(kd(), sched::KIND_PROCESS, 2, 0, 0);
        if (t == 0) return 0;
        sched::tset(kd(), t, f::page_root, sched::tget(kd(), ME, f::page_root));
        sched::tset(kd(), t, f::tgid, sched::pid_of(kd(), t));
        handle::clear_task(kd(), t, sched::pid_of(kd(), t));
        cap::clear_task(kd(), t, sched::pid_of(kd(), t));
        file::init_task(kd(), t);
        u64 of = file::open_alloc(kd(), file::K_MEMFD, ++objects, file::RDWR);
        fd[i] = of == file::NONE ? file::NO_FD : sys::fd_install(kd(), t, of);
        if (fd[i] >= file::NO_FD) t = 0;
        return t;
    }
    u64 key() { return sched::share_key(kd(), ME); }
    u64 n = 0;  // claims so far, for names that differ
    u64 bottom = bus::BIG_TOP;
    u64 segs_made = 0, k = 0;  // root's segments made; the next one ME maps
    u64 uid = 0, own_tasks[3] = {}, fd[3] = {}, objects = 0;
    bool service_up = false, desk_up = false;
    std::vector<u32> screen, back;
    u64 carrier = unixsock::NO_SOCKET, listener = unixsock::NO_SOCKET, passed = file::NONE;
};

// An open file's hold on the first record of a foreign volume's node table
// that no open file holds, as an open of a file there takes it.
bool hold_node(Fill& w, u64 kind, u64 (*refs)(Kd, u64), u64 nodes) {
    constexpr u64 SLOT = 3;
    mnt::set(w.kd(), SLOT, mnt::f::used, 1);
    mnt::set(w.kd(), SLOT, mnt::f::kind, kind);
    for (u64 id = 1; id <= nodes; ++id)
        if (refs(w.kd(), id) == 0) return vfs::node_hold(w.kd(), SLOT, id, w.key()) == 0;
    return false;
}

// A file-type row for extension ".t<n>" in user memory at REC.
void type_row(Fill& w, u64 n) {
    for (u64 i = 0; i < ftype::ROW; ++i) *w.at(REC + i) = 0;
    u64 action = ftype::RUN_PROGRAM;
    for (u64 i = 0; i < 8; ++i) *w.at(REC + ftype::r::action + i) = static_cast<u8>(action >> (8 * i));
    char ext[ftype::r::EXT];
    std::snprintf(ext, sizeof ext, ".t%llu", static_cast<unsigned long long>(n));
    w.put(REC + ftype::r::ext, ext);
    w.put(REC + ftype::r::prog, "/bin/edit");
    w.put(REC + ftype::r::label, "test");
}

// Connects a new socket of the caller's to its own listener: the sending
// end, whose peer's queue takes the descriptors; NO_SOCKET when a socket
// or the name is refused.
u64 carrier_pair(Fill& w) {
    using namespace unixsock;
    if (w.listener == NO_SOCKET) {
        u64 l = sock_new(w.kd(), 1, w.key());
        if (l == NO_SOCKET) return NO_SOCKET;
        char name[16];
        u64 len = static_cast<u64>(std::snprintf(name, sizeof name, "/c%llu", static_cast<unsigned long long>(w.uid)));
        if (bind_path(w.kd(), l, reinterpret_cast<u64>(name), len, 0, w.uid) != 0 || listen_on(w.kd(), l) != 0) {
            sock_free(w.kd(), l);
            return NO_SOCKET;
        }
        w.listener = l;
    }
    u64 c = sock_new(w.kd(), 1, w.key());
    if (c == NO_SOCKET) return NO_SOCKET;
    if (connect_to(w.kd(), c, w.listener) != 0 || accept_from(w.kd(), w.listener) == NO_SOCKET) {
        sock_free(w.kd(), c);
        return NO_SOCKET;
    }
    return c;
}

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
    {shares::T::inet_sockets, [](Fill& w) { return inet::sock_new(w.kd(), inet::KIND_UDP) != inet::SOCKETS; }},
    {shares::T::filetype_rows,
     [](Fill& w) {
         type_row(w, w.n++);
         return sys::do_freg(w.kd(), ME, REC, ftype::ROW) < ftype::ROWS;
     }},
    {shares::T::vm_slots,
     [](Fill& w) { return !errno_::is_error(sys::vm_call(w.kd(), ME, 1500, hv::KIND_HELLO, 0x6B)); }},
    {shares::T::bus_subscriptions, [](Fill& w) { return w.own() != 0 && bus::sub(w.kd(), w.own(), w.k++) == 0; }},
    {shares::T::bus_messages,
     [](Fill& w) {
         // Sent to a service of the host root's, whose mailbox keeps them.
         if (!w.service_up) {
             if (bus::reg(w.kd(), OTHER, 0x6D, 0, 0) != 0) return false;
             w.service_up = true;
         }
         return bus::send(w.kd(), ME, 0, w.n++, 0, nullptr) == 0;
     }},
    {shares::T::unix_in_flight,
     [](Fill& w) {
         using namespace unixsock;
         if (w.passed == file::NONE) {
             w.passed = file::open_alloc(w.kd(), file::K_MEMFD, 0, 0);
             if (w.passed == file::NONE) return false;
         }
         if (w.carrier == NO_SOCKET || fd_waiting(w.kd(), sock_peer(w.kd(), w.carrier)) == FD_QUEUE) {
             w.carrier = carrier_pair(w);
             if (w.carrier == NO_SOCKET) return false;
         }
         return push_fd(w.kd(), w.carrier, w.passed, w.key()) == 0;
     }},
    {shares::T::aio_requests,
     [](Fill& w) {
         // A process has only part of its user's share queued.
         u64 i = w.own(0) != 0 && async::live_for(w.kd(), w.own(0)) == async::PER_TASK ? 1 : 0, t = w.own(i);
         return t != 0 && !errno_::is_error(sys::aio_submit(w.kd(), t, async::OP_POLL, w.fd[i], 0, 1, 0));
     }},
    {shares::T::aio_workers,
     [](Fill& w) {
         // A poll that never comes true keeps the worker that took it.
         u64 t = w.own(0);
         if (t == 0) return false;
         u64 id = sys::aio_submit(w.kd(), t, async::OP_POLL, w.fd[0], 0, 0, 0);
         return !errno_::is_error(id) && async::take_new(w.kd(), sys::aio_may_take) == async::slot_of(id);
     }},
    {shares::T::record_locks,
     [](Fill& w) {
         // One byte each; a process holds only part of its user's share.
         constexpr u64 F_SETLK = 6, PER_PROCESS = 16;
         u64 i = w.k / PER_PROCESS % 2, t = w.own(i);
         if (t == 0) return false;
         for (u64 i = 0; i < 32; ++i) *w.at(REC + i) = 0;  // a read lock from the start
         u64 start = w.n++;
         for (u64 i = 0; i < 8; ++i) *w.at(REC + 8 + i) = static_cast<u8>(start >> (8 * i));
         *w.at(REC + 16) = 1;
         if (sys::do_fcntl(w.kd(), t, w.fd[i], F_SETLK, REC) != 0) return false;
         ++w.k;
         return true;
     }},
    {shares::T::nat_entries,
     [](Fill& w) {
         // One LAN station per user; a new flow from it each time.
         u64 station = wire::ip4(192, 168, 42, 100 + w.uid % 50);
         return share::nat_make(w.kd(), wire::PROTO_UDP, station, 2000 + w.n++, wire::ip4(10, 0, 3, 1), 53) <
                share::NAT_ENTRIES;
     },
     false},
    {shares::T::windows,
     [](Fill& w) {
         constexpr u64 CREATE = 2100;
         u64 t = w.desk() ? w.own() : 0;
         return t != 0 && sysgui::wm_call(w.kd(), t, CREATE, 10 << 16 | 10, 32 << 16 | 16, 0, 0, 0) < sysgui::e::not_ready;
     }},
    {shares::T::plugins,
     [](Fill& w) {
         // One plug-in a process.
         constexpr u64 REGISTER = 2117;
         u64 t = w.desk() ? w.own(w.k++ % 2) : 0;
         return t != 0 && sysgui::wm_call(w.kd(), t, REGISTER, 1, 0, 0, 0, 0) < wmplug::SLOTS;
     }},
    {shares::T::request_pins,
     [](Fill& w) {
         // A process pins only part of its user's share.
         constexpr u64 PIN = 2203;
         u64 i = w.k / handle::PINS_PER_TASK, t = i < 3 ? w.own(i) : 0;
         if (t == 0) return false;
         u64 h = file::fd_handle(w.kd(), t, w.fd[i]);
         if (static_cast<i64>(sys::handle_call(w.kd(), t, PIN, h, 0, 0, 0, 0)) < 0) return false;
         ++w.k;
         return true;
     }},
    {shares::T::fat_nodes, [](Fill& w) { return hold_node(w, vfs::K_FAT, fat::node_refs, fat::NODES); }},
    {shares::T::ext4_nodes, [](Fill& w) { return hold_node(w, vfs::K_EXT4, ext4::node_refs, ext4::NODES); }},
    {shares::T::ntfs_nodes, [](Fill& w) { return hold_node(w, vfs::K_NTFS, ntfs::node_refs, ntfs::NODES); }},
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
    if (!c.host_claims) {
        EXPECT_EQ(taken, t.size - t.reserve) << t.name << ": the stations' shares fill it";
        return;
    }
    as(0);
    EXPECT_TRUE(c.claim(*this)) << t.name << ": root's next claim";
}

// A table declared without a row here would go untested.
TEST(FillRows, EveryDeclaredTableHasOne) {
    for (const shares::Table& t : shares::TABLES) {
        u64 rows = 0;
        for (const Filler& c : FILLERS) rows += c.table == t.id ? 1 : 0;
        EXPECT_EQ(rows, 1u) << t.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, Fill, ::testing::ValuesIn(FILLERS), [](const auto& info) {
    std::string n;
    for (const char* p = shares::of(info.param.table).name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

}  // namespace
