// The identity calls: the set-id transition rules as a table over the
// (real, effective, saved) triple, the getres copies, umask and the
// supplementary-group calls with their user-memory checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/klog.hpp"
#include "kernel/modewords.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/two_cpus.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

// The expected failure returns, each a negated errno made by err.
const u64 PERM = err(errno_::eperm), INVAL = err(errno_::einval), FAULT = err(errno_::efault);
// The full 64-bit all-ones value; 0xFFFFFFFF is an ordinary id, as one row of the table checks.
constexpr u64 M = ~0ull;  // the unchanged marker
constexpr u64 CWD = u64(-100);  // AT_FDCWD

// The real, effective and saved ids as one value; the defaulted == compares all three at once.
struct Ids {
    u64 r, e, s;
    bool operator==(const Ids&) const = default;
};

class Ident : public World {
   public:
    // set writes a triple into the uid fields of task ME, and now reads them back in the same
    // order.
    void set(Ids i) {
        sched::tset(kd(), ME, f::uid, i.r);
        sched::tset(kd(), ME, f::euid, i.e);
        sched::tset(kd(), ME, f::suid, i.s);
    }
    Ids now() { return {sched::tget(kd(), ME, f::uid), sched::tget(kd(), ME, f::euid), sched::tget(kd(), ME, f::suid)}; }
    // The counter of set-id changes; UserIdTransitions checks that it grows by one only when a
    // call returns 0.
    u64 setids() { return kstate::get(kd(), layout::PERM_COUNTERS + perm::c::setids); }
};

// One table row: the call, the triple before, up to three arguments, the expected return and the
// triple after.
struct IdCase {
    const char* what;
    int call;  // 0 setuid(a), 1 setreuid(a, b), 2 setresuid(a, b, c)
    Ids before;
    u64 a, b, c;
    u64 result;
    Ids after;
};

TEST_F(Ident, UserIdTransitions) {
    // In these rows, a caller with euid 0 may set any value, and its setuid sets all three. Anyone
    // else may only choose among its current real, effective and saved ids: its setuid changes the
    // effective id only, and a refused call changes nothing. setreuid copies the new effective id
    // to the saved id when a real id is given, or when the effective id becomes something other
    // than the old real id. So {1000, 2000, 3000} with (M, 1000) keeps the saved 3000.
    const IdCase cases[] = {
        {"root setuid sets all three", 0, {0, 0, 0}, 1000, 0, 0, 0, {1000, 1000, 1000}},
        {"root setuid with the marker stores it", 0, {0, 0, 0}, M, 0, 0, 0, {M, M, M}},
        {"user setuid to a stranger", 0, {1000, 1000, 1000}, 2000, 0, 0, PERM, {1000, 1000, 1000}},
        {"32-bit all-ones is an id, not the marker", 0, {1000, 1000, 1000}, 0xFFFFFFFF, 0, 0, PERM,
         {1000, 1000, 1000}},
        {"user setuid to its saved id changes euid only", 0, {1000, 1000, 0}, 0, 0, 0, 0, {1000, 0, 0}},
        {"euid 0 counts as root", 0, {1000, 0, 1000}, 5, 0, 0, 0, {5, 5, 5}},
        {"uid 0 euid 1000 may take back euid 0", 0, {0, 1000, 1000}, 0, 0, 0, 0, {0, 0, 1000}},
        {"setreuid(marker, marker)", 1, {1000, 1000, 1000}, M, M, 0, 0, {1000, 1000, 1000}},
        {"setreuid(real, marker) saves euid", 1, {1000, 2000, 3000}, 1000, M, 0, 0, {1000, 2000, 2000}},
        {"setreuid swap", 1, {1000, 2000, 2000}, 2000, 1000, 0, 0, {2000, 1000, 1000}},
        {"setreuid(marker, old real) keeps saved", 1, {1000, 2000, 3000}, M, 1000, 0, 0, {1000, 1000, 3000}},
        {"setreuid(marker, saved) moves saved", 1, {1000, 2000, 3000}, M, 3000, 0, 0, {1000, 3000, 3000}},
        {"setreuid refused effective", 1, {1000, 2000, 3000}, 1000, 4000, 0, PERM, {1000, 2000, 3000}},
        {"setresuid three markers", 2, {1000, 2000, 3000}, M, M, M, 0, {1000, 2000, 3000}},
        {"setresuid rotate", 2, {1000, 2000, 3000}, 3000, 1000, 2000, 0, {3000, 1000, 2000}},
        {"setresuid refused saved changes nothing", 2, {1000, 2000, 3000}, 2000, 1000, 9, PERM,
         {1000, 2000, 3000}},
        {"root setresuid anything", 2, {0, 0, 0}, 7, 8, 9, 0, {7, 8, 9}},
    };
    for (const IdCase& c : cases) {
        set(c.before);
        u64 n = setids(), r = 0;
        // do_setre and do_setres take the three field ids, so the same code serves the gid calls
        // in the next test.
        if (c.call == 0) r = sys::do_setuid(kd(), ME, c.a);
        else if (c.call == 1) r = sys::do_setre(kd(), ME, c.a, c.b, f::uid, f::euid, f::suid);
        else r = sys::do_setres(kd(), ME, c.a, c.b, c.c, f::uid, f::euid, f::suid);
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_TRUE(now() == c.after) << c.what << ": " << now().r << " " << now().e << " " << now().s;
        // Only a successful call adds one to the set-id counter.
        EXPECT_EQ(setids(), n + (c.result == 0 ? 1 : 0)) << c.what;
    }
}

