// AF_UNIX sockets and memfd objects as a store: tables and their limits,
// names, queues, rings across the wrap, passed descriptors, freeing.
#include <gtest/gtest.h>

#include <set>

#include <string>

#include "kernel/fs/file.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using namespace unixsock;

struct Unix : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    fake::Arena arena{16 << 20};
    void SetUp() override {
        ASSERT_NE(arena.base(), 0u);
        fake::boot_machine(arena, kd);
        file::init(kd);
        init(kd);
    }
    u64 addr(const std::string& s) { return reinterpret_cast<u64>(s.data()); }
    u64 bind(u64 s, const std::string& name, u64 ctr = 0, u64 uid = 0) {
        return bind_path(kd, s, addr(name), name.size(), ctr, uid);
    }
    // A connected pair through a listener named name: {client, server}.
    std::pair<u64, u64> pair(const std::string& name) {
        u64 l = sock_new(kd, 1);
        EXPECT_EQ(bind(l, name), 0u);
        EXPECT_EQ(listen_on(kd, l), 0u);
        u64 c = sock_new(kd, 1);
        EXPECT_EQ(connect_to(kd, c, find_listener(kd, addr(name), name.size(), 0)), 0u);
        u64 n = accept_from(kd, l);
        EXPECT_LT(n, SOCKETS);
        return {c, n};
    }
    std::string recv(u64 s, u64 n) {
        std::string out(n, '\0');
        out.resize(recv_bytes(kd, s, reinterpret_cast<u64>(out.data()), n));
        return out;
    }
};

TEST_F(Unix, TableAndNameLimits) {
    for (u64 i = 0; i < SOCKETS; ++i) EXPECT_EQ(sock_new(kd, 1), i);
    EXPECT_EQ(sock_new(kd, 1), NO_SOCKET);
    for (u64 i = 0; i < NAMES; ++i) EXPECT_EQ(bind(i, "n" + std::to_string(i)), 0u);
    EXPECT_EQ(bind(20, "another"), errno_::enospc);
    EXPECT_EQ(bind(21, "n3"), errno_::eaddrinuse);
    EXPECT_EQ(bind(22, ""), errno_::einval);
    EXPECT_EQ(bind(22, std::string(109, 'x')), errno_::einval);
    EXPECT_EQ(bind(3, "second"), errno_::einval);  // one name per socket
    sock_free(kd, 3);
    EXPECT_EQ(bind(21, "n3"), 0u);  // the name is free again
    EXPECT_EQ(socks_live(kd), 31u);
}

// A user's sockets, accepted ones counted against the listener's user.
TEST_F(Unix, SocketsKeepAShareAndTheRootReserve) {
    constexpr u64 ALICE = 1000, BOB = 2000, CAROL = 3000;
    u64 l = sock_new(kd, 1, ALICE);
    ASSERT_EQ(bind(l, "dienst"), 0u);
    ASSERT_EQ(listen_on(kd, l), 0u);
    u64 c = sock_new(kd, 1, BOB);
    ASSERT_EQ(connect_to(kd, c, find_listener(kd, addr("dienst"), 6, 0)), 0u);
    EXPECT_LT(accept_from(kd, l), SOCKETS);
    u64 n = 2;  // Alice's listener and the accepted one
    while (sock_new(kd, 1, ALICE) != NO_SOCKET) ++n;
    EXPECT_EQ(n, SOCK_SHARE);
    n = 1;
    while (sock_new(kd, 1, BOB) != NO_SOCKET) ++n;
    EXPECT_EQ(n, SOCK_SHARE);
    n = 0;
    while (sock_new(kd, 1, CAROL) != NO_SOCKET) ++n;
    EXPECT_EQ(n, SOCKETS - 2 * SOCK_SHARE - SOCK_RESERVE) << "Carol leaves the reserve";
    n = 0;
    while (sock_new(kd, 1, sched::NO_SHARE) != NO_SOCKET) ++n;
    EXPECT_EQ(n, SOCK_RESERVE);
}