// Group ids follow the same rules, but root is still decided by euid.
TEST_F(Ident, GroupIdsAndRootByEuid) {
    // euid 1000, with real and effective gid 100 and saved gid 50.
    sched::tset(kd(), ME, f::euid, 1000);
    for (u64 fl : {f::gid, f::egid, f::sgid}) sched::tset(kd(), ME, fl, 100);
    sched::tset(kd(), ME, f::sgid, 50);
    // 0 is none of the caller's group ids, so a non-root setgid is refused.
    EXPECT_EQ(sys::do_setgid(kd(), ME, 0), PERM);
    // Taking the saved gid changes the effective gid only; the real gid stays 100.
    EXPECT_EQ(sys::do_setgid(kd(), ME, 50), 0u);
    EXPECT_EQ(sched::tget(kd(), ME, f::egid), 50u);
    EXPECT_EQ(sched::tget(kd(), ME, f::gid), 100u);
    // A saved gid of 7 is not among 100, 100 and 50, so the whole call is refused.
    EXPECT_EQ(sys::do_setres(kd(), ME, 100, 100, 7, f::gid, f::egid, f::sgid), PERM);
    EXPECT_EQ(sched::tget(kd(), ME, f::egid), 50u) << "a refused saved gid changes nothing";
    // With euid 0 the caller counts as root for the gid calls too, and setgid sets the real and
    // saved gids as well.
    sched::tset(kd(), ME, f::euid, 0);
    EXPECT_EQ(sys::do_setgid(kd(), ME, 7), 0u);
    EXPECT_EQ(sched::tget(kd(), ME, f::gid), 7u);
    EXPECT_EQ(sched::tget(kd(), ME, f::sgid), 7u);
}

TEST_F(Ident, GetresWritesLow32BitsWhereAsked) {
    set({0x100000005, 6, 7});
    const u64 P = USER + 0x100;
    // Filling 16 bytes with 0xAA makes a skipped slot visible.
    std::memset(at(P), 0xAA, 16);
    // Each id goes to its own 4-byte slot. The euid address is 0, so that slot stays untouched.
    EXPECT_EQ(sys::do_getres(kd(), ME, P, 0, P + 8, f::uid, f::euid, f::suid), 0u);
    EXPECT_EQ(get32(P), 5u);
    EXPECT_EQ(get32(P + 4), 0xAAAAAAAAu) << "no address, no write";
    EXPECT_EQ(get32(P + 8), 7u);
    // A read-only page for one of the slots fails the whole call.
    EXPECT_EQ(sys::do_getres(kd(), ME, P, RO_PAGE, P + 8, f::uid, f::euid, f::suid), FAULT);
    EXPECT_EQ(sys::do_getres(kd(), ME, UNMAPPED, 0, 0, f::uid, f::euid, f::suid), FAULT);
}

TEST_F(Ident, UmaskKeepsTwelveBits) {
    // umask returns the old mask. 07777 is kept whole, while 0170022 keeps only its low 12 bits,
    // 022.
    EXPECT_EQ(sys::do_umask(kd(), ME, 07777), 0u);
    EXPECT_EQ(sys::do_umask(kd(), ME, 0), 07777u);
    EXPECT_EQ(sys::do_umask(kd(), ME, 0170022), 0u);
    EXPECT_EQ(sys::do_umask(kd(), ME, 0), 022u);
}

TEST_F(Ident, SupplementaryGroups) {
    // Three 8-byte entries. The third needs more than 32 bits and comes back whole below.
    const u64 L = USER + 0x200;
    u64 want[3] = {10, 20, 0x123456789};
    std::memcpy(at(L), want, sizeof want);
    sched::tset(kd(), ME, f::euid, 1000);
    // A non-root caller is refused, even for a count of 17.
    EXPECT_EQ(sys::do_setgroups(kd(), ME, 3, L), PERM);
    EXPECT_EQ(sys::do_setgroups(kd(), ME, 17, L), PERM) << "refused before the count is looked at";
    sched::tset(kd(), ME, f::euid, 0);
    // For root, 17 entries are refused as too many; 3 and 0 are accepted below.
    EXPECT_EQ(sys::do_setgroups(kd(), ME, 17, L), INVAL);
    // Starting 8 bytes before UNMAPPED, the first entry is readable but the second is not.
    EXPECT_EQ(sys::do_setgroups(kd(), ME, 2, UNMAPPED - 8), FAULT) << "runs off the end of the readable pages";
    EXPECT_EQ(sys::do_setgroups(kd(), ME, 2, UNMAPPED), FAULT);
    EXPECT_EQ(sys::do_setgroups(kd(), ME, 3, L), 0u);
    // The change shows as one in the suppset walk stat.
    EXPECT_EQ(perm::walk_stat(kd(), perm::w::suppset), 1u);
    EXPECT_TRUE(sched::groups_has(kd(), ME, 0x123456789));

    // Clearing 32 bytes lets the check below see that the fourth slot is left alone.
    std::memset(at(L), 0, 32);
    // A size of 0 returns the count without touching the unmapped address.
    EXPECT_EQ(sys::do_getgroups(kd(), ME, 0, UNMAPPED), 3u) << "size 0 only counts";
    // A size smaller than the count, 2 against 3, is refused.
    EXPECT_EQ(sys::do_getgroups(kd(), ME, 2, L), INVAL);
    EXPECT_EQ(sys::do_getgroups(kd(), ME, 3, UNMAPPED), FAULT);
    // A larger size writes the 3 entries and returns 3.
    EXPECT_EQ(sys::do_getgroups(kd(), ME, 4, L), 3u);
    u64 got[4];
    std::memcpy(got, at(L), sizeof got);
    EXPECT_EQ(got[0], 10u);
    EXPECT_EQ(got[2], 0x123456789u);
    EXPECT_EQ(got[3], 0u) << "8 bytes per group, nothing past the count";
    // A count of 0 with address 0 empties the list, and the count then reads 0.
    EXPECT_EQ(sys::do_setgroups(kd(), ME, 0, 0), 0u);
    EXPECT_EQ(sys::do_getgroups(kd(), ME, 0, 0), 0u);
}