// A connection's rings are its users' frames: at the frame reserve a
// user's accept is refused and the caller stays queued, the host root's
// goes on into the reserve.
TEST_F(Unix, RingsOfAUsersConnectionStopAtTheFrameReserve) {
    constexpr u64 ALICE = 1000, BOB = 2000;
    u64 l = sock_new(kd, 1, ALICE);
    ASSERT_EQ(bind(l, "dienst"), 0u);
    ASSERT_EQ(listen_on(kd, l), 0u);
    u64 c = sock_new(kd, 1, BOB);
    ASSERT_EQ(connect_to(kd, c, find_listener(kd, addr("dienst"), 6, 0)), 0u);
    u64 refusals = kstate::get(kd, layout::MEM_USER_REFUSALS);
    kstate::set(kd, layout::MEM_USER_RESERVE, mem::frames_free(kd));
    u64 before = mem::frames_free(kd);
    EXPECT_EQ(accept_from(kd, l), NO_SOCKET);
    EXPECT_GT(kstate::get(kd, layout::MEM_USER_REFUSALS), refusals);
    EXPECT_EQ(mem::frames_free(kd), before) << "no frame of the refused pair kept";
    EXPECT_TRUE(pending(kd, l)) << "the caller waits for a later accept";
    auto [rc, rn] = pair("wurzel");
    EXPECT_EQ(send_bytes(kd, rc, addr(std::string("hallo")), 5), 5u) << "the host's root takes the reserve";
    EXPECT_EQ(recv(rn, 5), "hallo");
    kstate::set(kd, layout::MEM_USER_RESERVE, 0);
    u64 n = accept_from(kd, l);
    ASSERT_LT(n, SOCKETS);
    EXPECT_EQ(send_bytes(kd, c, addr(std::string("da")), 2), 2u);
    EXPECT_EQ(recv(n, 2), "da");
}

TEST_F(Unix, NamesMatchExactly) {
    u64 l = sock_new(kd, 1);
    ASSERT_EQ(bind(l, std::string(108, 'y')), 0u);  // all 108 bytes kept
    ASSERT_EQ(listen_on(kd, l), 0u);
    std::string full(108, 'y');
    EXPECT_EQ(find_listener(kd, addr(full), 108, 0), l);
    EXPECT_EQ(find_listener(kd, addr(full), 107, 0), NO_SOCKET);
    u64 m = sock_new(kd, 1);
    bind(m, "/a//b");
    listen_on(kd, m);
    std::string single = "/a/b";
    EXPECT_EQ(find_listener(kd, addr(single), single.size(), 0), NO_SOCKET);
}

TEST_F(Unix, NamesBelongToTheirContainerAndRecordTheirOwner) {
    std::string name = "/run/svc";
    u64 host = sock_new(kd, 1), member = sock_new(kd, 1), thief = sock_new(kd, 1), other = sock_new(kd, 1);
    ASSERT_EQ(bind(host, name, 0, 0), 0u);
    ASSERT_EQ(listen_on(kd, host), 0u);
    // The same text in container 2 is a name of its own.
    ASSERT_EQ(bind(member, name, 2, 1000), 0u);
    ASSERT_EQ(listen_on(kd, member), 0u);
    struct Case {
        u64 ctr, want;
    } cases[] = {{0, host}, {2, member}, {3, NO_SOCKET}};
    for (const Case& c : cases) EXPECT_EQ(find_listener(kd, addr(name), name.size(), c.ctr), c.want) << c.ctr;
    EXPECT_EQ(name_owner(kd, host), 0u);
    EXPECT_EQ(name_owner(kd, member), 1000u);
    EXPECT_EQ(name_ctr(kd, member), 2u);
    EXPECT_EQ(name_owner(kd, thief), ~0ull);
    // A live name cannot be taken, by another user or in another way.
    EXPECT_EQ(bind(thief, name, 0, 1000), errno_::eaddrinuse);
    EXPECT_EQ(bind(thief, name, 2, 0), errno_::eaddrinuse);
    // The member's name ends with its socket; the host's stays.
    sock_free(kd, member);
    EXPECT_EQ(find_listener(kd, addr(name), name.size(), 2), NO_SOCKET);
    EXPECT_EQ(find_listener(kd, addr(name), name.size(), 0), host);
    EXPECT_EQ(bind(other, name, 2, 1001), 0u);
    EXPECT_EQ(name_owner(kd, other), 1001u);
}

// Page lists live in leaf frames the object owns: a second leaf comes with
// page 513, goes when the object shrinks below it, and every frame comes
// back with the object.
TEST_F(Unix, MemfdPageListsSpanLeaves) {
    u64 before = mem::frames_free(kd);
    u64 m = shm_new(kd);
    ASSERT_LT(m, SHMS);
    const u64 n = SHM_LEAF_PAGES + 3;
    ASSERT_EQ(shm_grow(kd, m, n), 0u);
    EXPECT_EQ(shm_pages(kd, m), n);
    EXPECT_EQ(before - mem::frames_free(kd), n + 2) << "the pages and two leaves";
    std::set<u64> seen;
    for (u64 i = 0; i < n; ++i) {
        u64 f = shm_frame(kd, m, i);
        ASSERT_NE(f, 0u) << i;
        EXPECT_EQ(kstate::get(f, 4096 - 8), 0u) << i;
        seen.insert(f);
    }
    EXPECT_EQ(seen.size(), n);
    EXPECT_EQ(shm_frame(kd, m, n), 0u);
    EXPECT_EQ(shm_grow(kd, m, SHM_PAGES + 1), errno_::enospc);
    EXPECT_EQ(shm_pages(kd, m), n);
    shm_shrink(kd, m, SHM_LEAF_PAGES);
    EXPECT_EQ(shm_pages(kd, m), SHM_LEAF_PAGES);
    EXPECT_EQ(before - mem::frames_free(kd), SHM_LEAF_PAGES + 1) << "the second leaf went with its pages";
    EXPECT_EQ(shm_grow(kd, m, SHM_LEAF_PAGES + 1), 0u);
    EXPECT_NE(shm_frame(kd, m, SHM_LEAF_PAGES), 0u);
    shm_free(kd, m);
    EXPECT_EQ(mem::frames_free(kd), before);
}

TEST_F(Unix, MemfdFramesAreChargedToTheCreatorsContainer) {
    constexpr u64 C = 2;
    ctr::mem_limit_set(kd, C, 50);
    u64 a = shm_new(kd, C), b = shm_new(kd, C), host = shm_new(kd, 0);
    EXPECT_EQ(shm_ctr(kd, a), C);
    EXPECT_EQ(shm_truncate(kd, a, 40 * 4096), 0u);
    EXPECT_EQ(ctr::mem_used(kd, C), 40u);
    // Past the limit: refused whole, the object and the charge unchanged.
    EXPECT_EQ(shm_truncate(kd, b, 20 * 4096), errno_::enomem);
    EXPECT_EQ(shm_pages(kd, b), 0u);
    EXPECT_EQ(ctr::mem_used(kd, C), 40u);
    EXPECT_EQ(shm_truncate(kd, b, 10 * 4096), 0u);
    EXPECT_EQ(ctr::mem_used(kd, C), 50u);
    // The host's object is nobody's charge.
    EXPECT_EQ(shm_truncate(kd, host, 100 * 4096), 0u);
    EXPECT_EQ(ctr::mem_used(kd, C), 50u);
    // A shorter size keeps the pages; freeing gives the charge back.
    EXPECT_EQ(shm_truncate(kd, a, 4096), 0u);
    EXPECT_EQ(ctr::mem_used(kd, C), 50u);
    shm_unref(kd, a);
    EXPECT_EQ(ctr::mem_used(kd, C), 10u);
    shm_free(kd, b);
    EXPECT_EQ(ctr::mem_used(kd, C), 0u);
    // A reused slot belongs to its new creator.
    u64 again = shm_new(kd, 0);
    EXPECT_EQ(shm_ctr(kd, again), 0u);
    EXPECT_EQ(shm_truncate(kd, again, 60 * 4096), 0u);
    EXPECT_EQ(ctr::mem_used(kd, C), 0u);
}

TEST_F(Unix, ListenAndConnectErrors) {
    u64 s = sock_new(kd, 1);
    EXPECT_EQ(listen_on(kd, s), errno_::einval);  // unbound
    EXPECT_EQ(listen_on(kd, 31), errno_::ebadf);
    bind(s, "srv");
    EXPECT_EQ(find_listener(kd, addr(std::string("srv")), 3, 0), NO_SOCKET);  // bound, not listening
    u64 c = sock_new(kd, 1);
    EXPECT_EQ(connect_to(kd, c, s), errno_::econnrefused);
}