// ---- chmod, chown and access on ofs nodes -----------------------------------

class FileIds : public World {
   public:
    // A ram disk of 4096 sectors of 512 bytes, formatted afresh for each test.
    std::vector<u8> img = std::vector<u8>(4096 * 512, 0);
    std::vector<u8> cwds = std::vector<u8>(32 * 0x200, 0);  // stands in for the frame run
    const u64 P = USER + 0x300;  // a path in user memory
    const u64 ACCES = err(errno_::eacces), NOENT = err(errno_::enoent), ROFS = err(errno_::erofs);

    void SetUp() override {
        World::SetUp();
        klog::init(kd());
        // ram_init takes the disk's size as a count of 512-byte sectors.
        blk::ram_init(kd(), reinterpret_cast<u64>(img.data()), img.size() / 512);
        ASSERT_TRUE(fs::format_as(kd(), 3, 128));
        kstate::set(kd(), layout::CWD_TABLE_PTR, reinterpret_cast<u64>(cwds.data()));
        // / and /d are 0755 and owned by root. x is 0640, owned by uid 1000 and gid 200, while the
        // task runs as 1000:100, its owner but outside its group.
        fs::set_meta(kd(), fs::path(kd(), "/"), 0755, 0, 0);
        d = fs::create_path(kd(), "/d", fs::T_DIR);
        x = fs::create_path(kd(), "/d/x", fs::T_FILE);
        fs::set_meta(kd(), d, 0755, 0, 0);
        fs::set_meta(kd(), x, 0640, 1000, 200);
        as(1000, 100);
    }
    void as(u64 uid, u64 gid) {
        for (u64 fl : {f::uid, f::euid, f::suid}) sched::tset(kd(), ME, fl, uid);
        for (u64 fl : {f::gid, f::egid, f::sgid}) sched::tset(kd(), ME, fl, gid);
    }
    // Writes the string and its NUL at P and returns P, so each call overwrites the previous path.
    u64 path(const char* p) {
        put(P, std::string(p) + '\0');
        return P;
    }
    u64 d = 0, x = 0;
    u64 mode() { return fs::inode_mode(kd(), x); }
};

TEST_F(FileIds, ChmodByOwnerOnlyAndTheGroupBit) {
    // The owner may chmod, but set-group-id is dropped, so 07777 becomes 05777.
    EXPECT_EQ(sys::do_chmod(kd(), ME, path("/d/x"), 07777), 0u);
    EXPECT_EQ(mode(), 05777u) << "owner outside the file's group loses set-group-id";
    // The file's group becomes 100, the caller's gid.
    fs::set_owner(kd(), x, 1000, 100);
    EXPECT_EQ(sys::do_chmod(kd(), ME, path("/d/x"), 02750), 0u);
    EXPECT_EQ(mode(), 02750u) << "its own group keeps it";
    as(2000, 100);
    // uid 2000 is not the owner.
    EXPECT_EQ(sys::do_chmod(kd(), ME, path("/d/x"), 0777), PERM);
    // With noperm in the mode word the chmod goes through, and the refusal shows only as one more
    // in perm::denied.
    kstate::mode_add(kd(), mode::noperm);
    u64 denied = perm::denied(kd());
    EXPECT_EQ(sys::do_chmod(kd(), ME, path("/d/x"), 0600), 0u);
    EXPECT_EQ(perm::denied(kd()), denied + 1);
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(sys::do_chmod(kd(), ME, path("/d/none"), 0600), NOENT);
    EXPECT_EQ(sys::do_chmod(kd(), ME, path(""), 0600), NOENT) << "an empty path names nothing";
}

TEST_F(FileIds, ChownRules) {
    // Both set-id bits are set before the chowns.
    fs::set_mode(kd(), x, 06750);
    EXPECT_EQ(sys::do_chown(kd(), ME, path("/d/x"), 1000, M), PERM) << "not even to itself";
    EXPECT_EQ(sys::do_chown(kd(), ME, path("/d/x"), M, 7), PERM) << "not its egid";
    // The owner may change the group to its own egid 100, while the marker leaves the owner as it
    // is.
    EXPECT_EQ(sys::do_chown(kd(), ME, path("/d/x"), M, 100), 0u);
    EXPECT_EQ(mode(), 0750u) << "a non-root change clears both set-id bits";
    as(0, 0);
    fs::set_mode(kd(), x, 06750);
    // The working directory is /, so "x" names /x, which does not exist.
    EXPECT_EQ(sys::do_chown(kd(), ME, path("x"), 5, 6), NOENT) << "relative to /";
    EXPECT_EQ(sys::do_chown(kd(), ME, path("/d/x"), 5, 6), 0u);
    EXPECT_EQ(fs::inode_uid(kd(), x), 5u);
    EXPECT_EQ(fs::inode_gid(kd(), x), 6u);
    EXPECT_EQ(mode(), 06750u) << "root keeps them";
    // Only the two successful chowns are counted.
    EXPECT_EQ(kstate::get(kd(), layout::PERM_COUNTERS + perm::c::chowns), 2u);
}