TEST_F(Unix, RingFillsAtCapacityAndWraps) {
    auto [c, n] = pair("ring");
    std::string big(5000, 'a');
    EXPECT_EQ(send_bytes(kd, c, addr(big), 5000), 4031u);
    EXPECT_EQ(room(kd, n), 0u);
    EXPECT_EQ(send_bytes(kd, c, addr(big), 10), 0u);
    EXPECT_EQ(recv(n, 4000).size(), 4000u);
    std::string tail(60, 'b');
    EXPECT_EQ(send_bytes(kd, c, addr(tail), 60), 60u);  // writes across the end
    EXPECT_EQ(waiting(kd, n), 91u);
    EXPECT_EQ(recv(n, 100), std::string(31, 'a') + tail);
    EXPECT_FALSE(pending(kd, n));
}

TEST_F(Unix, PeerGoneKeepsUnreadBytes) {
    auto [c, n] = pair("gone");
    std::string msg = "last words";
    send_bytes(kd, c, addr(msg), msg.size());
    sock_free(kd, c);
    EXPECT_EQ(sock_state(kd, n), S_PEER_CLOSED);
    EXPECT_TRUE(peer_gone(kd, n));
    EXPECT_EQ(recv(n, 64), msg);
    EXPECT_EQ(send_bytes(kd, n, addr(msg), 1), errno_::epipe);
    EXPECT_EQ(push_fd(kd, n, 1), errno_::epipe);
}

TEST_F(Unix, PassedDescriptorsAndTheirReferences) {
    auto [c, n] = pair("fds");
    u64 of = file::open_alloc(kd, file::K_PIPE_R, 0, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(push_fd(kd, c, of), 0u);
    EXPECT_EQ(push_fd(kd, c, of), errno_::eagain);
    EXPECT_EQ(file::open_refs(kd, of), 5u);
    EXPECT_EQ(fd_waiting(kd, n), 4u);
    EXPECT_EQ(pop_fd(kd, n), of);
    file::open_unref(kd, of);
    sock_free(kd, n);  // three still queued: three references dropped
    EXPECT_EQ(file::open_refs(kd, of), 1u);
}

// A socket whose last reference waits in another socket's queue goes with it.
TEST_F(Unix, ObjectsFreedThroughAQueue) {
    auto [c, n] = pair("carrier");
    u64 passed = sock_new(kd, 1);
    u64 of = file::open_alloc(kd, file::K_UNIX, passed, file::RDWR);
    ASSERT_EQ(push_fd(kd, c, of), 0u);
    file::open_unref(kd, of);  // the sender closes its descriptor
    EXPECT_EQ(sock_used(kd, passed), 1u);
    u64 frames = mem::frames_free(kd);
    sock_free(kd, n);  // the queue's reference was the last
    EXPECT_EQ(sock_used(kd, passed), 0u);
    EXPECT_FALSE(file::open_used(kd, of));
    EXPECT_EQ(mem::frames_free(kd), frames + 1);
}

TEST_F(Unix, QueuesNeverKeepFreedSockets) {
    u64 l = sock_new(kd, 1);
    bind(l, "q");
    listen_on(kd, l);
    u64 a = sock_new(kd, 1), b = sock_new(kd, 1);
    connect_to(kd, a, l);
    connect_to(kd, a, l);  // a repeated connect queues it once
    connect_to(kd, b, l);
    sock_free(kd, a);
    u64 n = accept_from(kd, l);
    EXPECT_EQ(sock_peer(kd, n), b);
    EXPECT_FALSE(pending(kd, l));
}

TEST_F(Unix, MemfdGrowTruncateAndSeals) {
    u64 m = shm_new(kd);
    ASSERT_LT(m, SHMS);
    EXPECT_EQ(shm_truncate(kd, m, 10), 0u);
    EXPECT_EQ(shm_pages(kd, m), 1u);
    u64 f = shm_frame(kd, m, 0);
    kstate::set8(f + 5, 0x77);
    kstate::set8(f + 100, 0x55);
    EXPECT_EQ(shm_truncate(kd, m, 0), 0u);  // keeps the page, zeroes what lay past 0
    EXPECT_EQ(shm_pages(kd, m), 1u);
    EXPECT_EQ(shm_truncate(kd, m, 200), 0u);
    EXPECT_EQ(kstate::get8(f + 5), 0u);
    EXPECT_EQ(kstate::get8(f + 100), 0u);
    EXPECT_EQ(shm_truncate(kd, m, SHM_PAGES * 4096 + 1), errno_::enospc);
    EXPECT_EQ(shm_add_seals(kd, m, SEAL_WRITE), errno_::einval);  // never accepted and ignored
    EXPECT_EQ(shm_add_seals(kd, m, SEAL_SHRINK), 0u);
    EXPECT_EQ(shm_seals(kd, m), SEAL_SHRINK);
    u64 frames = mem::frames_free(kd);
    shm_ref(kd, m);
    shm_unref(kd, m);
    EXPECT_EQ(shm_used(kd, m), 1u);
    shm_unref(kd, m);
    EXPECT_EQ(shm_used(kd, m), 0u);
    EXPECT_EQ(mem::frames_free(kd), frames + 2) << "its page and the leaf that listed it";
    for (u64 i = 0; i < SHMS; ++i) EXPECT_LT(shm_new(kd), SHMS);
    EXPECT_EQ(shm_new(kd), NO_SHM);
    EXPECT_EQ(shms_live(kd), SHMS);
}

// Memory objects: one user holds at most its share, users together leave
// the last entries to the host's root, and a freed object counts no more.
TEST_F(Unix, MemoryObjectsKeepSharesAndTheRootsReserve) {
    constexpr u64 ALICE = 1000, BOB = 1001, CAROL = 1002;
    std::vector<u64> alice;
    for (u64 i = 0; i < SHM_SHARE; ++i) alice.push_back(shm_new(kd, 0, ALICE));
    for (u64 m : alice) ASSERT_LT(m, SHMS);
    EXPECT_EQ(shm_new(kd, 0, ALICE), NO_SHM) << "past the share";
    for (u64 i = 0; i < SHM_SHARE; ++i) ASSERT_LT(shm_new(kd, 0, BOB), SHMS);
    u64 carol = 0;
    while (shm_new(kd, 0, CAROL) < SHMS) ++carol;
    EXPECT_EQ(carol, SHMS - 2 * SHM_SHARE - SHM_RESERVE) << "users stop where the root's reserve begins";
    for (u64 i = 0; i < SHM_RESERVE; ++i) EXPECT_LT(shm_new(kd), SHMS) << "the host's root takes the reserve";
    EXPECT_EQ(shm_new(kd), NO_SHM);
    shm_unref(kd, alice[0]);
    EXPECT_EQ(shm_new(kd, 0, ALICE), NO_SHM) << "the freed entry is the reserve now";
    EXPECT_LT(shm_new(kd), SHMS);
}

TEST_F(Unix, FullTablesMakeRoomWhenFreed) {
    for (u64 i = 0; i < SOCKETS; ++i) ASSERT_EQ(sock_new(kd, 1), i);
    EXPECT_EQ(sock_new(kd, 1), NO_SOCKET);
    sock_free(kd, 17);
    EXPECT_EQ(sock_new(kd, 1), 17u);
    EXPECT_EQ(sock_new(kd, 1), NO_SOCKET);
    for (u64 i = 0; i < NAMES; ++i) ASSERT_EQ(bind(i, "n" + std::to_string(i)), 0u);
    EXPECT_EQ(bind(NAMES, "late"), errno_::enospc);
    sock_free(kd, 4);  // its name goes with it
    EXPECT_EQ(bind(NAMES, "late"), 0u);
    EXPECT_EQ(bind(NAMES + 1, "later"), errno_::enospc);

    for (u64 m = 0; m < SHMS; ++m) ASSERT_EQ(shm_new(kd), m);
    EXPECT_EQ(shm_new(kd), NO_SHM);
    shm_unref(kd, 9);
    EXPECT_EQ(shms_live(kd), SHMS - 1);
    EXPECT_EQ(shm_new(kd), 9u);
    EXPECT_EQ(shm_new(kd), NO_SHM);
}

}  // namespace