// chown follows a link named last; lchown and fchownat with
// AT_SYMLINK_NOFOLLOW change the link itself.
TEST_F(FileIds, LchownLeavesTheLinkTarget) {
    as(0, 0);
    // /d/l is a link to /d/x.
    u64 link = fs::symlink_path(kd(), "/d/x", "/d/l");
    ASSERT_NE(link, 0u);
    struct Row {
        const char* what;
        // Each row's call, with the uid expected on the link and on x after it.
        u64 (*call)(Kd, u64, u64, u64, u64);
        u64 link_uid, file_uid;
    } rows[] = {
        {"lchown", [](Kd k, u64 t, u64 p, u64 u, u64 g) { return sys::do_lchown(k, t, p, u, g); }, 11, 1000},
        {"fchownat nofollow", [](Kd k, u64 t, u64 p, u64 u, u64 g) { return sys::do_fchownat(k, t, CWD, p, u, g, 0x100); },
         12, 1000},
        {"fchownat", [](Kd k, u64 t, u64 p, u64 u, u64 g) { return sys::do_fchownat(k, t, CWD, p, u, g, 0); }, 12, 13},
        {"chown", [](Kd k, u64 t, u64 p, u64 u, u64 g) { return sys::do_chown(k, t, p, u, g); }, 12, 14},
    };
    // Each row passes the next uid from 11 on. lchown and fchownat with 0x100 set the link to 11
    // and 12; the following calls move x to 13 and 14.
    u64 uid = 11;
    for (const Row& r : rows) {
        EXPECT_EQ(r.call(kd(), ME, path("/d/l"), uid++, M), 0u) << r.what;
        EXPECT_EQ(fs::inode_uid(kd(), link), r.link_uid) << r.what;
        EXPECT_EQ(fs::inode_uid(kd(), x), r.file_uid) << r.what;
    }
    EXPECT_EQ(sys::do_lchown(kd(), ME, path("/d/none"), 1, 1), NOENT);
}

// fchownat takes a relative path from its directory descriptor, an
// absolute one as it stands, and with AT_EMPTY_PATH the descriptor itself.
TEST_F(FileIds, FchownatStartsAtItsDirectory) {
    as(0, 0);
    // A /x at the root, so a lookup that started in the wrong place would change it.
    fs::create_path(kd(), "/x", fs::T_FILE);
    fs::create_path(kd(), "/d/e", fs::T_DIR);
    u64 deep = fs::create_path(kd(), "/d/e/y", fs::T_FILE);
    fs::set_meta(kd(), fs::path(kd(), "/d/e"), 0755, 0, 0);
    u64 dfd = sys::do_open(kd(), ME, path("/d"), 0x10000, 0);  // O_DIRECTORY
    ASSERT_LT(dfd, 64u);
    u64 efd = sys::do_open(kd(), ME, path("/d/e"), 0x10000, 0);
    ASSERT_LT(efd, 64u);
    // ffd names a regular file, not a directory.
    u64 ffd = sys::do_open(kd(), ME, path("/d/x"), 0, 0);
    ASSERT_LT(ffd, 64u);
    struct Row {
        const char* what;
        u64 dirfd;
        const char* p;
        u64 flags, result, node;
    } rows[] = {
        {"x below /d", dfd, "x", 0, 0, x},
        {"e/y below /d", dfd, "e/y", 0, 0, deep},
        {"../x from /d/e", efd, "../x", 0, 0, x},
        {"absolute path ignores the descriptor", efd, "/d/x", 0, 0, x},
        {"empty path names the descriptor", efd, "", 0x1000, 0, fs::path(kd(), "/d/e")},
        {"empty path without the flag", efd, "", 0, NOENT, 0},
        {"not a directory", ffd, "x", 0, err(errno_::enotdir), 0},
        {"closed descriptor", 40, "x", 0, err(errno_::ebadf), 0},
        {"unknown flag", dfd, "x", 0x2, INVAL, 0},
    };
    // Row i expects uid 20 + i on its node. Failing rows name no node and skip the check, but
    // still use up a uid. 0x1000 is the AT_EMPTY_PATH flag, and 0x2 is refused.
    u64 uid = 20;
    for (const Row& r : rows) {
        EXPECT_EQ(sys::do_fchownat(kd(), ME, r.dirfd, path(r.p), uid, M, r.flags), r.result) << r.what;
        if (r.node != 0) EXPECT_EQ(fs::inode_uid(kd(), r.node), uid) << r.what;
        ++uid;
    }
    // /x at the root kept uid 0 through every row.
    EXPECT_EQ(fs::inode_uid(kd(), fs::path(kd(), "/x")), 0u) << "never the working directory's x";
    // fchmodat and faccessat read the descriptor the same way.
    EXPECT_EQ(sys::do_fchmodat(kd(), ME, dfd, path("x"), 0604), 0u);
    // fchmodat from dfd reached /d/x.
    EXPECT_EQ(mode(), 0604u);
    EXPECT_EQ(sys::do_fchmodat(kd(), ME, ffd, path("x"), 0600), err(errno_::enotdir));
    // As 3000:300 the caller falls under others, and x's 0604 gives others read but not write.
    as(3000, 300);
    EXPECT_EQ(sys::do_faccessat(kd(), ME, efd, path("../x"), 4), 0u);
    EXPECT_EQ(sys::do_faccessat(kd(), ME, efd, path("../x"), 2), ACCES);
    EXPECT_EQ(sys::do_faccessat(kd(), ME, efd, path("none"), 0), NOENT);
    // CWD is AT_FDCWD, and the working directory here is /.
    EXPECT_EQ(sys::do_faccessat(kd(), ME, CWD, path("d/x"), 4), 0u) << "from the working directory /";
}

// A confined task's descriptor path is taken as seen from inside its root,
// and ".." from it stops at the root.
TEST_F(FileIds, AtCallsOfAConfinedTaskStayBelowItsRoot) {
    as(0, 0);
    fs::create_path(kd(), "/x", fs::T_FILE);
    fs::create_path(kd(), "/d/e", fs::T_DIR);
    u64 out = fs::create_path(kd(), "/d/e/x", fs::T_FILE);
    // A descriptor for the host's /, opened before the task joins the container.
    u64 rootfd = sys::do_open(kd(), ME, path("/"), 0x10000, 0);
    ASSERT_LT(rootfd, 64u);
    // A container rooted at /d, joined by ME; from inside it, "/e" names /d/e.
    u64 c = ctr::alloc(kd());
    ASSERT_TRUE(ctr::root_set(kd(), c, reinterpret_cast<u64>("/d")));
    ctr::set_ctr(kd(), ME, c);
    u64 efd = sys::do_open(kd(), ME, path("/e"), 0x10000, 0);
    ASSERT_LT(efd, 64u);
    // Three ".." steps from /d/e stop at the root /d, so the path names /d/x, not /x.
    EXPECT_EQ(sys::do_fchownat(kd(), ME, efd, path("../../../x"), 31, M, 0), 0u);
    EXPECT_EQ(fs::inode_uid(kd(), x), 31u) << "/d/x: the root's own x";
    EXPECT_EQ(fs::inode_uid(kd(), fs::path(kd(), "/x")), 0u);
    EXPECT_EQ(sys::do_fchownat(kd(), ME, efd, path("x"), 32, M, 0), 0u);
    // "x" from efd names /d/e/x.
    EXPECT_EQ(fs::inode_uid(kd(), out), 32u);
    EXPECT_EQ(sys::do_fchownat(kd(), ME, rootfd, path("x"), 33, M, 0), ACCES)
        << "a directory opened before entering lies outside the root";
}

TEST_F(FileIds, AccessUsesRealIdsAndSearchesTheWay) {
    // 6 asks for read and write; x is 0640 and owned by the caller.
    EXPECT_EQ(sys::do_access(kd(), ME, path("/d/x"), 6), 0u);
    // 1 asks for execute, and x has no execute bit.
    EXPECT_EQ(sys::do_access(kd(), ME, path("/d/x"), 1), ACCES);
    sched::tset(kd(), ME, f::uid, 3000);  // euid still 1000: access asks for the real ids
    sched::tset(kd(), ME, f::gid, 300);
    // The real ids 3000:300 fall under others, which get nothing on 0640.
    EXPECT_EQ(sys::do_access(kd(), ME, path("/d/x"), 4), ACCES);
    EXPECT_EQ(sys::do_access(kd(), ME, path("/d/x"), 0), 0u) << "exists";
    // /d is owned by root, so 0700 leaves uid 3000 no search permission.
    fs::set_mode(kd(), d, 0700);
    EXPECT_EQ(sys::do_access(kd(), ME, path("/d/x"), 0), ACCES) << "no search on /d";
    // The walk fails at /d before the missing name is looked up, so the result is ACCES, not
    // NOENT.
    EXPECT_EQ(sys::do_access(kd(), ME, path("/d/none"), 0), ACCES) << "refused before the lookup";
    as(0, 0);
    // 7 includes execute, and 0640 has no execute bit for anyone.
    EXPECT_EQ(sys::do_access(kd(), ME, path("/d/x"), 7), ACCES) << "root cannot run a file without x bits";
    EXPECT_EQ(sys::do_access(kd(), ME, path("/d/x"), 6), 0u);
    EXPECT_EQ(sys::do_access(kd(), ME, UNMAPPED, 0), FAULT);
    EXPECT_EQ(sys::do_access(kd(), ME, path(""), 0), NOENT) << "an empty path names nothing";
}

// The user's chmod or chown checks its own file; before the change, its
// other thread (task OTHER on CPU 0) unlinks the file and root's process
// makes a 0600 file that takes the freed inode. The unlink waits for the
// change, which reaches the user's file only: root's file stays as root
// made it.
class Interleaved : public FileIds {
   public:
    static constexpr u64 ROOTS = 4;  // root's process
    const u64 Q = USER + 0x500;      // the other thread's path
    // seam is a plain function pointer, so it reaches the fixture through this static.
    static inline Interleaved* self = nullptr;
    fake::TwoCpus* cpus = nullptr;
    bool seam_ran = false, waited = false;
    // unlinked starts at 1, so a seam that never ran fails the check for 0.
    u64 unlinked = 1, made = 0;

    void SetUp() override {
        FileIds::SetUp();
        // Root's process sits in slot 4 with pid 10, its own handles and its own file table;
        // SCHED_WORDS is raised to ROOTS + 1.
        process(ROOTS, 10, sched::READY);
        handle::clear_task(kd(), ROOTS, 10);
        file::init_task(kd(), ROOTS);
        kstate::set(kd(), layout::SCHED_WORDS, ROOTS + 1);
        sched::tset(kd(), OTHER, f::page_root, space.root);  // a thread of the same process
        // The thread also runs as uid 1000, the owner of the user's file.
        for (u64 fl : {f::uid, f::euid, f::suid}) sched::tset(kd(), OTHER, fl, 1000);
        // Tasks that may sleep, as in the kernel, so the tree lock is taken;
        // a clock that stands still keeps a waiter spinning until let in.
        kstate::set(kd(), layout::TSC_KHZ, 1000000);
        fake::m().cycle_step = 0;
        // Slot 31 is the idle task of both CPUs.
        sched::tset(kd(), 31, f::kind, sched::KIND_IDLE);
        for (u64 c : {0u, 1u}) cpu::set(kd(), c, cpu::IDLE, 31);
        // /d becomes sticky and writable by all, so root's process can create there and the
        // owner's thread can unlink.
        fs::set_mode(kd(), d, 01777);
        self = this;
    }
    void TearDown() override {
        // Clears the seam and the self pointer, so no later test calls into a destroyed fixture.
        sys::id_seam = nullptr;
        self = nullptr;
        FileIds::TearDown();
    }
    // Runs on CPU 0.
    void unlink_and_create() {
        // Each step runs as the current task of CPU 0: first the thread, then root's process.
        cpu::set(kd(), 0, cpu::CURRENT, OTHER);
        unlinked = sys::do_unlink(kd(), OTHER, Q);
        cpu::set(kd(), 0, cpu::CURRENT, ROOTS);
        u64 fd = sys::open_named(kd(), ROOTS, "/d/r", 0x41, 0600);  // O_WRONLY | O_CREAT
        // The inode now named /d/r, compared with x by the test.
        made = fs::path(kd(), "/d/r");
        sys::do_close(kd(), ROOTS, fd);
    }
    // Called by the id calls between their check and their change. It acts once per row, hands the
    // unlink and the create to CPU 0, and records whether CPU 0 had to wait.
    static void seam(Kd) {
        Interleaved* t = self;
        if (t->seam_ran) return;
        t->seam_ran = true;
        t->waited = t->cpus->waits_on_cpu0([t] { t->unlink_and_create(); });
    }
};

TEST_F(Interleaved, NoUnlinkAndCreateComeBetweenTheCheckAndTheChange) {
    struct Row {
        const char* what;
        u64 (*call)(Kd, u64, u64);
    } rows[] = {
        {"chmod", [](Kd k, u64 t, u64 p) { return sys::do_chmod(k, t, p, 04777); }},
        {"fchmodat", [](Kd k, u64 t, u64 p) { return sys::do_fchmodat(k, t, CWD, p, 04777); }},
        {"chown to its own group", [](Kd k, u64 t, u64 p) { return sys::do_chown(k, t, p, M, 100); }},
        {"lchown", [](Kd k, u64 t, u64 p) { return sys::do_lchown(k, t, p, M, 100); }},
        {"fchownat", [](Kd k, u64 t, u64 p) { return sys::do_fchownat(k, t, CWD, p, M, 100, 0); }},
    };
    for (const Row& r : rows) {
        // Each row starts with /d/r gone and /d/x back as 0640, owned by 1000:200, because the
        // previous row unlinked x and its inode was reused.
        fs::unlink_path(kd(), "/d/r");
        if (fs::path(kd(), "/d/x") == 0) x = fs::create_path(kd(), "/d/x", fs::T_FILE);
        fs::set_meta(kd(), x, 0640, 1000, 200);
        // The thread's path names the same file as the user's call.
        put(Q, std::string("/d/x") + '\0');
        seam_ran = waited = false;
        made = 0;
        // A new pair of CPUs for each row, with ME on CPU 1 and the thread on CPU 0.
        fake::TwoCpus two(kd());
        cpus = &two;
        cpu::set(kd(), 1, cpu::CURRENT, ME);
        cpu::set(kd(), 0, cpu::CURRENT, OTHER);
        sys::id_seam = &Interleaved::seam;
        EXPECT_EQ(r.call(kd(), ME, path("/d/x")), 0u) << r.what;
        two.join();
        sys::id_seam = nullptr;
        ASSERT_TRUE(seam_ran) << r.what;
        EXPECT_TRUE(waited) << r.what << ": the unlink waits for the change";
        EXPECT_EQ(unlinked, 0u) << r.what;
        // The create reused the freed inode, so made equals x.
        ASSERT_EQ(made, x) << r.what << ": root's file took the user's inode";
        // Root's file is still 0600 and owned by 0:0, so neither 04777 nor group 100 reached it.
        EXPECT_EQ(fs::inode_mode(kd(), made), 0600u) << r.what;
        EXPECT_EQ(fs::inode_uid(kd(), made), 0u) << r.what;
        EXPECT_EQ(fs::inode_gid(kd(), made), 0u) << r.what;
        // CPU 0 goes back to ME before the next row.
        cpu::set(kd(), 0, cpu::CURRENT, ME);
    }
}

// A set-id bit gives only what the host's root granted: a task in a
// container sets none, by chmod or by the mode it creates with, and a
// change of owner or of contents (a write, a truncate) by anyone but the
// host's root takes both away. The host's users keep the ordinary rule on
// their own files. A regular file gets a new name only from its owner, or
// from one who may read and write it while it has no set-id bit, so a
// user keeps no name of root's set-uid program after root removed it.
TEST_F(FileIds, SetIdBitsComeOnlyFromTheHostsRoot) {
    enum Act { CHMOD, CHOWN, WRITE, OPEN_CREAT, CREAT, MKDIR, TRUNC, FTRUNC, LINK };
    struct Row {
        const char* what;
        bool boxed;  // the task is a member of a container rooted at /d
        // The caller's uid, also used as its gid; the owner and group of x; and x's mode before
        // the act.
        u64 uid, file_uid, before;
        Act act;
        u64 arg, after;  // after: the mode of x, or of the node a create made
        // The expected return, 0 unless the row is refused.
        u64 answer = 0;
    } rows[] = {
        {"host root sets both", false, 0, 0, 0755, CHMOD, 06755, 06755},
        {"host user on its own file", false, 1000, 1000, 0755, CHMOD, 04755, 04755},
        {"container root on its file", true, 0, 0, 0755, CHMOD, 06755, 0755},
        {"container root keeps the sticky bit", true, 0, 0, 0755, CHMOD, 07777, 01777},
        {"container user on its own file", true, 1000, 1000, 0755, CHMOD, 04755, 0755},
        {"container root re-modes host root's set-uid file", true, 0, 0, 04755, CHMOD, 04711, 0711},
        {"host root's chown keeps them", false, 0, 0, 06755, CHOWN, 0, 06755},
        {"container root's chown takes them", true, 0, 0, 06755, CHOWN, 0, 0755},
        {"host root's write keeps them", false, 0, 0, 06777, WRITE, 0, 06777},
        {"container root's write takes them", true, 0, 0, 06777, WRITE, 0, 0777},
        {"host user's write takes them", false, 1000, 1000, 04777, WRITE, 0, 0777},
        // Creates, with umask 022.
        {"host root's open O_CREAT keeps them", false, 0, 0, 0, OPEN_CREAT, 06777, 06755},
        {"host user's open O_CREAT on its own group", false, 1000, 0, 0, OPEN_CREAT, 06755, 06755},
        {"container root's open O_CREAT", true, 0, 0, 0, OPEN_CREAT, 06755, 0755},
        {"container user's open O_CREAT", true, 1000, 0, 0, OPEN_CREAT, 04755, 0755},
        {"host root's creat keeps them", false, 0, 0, 0, CREAT, 04755, 04755},
        {"container root's creat", true, 0, 0, 0, CREAT, 06755, 0755},
        {"host user's mkdir takes its mode", false, 1000, 0, 0, MKDIR, 0700, 0700},
        {"host root's mkdir keeps them", false, 0, 0, 0, MKDIR, 06755, 06755},
        {"container root's mkdir", true, 0, 0, 0, MKDIR, 06777, 0755},
        {"container user's mkdir", true, 1000, 0, 0, MKDIR, 02755, 0755},
        // Truncates.
        {"host root's open O_TRUNC keeps them", false, 0, 0, 06755, TRUNC, 0, 06755},
        {"host user's open O_TRUNC takes them", false, 1000, 1000, 04755, TRUNC, 0, 0755},
        {"container root's open O_TRUNC takes them", true, 0, 0, 06755, TRUNC, 0, 0755},
        {"host root's ftruncate keeps them", false, 0, 0, 06755, FTRUNC, 0, 06755},
        {"host user's ftruncate takes them", false, 1000, 1000, 06775, FTRUNC, 0, 0775},
        {"container root's ftruncate takes them", true, 0, 0, 04755, FTRUNC, 0, 0755},
        // Links to x as /d/l.
        {"host user links root's set-uid program", false, 1000, 0, 04755, LINK, 0, 04755, PERM},
        {"host user links root's file it may not write", false, 1000, 0, 0644, LINK, 0, 0644, PERM},
        {"host user links root's file it may write", false, 1000, 0, 0666, LINK, 0, 0666},
        {"host user links its own set-uid program", false, 1000, 1000, 04755, LINK, 0, 04755},
        {"host root links a user's file", false, 0, 1000, 0600, LINK, 0, 0600},
        {"container root links root's set-uid program", true, 0, 0, 04755, LINK, 0, 04755, PERM},
        {"container user links a set-gid program of its uid", true, 1000, 1000, 02755, LINK, 0, 02755},
    };
    // The container's root is /d, so a task inside it names x as /x.
    u64 c = ctr::alloc(kd());
    ASSERT_TRUE(ctr::root_set(kd(), c, reinterpret_cast<u64>("/d")));
    // /d is 0777 and owned by root, so every uid in the table can create in it.
    fs::set_meta(kd(), d, 0777, 0, 0);
    // B holds the 3 bytes to write, and Q holds the second path.
    const u64 B = USER + 0x600, Q = USER + 0x680;
    put(B, "neu");
    // Syscall register slots for the CREAT case.
    u64 frame[16] = {};
    for (const Row& r : rows) {
        // The task leaves the container first, so the cleanup's host paths resolve.
        ctr::set_ctr(kd(), ME, 0);
        fs::unlink_path(kd(), "/d/n");
        fs::unlink_path(kd(), "/d/l");
        // x gets the row's mode, and both its owner and group become file_uid.
        fs::set_meta(kd(), x, r.before, r.file_uid, r.file_uid);
        as(r.uid, r.uid);
        // With umask 022, creates lose group and other write, so 06777 becomes 06755.
        sched::tset(kd(), ME, f::umask, 022);
        if (r.boxed) ctr::set_ctr(kd(), ME, c);
        // Inside the container /d is /, so /x is /d/x and /n is /d/n.
        u64 p = path(r.boxed ? "/x" : "/d/x");
        put(Q, std::string(r.boxed ? "/n" : "/d/n") + '\0');
        u64 got = 0, made = 0;
        switch (r.act) {
        case CHMOD: got = sys::do_chmod(kd(), ME, p, r.arg); break;
        case CHOWN: got = sys::do_chown(kd(), ME, p, r.arg, r.arg); break;
        case WRITE:
        case TRUNC:
        case FTRUNC: {
            u64 fd = sys::do_open(kd(), ME, p, r.act == TRUNC ? 01001 : 1, 0);  // O_WRONLY (| O_TRUNC)
            ASSERT_LT(fd, 64u) << r.what;
            if (r.act == WRITE) EXPECT_EQ(sys::do_write(kd(), ME, fd, B, 3), 3u) << r.what;
            // ftruncate to 1 byte. WRITE and TRUNC leave got at 0, and only their effect on x's
            // mode is checked.
            if (r.act == FTRUNC) got = sys::do_ftruncate(kd(), ME, fd, 1);
            sys::do_close(kd(), ME, fd);
            break;
        }
        case OPEN_CREAT: {
            u64 fd = sys::do_open(kd(), ME, Q, 0101, r.arg);  // O_WRONLY | O_CREAT
            ASSERT_LT(fd, 64u) << r.what;
            sys::do_close(kd(), ME, fd);
            made = fs::path(kd(), "/d/n");
            break;
        }
        case CREAT: {
            // creat goes through the syscall entry: the path and mode go in rdi and rsi of the
            // frame, and 85, the x86-64 creat number, is routed to invoke.
            sys::fset(reinterpret_cast<u64>(frame), sys::slot::rdi, Q);
            sys::fset(reinterpret_cast<u64>(frame), sys::slot::rsi, r.arg);
            u64 fd = sys::invoke(kd(), ME, sys::route(85, reinterpret_cast<u64>(frame)));
            ASSERT_LT(fd, 64u) << r.what;
            sys::do_close(kd(), ME, fd);
            made = fs::path(kd(), "/d/n");
            break;
        }
        case MKDIR:
            got = sys::do_mkdir(kd(), ME, Q, r.arg);
            made = fs::path(kd(), "/d/n");
            break;
        case LINK:
            // For links, Q names /d/l, the new name for x.
            put(Q, std::string(r.boxed ? "/l" : "/d/l") + '\0');
            got = sys::do_link(kd(), ME, p, Q);
            // /d/l exists exactly when the row expects success.
            EXPECT_EQ(fs::path(kd(), "/d/l") != 0, r.answer == 0) << r.what;
            break;
        }
        EXPECT_EQ(got, r.answer) << r.what;
        // Creates are checked on the new node, including that its owner is the caller; the other
        // acts are checked on x's mode.
        if (r.act == OPEN_CREAT || r.act == CREAT || r.act == MKDIR) {
            ASSERT_NE(made, 0u) << r.what;
            EXPECT_EQ(fs::inode_mode(kd(), made), r.after) << r.what;
            EXPECT_EQ(fs::inode_uid(kd(), made), r.uid) << r.what;
        } else {
            EXPECT_EQ(mode(), r.after) << r.what;
        }
    }
}

TEST_F(FileIds, DescriptorsMustBeOfsNodes) {
    // Descriptor 9 is not open.
    EXPECT_EQ(sys::do_fchmod(kd(), ME, 9, 0600), err(errno_::ebadf));
    EXPECT_EQ(sys::do_fchown(kd(), ME, 0, M, M), INVAL) << "a console descriptor";
}

TEST_F(FileIds, ChdirGetcwdAndRelativePaths) {
    const u64 B = USER + 0x700;
    // chdir refuses a regular file.
    EXPECT_EQ(sys::do_chdir(kd(), ME, path("/d/x")), err(errno_::enotdir));
    EXPECT_EQ(sys::do_chdir(kd(), ME, path("/d")), 0u);
    // "/d" and its NUL need 3 bytes; getcwd returns that length, the NUL included.
    EXPECT_EQ(sys::do_getcwd(kd(), ME, B, 2), err(errno_::erange)) << "no room for the NUL";
    EXPECT_EQ(sys::do_getcwd(kd(), ME, B, 64), 3u);
    EXPECT_EQ(get(B, 3), std::string("/d\0", 3));
    EXPECT_EQ(sys::do_access(kd(), ME, path("x"), 4), 0u) << "relative to /d";
    EXPECT_EQ(sys::do_chdir(kd(), ME, path("..")), 0u);
    // "/" with its NUL is 2 bytes.
    EXPECT_EQ(sys::do_getcwd(kd(), ME, B, 64), 2u);
    // /d is root's and now 0700, so uid 1000 cannot search it.
    fs::set_mode(kd(), d, 0700);
    EXPECT_EQ(sys::do_chdir(kd(), ME, path("d")), ACCES) << "no search permission on the directory";
    // /d/.. passes through /d, so it fails as well.
    EXPECT_EQ(sys::do_chdir(kd(), ME, path("/d/..")), ACCES) << "nor through it";
}

}  // namespace
