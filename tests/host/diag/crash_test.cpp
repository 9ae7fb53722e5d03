// Crash reports on an ofs RAM disk: the text of a kernel and a program
// report line by line, the file, its rights and the marker, reports within
// one second, each owner's place and a user's crash storm, a full disk, the
// reserve a user's report leaves to root, the RAM copy with its FNV-1a
// checksum (reference values of the published FNV test suite) and its
// rescue at the next boot.
#include "kernel/diag/crash.hpp"

#include <sys/stat.h>

#include <set>
#include <sstream>

#include "kernel/arch/cpu.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/lib/version.hpp"
#include "kernel/time/time.hpp"
#include "tests/host/fs/ofs_world.hpp"
#include "tests/host/lib/osym_table.hpp"

namespace {

using ofs_world::a;

constexpr u64 EPOCH = 1797000000;

class CrashReport : public ofs_world::Disk {
   protected:
    std::vector<u8> window = std::vector<u8>(crash::RAM_END - crash::RAM_BASE, 0);
    u64 regs[16] = {};
    u64 trace[2] = {0x5, 0x6};

    void SetUp() override {
        ofs_world::Disk::SetUp();
        crash::use_window(a(window.data()));
        kstate::set(kd, layout::TIME_BOOT_EPOCH, EPOCH);
        for (u64 i = 0; i < 16; ++i) regs[i] = 0x1000 + i;
    }
    void TearDown() override { crash::use_window(0); }

    u64 kernel(u64 trace_count = 2) {
        return crash::kern_bericht(kd, a(regs), 0xffff800000001234, 8, 0x246, 0x7fff0, 0x10, 0xe, 0x700000000000,
                                   14, a(trace), trace_count);
    }
    // A report on the process in task slot (0: root's).
    u64 program(const char* name, u64 slot = 0) {
        return crash::prog_bericht(kd, a(regs), 0x401000, 0x2b, 0x202, 0x7ffff000, 0x23, 4, 0x10, 14, slot, 42,
                                   name, a(trace), 1);
    }
    // The task the file system asks about.
    void current(u64 slot) { cpu::set(kd, cpu::here(kd), cpu::CURRENT, slot); }
    std::string text() {
        crash::State& s = crash::state(kd);
        return std::string(reinterpret_cast<const char*>(s.buf), s.length);
    }
    u64 ram(u64 off) { return *reinterpret_cast<u64*>(window.data() + off); }
    std::vector<std::string> lines(const std::string& t) {
        std::vector<std::string> out;
        std::stringstream ss(t);
        for (std::string l; std::getline(ss, l);) out.push_back(l);
        return out;
    }
};

u64 fnv(const std::string& s) {
    u64 h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = wrap_mul<u64>(h ^ c, 0x100000001b3ull);
    return h;
}

TEST_F(CrashReport, KernelReportTextWithoutFileSystem) {
    klog::say(kd, klog::INFO, "test", "eins");
    EXPECT_EQ(kernel(), 0u);
    std::vector<std::string> l = lines(text());
    std::string version(version::text(), version::len());
    const std::vector<std::string> want = {
        "=== VESK ABSTURZBERICHT (KERN) ===",
        "fassung: " + version,
        "zeit:  " + std::to_string(EPOCH),
        "kern:  0",
        "pid:   0",
        "-- register",
        "vektor 14  err 0x0000000e  cr2 0x0000700000000000",
        "rip 0xffff800000001234  cs 0x0008  rflags 0x00000246  rsp 0x000000000007fff0  ss 0x0010",
        "rax=0x0000000000001000 rbx=0x0000000000001001 rcx=0x0000000000001002 rdx=0x0000000000001003",
        "rsi=0x0000000000001004 rdi=0x0000000000001005 rbp=0x0000000000001006 rsp=0x0000000000001007",
        "r8 =0x0000000000001008 r9 =0x0000000000001009 r10=0x000000000000100a r11=0x000000000000100b",
        "r12=0x000000000000100c r13=0x000000000000100d r14=0x000000000000100e r15=0x000000000000100f",
        "-- rueckspur",
        "  #0 0x0000000000000005",
        "  #1 0x0000000000000006",
        "-- protokoll",
    };
    ASSERT_GE(l.size(), want.size() + 1);
    for (u64 i = 0; i < want.size(); ++i) EXPECT_EQ(l[i], want[i]) << i;
    EXPECT_NE(l[want.size()].find("I test: eins"), std::string::npos);
    EXPECT_EQ(text().back(), '\n');
    EXPECT_EQ(serial_out().find("absturz: bericht NICHT abgelegt\n"), serial_out().size() - 32);
    EXPECT_EQ(crash::versucht(kd), 1u);
    EXPECT_EQ(crash::gescheitert(kd), 1u);
    EXPECT_EQ(crash::geschrieben(kd), 0u);
    // The RAM copy stays, checked by an FNV-1a written here.
    EXPECT_EQ(ram(0), crash::RAM_MAGIC);
    EXPECT_EQ(std::memcmp(window.data(), "OSPANIK1", 8), 0);
    EXPECT_EQ(ram(8), text().size());
    EXPECT_EQ(ram(0x10), fnv(text()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(window.data() + 0x20), text().size()), text());
}

TEST_F(CrashReport, EmptyTraceAndEmptyLogAndProgramName) {
    EXPECT_EQ(kernel(0), 0u);
    std::string t = text();
    EXPECT_NE(t.find("-- rueckspur\n  (keine)\n-- protokoll\n"), std::string::npos);
    EXPECT_EQ(t.substr(t.size() - 13), "-- protokoll\n");
    EXPECT_EQ(crash::last_file(kd), 0u);
    program("");
    std::vector<std::string> l = lines(text());
    EXPECT_EQ(l[0], "=== VESK ABSTURZBERICHT (PROGRAMM) ===");
    EXPECT_EQ(l[4], "pid:   42");
    EXPECT_EQ(l[5], "prog:  ");
    EXPECT_EQ(l[6], "-- register");
    // The death is logged after the tail was taken.
    EXPECT_EQ(t.find("Programm gestorben"), std::string::npos);
    EXPECT_NE(last_log().find("E absturz: Programm gestorben, pid 42"), std::string::npos);
    // Without a file system a time of 0 still names the file.
    kstate::set(kd, layout::TIME_BOOT_EPOCH, 0);
    crash::filename(kd);
    EXPECT_STREQ(reinterpret_cast<const char*>(crash::last_file(kd)), "/var/crash/0.txt");
}

TEST_F(CrashReport, WrittenReportFileRightsAndMarker) {
    fresh(3, 2048);
    crash::init(kd);
    EXPECT_EQ(crash::open(kd), 0u);
    EXPECT_EQ(kernel(), 1u);
    std::string path = "/var/crash/" + std::to_string(EPOCH) + ".txt";
    EXPECT_STREQ(reinterpret_cast<const char*>(crash::last_file(kd)), path.c_str());
    EXPECT_EQ(get(path.c_str()), text());
    EXPECT_NE(serial_out().find("absturz: bericht  " + path + "  geschrieben " + std::to_string(text().size()) +
                                "  oktett\n"),
              std::string::npos);
    u64 dir = fs::path(kd, "/var/crash"), file = fs::path(kd, path.c_str()), neu = fs::path(kd, "/var/crash/NEU");
    EXPECT_EQ(fs::inode_mode(kd, dir), 0700u);
    EXPECT_EQ(fs::inode_uid(kd, dir), 0u);
    EXPECT_EQ(fs::inode_mode(kd, file), 0600u);
    EXPECT_EQ(fs::inode_uid(kd, file), 0u);
    EXPECT_EQ(fs::inode_gid(kd, file), 0u);
    EXPECT_NE(neu, 0u);
    EXPECT_EQ(fs::inode_size(kd, neu), 0u);
    EXPECT_EQ(ram(0), 0u);  // written: the RAM copy is dropped
    EXPECT_EQ(crash::open(kd), 1u);
    EXPECT_EQ(crash::brand_delete(kd), 1u);
    EXPECT_EQ(crash::open(kd), 0u);
    EXPECT_EQ(crash::brand_delete(kd), 0u);
    expect_clean();
}

// Further reports in the same second get names of their own, however many
// there are: no file already there is ever written over.
TEST_F(CrashReport, ReportsWithinOneSecond) {
    constexpr u64 TAKEN = 110;
    fresh(3, 4096);
    mk("/var", fs::T_DIR);
    mk("/var/crash", fs::T_DIR);
    auto at = [](u64 k) { return "/var/crash/" + std::to_string(EPOCH) + (k ? "-" + std::to_string(k) : "") + ".txt"; };
    ASSERT_EQ(put(at(0).c_str(), std::string(9000, 'x')), 9000u);
    EXPECT_EQ(program("eins"), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(crash::last_file(kd)), at(1).c_str());
    EXPECT_EQ(get(at(0).c_str()), std::string(9000, 'x'));
    EXPECT_EQ(get(at(1).c_str()), text());
    for (u64 k = 2; k <= TAKEN; ++k) ASSERT_EQ(put(at(k).c_str(), "y"), 1u) << k;
    EXPECT_EQ(program("zwei"), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(crash::last_file(kd)), at(TAKEN + 1).c_str());
    EXPECT_EQ(get(at(TAKEN + 1).c_str()), text());
    EXPECT_EQ(fs::inode_mode(kd, fs::path(kd, at(TAKEN + 1).c_str())), 0600u);
    for (u64 k = 2; k <= TAKEN; ++k) EXPECT_EQ(get(at(k).c_str()), "y") << k;
    expect_clean();
}

// Where each owner's reports go: the host's root's and the kernel's in
// /var/crash, a user's (a set-uid-root program it ran included) and a
// container's (its root included) in a directory of their own, as root's.
TEST_F(CrashReport, EachOwnerHasItsPlace) {
    struct Row {
        const char* what;
        u64 uid, euid, container;
        bool kernel;
        const char* path;  // after "/var/crash/", the second left out
    };
    const Row rows[] = {
        {"root's process", 0, 0, 0, false, ".txt"},
        {"the kernel", 1000, 1000, 0, true, "-1.txt"},
        {"a user's process", 1000, 1000, 0, false, "u1000/.txt"},
        {"a set-uid-root program the user ran", 1000, 0, 0, false, "u1000/-1.txt"},
        {"another user's process", 1001, 1001, 0, false, "u1001/.txt"},
        {"a container's root", 0, 0, 3, false, "c3/.txt"},
        {"a container's user", 1000, 1000, 3, false, "c3/-1.txt"},
    };
    constexpr u64 SLOT = 5;
    fresh(3, 4096);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        sched::tset(kd, SLOT, sched::f::uid, r.uid);
        sched::tset(kd, SLOT, sched::f::euid, r.euid);
        sched::tset(kd, SLOT, sched::f::container, r.container);
        current(SLOT);
        EXPECT_EQ(r.kernel ? kernel() : program("wo", SLOT), 1u);
        current(0);
        std::string want = std::string("/var/crash/") + r.path;
        want.insert(want.rfind('/') + 1, std::to_string(EPOCH));
        EXPECT_STREQ(reinterpret_cast<const char*>(crash::last_file(kd)), want.c_str());
        EXPECT_EQ(get(want.c_str()), text());
        u64 dir = fs::path(kd, want.substr(0, want.rfind('/')).c_str());
        EXPECT_EQ(fs::inode_mode(kd, dir), 0700u);
        EXPECT_EQ(fs::inode_uid(kd, dir), 0u);
        EXPECT_EQ(fs::inode_mode(kd, fs::path(kd, want.c_str())), 0600u);
    }
    expect_clean();
}

// A user's crash storm of more reports in one second than any name scheme
// with a last name: its reports go to its own directory, which keeps the
// newest USER_REPORTS of them; root's reports written before and in the
// middle of it and another user's stay whole, and no name is used twice.
TEST_F(CrashReport, AUsersStormKeepsItsNewestAndTouchesNobodyElses) {
    constexpr u64 USER = 5, OTHER = 6, STORM = 110, LATER = 3;
    fresh(3, 4096);
    for (auto [slot, uid] : {std::pair<u64, u64>{USER, 1000}, {OTHER, 1001}}) {
        sched::tset(kd, slot, sched::f::uid, uid);
        sched::tset(kd, slot, sched::f::euid, uid);
    }
    auto report = [&](const char* name, u64 slot) {
        EXPECT_EQ(program(name, slot), 1u) << name;
        return std::make_pair(std::string(reinterpret_cast<const char*>(crash::last_file(kd))), text());
    };
    std::vector<std::pair<std::string, std::string>> kept = {report("wurzel-a", 0), report("andere", OTHER)}, storm;
    for (u64 i = 0; i < STORM + LATER; ++i) {
        if (i == STORM - 5) kept.push_back(report("wurzel-b", 0));
        if (i == STORM) kstate::set(kd, layout::TIME_BOOT_EPOCH, EPOCH + 1);
        storm.push_back(report(("sturm-" + std::to_string(i)).c_str(), USER));
    }
    for (const auto& [path, t] : kept) EXPECT_EQ(get(path.c_str()), t) << path;
    EXPECT_EQ(kept[0].first, "/var/crash/" + std::to_string(EPOCH) + ".txt");
    EXPECT_EQ(kept[1].first, "/var/crash/u1001/" + std::to_string(EPOCH) + ".txt");
    EXPECT_EQ(kept[2].first, "/var/crash/" + std::to_string(EPOCH) + "-1.txt");
    std::set<std::string> names;
    for (u64 i = 0; i < storm.size(); ++i) {
        const auto& [path, t] = storm[i];
        EXPECT_TRUE(names.insert(path).second) << path << " used twice";
        EXPECT_EQ(path.rfind("/var/crash/u1000/", 0), 0u) << path;
        if (i + crash::USER_REPORTS < storm.size())
            EXPECT_EQ(fs::path_nofollow(kd, path.c_str()), 0u) << path;
        else
            EXPECT_EQ(get(path.c_str()), t) << path;
    }
    EXPECT_EQ(storm.back().first, "/var/crash/u1000/" + std::to_string(EPOCH + 1) + "-2.txt");
    EXPECT_EQ(storm[STORM - 1].first, "/var/crash/u1000/" + std::to_string(EPOCH) + "-109.txt");
    u64 dir = fs::path(kd, "/var/crash/u1000"), files = 0;
    u8 e[fs::BLOCK];
    for (u64 i = 0; fs::entry_at(kd, dir, i, a(e)) != 0; ++i) files += e[8] != '.';
    EXPECT_EQ(files, crash::USER_REPORTS);
    expect_clean();
}

// A link planted where the reports go is not followed: nothing is written
// through it and its target keeps its rights.
TEST_F(CrashReport, LinksOnTheWayAreNotFollowed) {
    fresh(3, 2048);
    u64 etc = mk("/etc", fs::T_DIR);
    fs::set_meta(kd, etc, 0755, 0, 0);
    mk("/var", fs::T_DIR);
    ASSERT_NE(fs::symlink_path(kd, "/etc", "/var/crash"), 0u);
    EXPECT_EQ(program("x"), 0u);
    EXPECT_EQ(fs::inode_mode(kd, etc), 0755u);
    EXPECT_EQ(fs::dir_entries(kd, etc), 2u);
    fs::unlink_path(kd, "/var/crash");
    mk("/var/crash", fs::T_DIR);
    mk("/secret", fs::T_FILE);
    put("/secret", "keep");
    std::string name = "/var/crash/" + std::to_string(EPOCH) + ".txt";
    ASSERT_NE(fs::symlink_path(kd, "/secret", name.c_str()), 0u);
    EXPECT_EQ(program("y"), 1u);
    EXPECT_EQ(get("/secret"), "keep");
    EXPECT_STREQ(reinterpret_cast<const char*>(crash::last_file(kd)),
                 ("/var/crash/" + std::to_string(EPOCH) + "-1.txt").c_str());
}

// A user's process fills the volume to the edge of root's reserve and
// crashes: its report is the user's write and stops there, whole or not at
// all, whichever task the file system meets; reports on root's processes and
// the kernel's own still take the reserve.
TEST_F(CrashReport, AUsersReportLeavesTheReserveToRoot) {
    constexpr u64 USER = 5;
    fresh(3, 2048);
    sched::tset(kd, USER, sched::f::uid, 1000);
    sched::tset(kd, USER, sched::f::euid, 1000);
    mk("/var", fs::T_DIR);
    mk("/var/crash", fs::T_DIR);
    ASSERT_EQ(put("/spare", std::string(fs::BLOCK, 's')), fs::BLOCK);
    current(USER);
    u64 big = mk("/big");
    ASSERT_NE(big, 0u);
    std::string chunk(8192, 'b');
    u64 off = 0;
    while (put(big, off, chunk) == chunk.size()) off += chunk.size();
    while (put(big, off, "b") == 1) ++off;
    u64 keep = fs::reserved_blocks(kd);
    ASSERT_GT(keep, 0u);
    ASSERT_EQ(fs::free_blocks(kd), keep);
    current(0);
    std::string name = "/var/crash/" + std::to_string(EPOCH) + ".txt";

    EXPECT_EQ(program("voll", USER), 0u);
    EXPECT_EQ(fs::free_blocks(kd), keep);
    EXPECT_EQ(fs::path_nofollow(kd, name.c_str()), 0u);
    EXPECT_EQ(fs::path_nofollow(kd, "/var/crash/u1000"), 0u);
    EXPECT_EQ(crash::gescheitert(kd), 1u);

    // Room for a part of the text only: nothing of it stays.
    ASSERT_TRUE(fs::unlink_path(kd, "/spare"));
    ASSERT_EQ(fs::free_blocks(kd), keep + 1);
    EXPECT_EQ(program("knapp", USER), 0u);
    ASSERT_GT(text().size(), fs::BLOCK);
    EXPECT_EQ(fs::free_blocks(kd), keep + 1);
    EXPECT_EQ(fs::path_nofollow(kd, name.c_str()), 0u);
    EXPECT_EQ(fs::path_nofollow(kd, "/var/crash/u1000"), 0u);
    EXPECT_EQ(crash::gescheitert(kd), 2u);
    EXPECT_EQ(serial_out().find("absturz: bericht  "), std::string::npos);

    EXPECT_EQ(program("wurzel", 0), 1u);
    EXPECT_EQ(get(name.c_str()), text());
    EXPECT_LT(fs::free_blocks(kd), keep);
    u64 left = fs::free_blocks(kd);
    current(USER);
    EXPECT_EQ(kernel(), 1u);
    EXPECT_LT(fs::free_blocks(kd), left);
    EXPECT_EQ(crash::geschrieben(kd), 2u);
    expect_clean();
}

TEST_F(CrashReport, FileSystemLockHeldKeepsTheRamCopy) {
    fresh(3, 2048);
    u64 token = fs::enter(kd);
    EXPECT_EQ(kernel(), 0u);
    fs::leave(kd, token);
    EXPECT_NE(serial_out().find("absturz: Dateisystem gesperrt, kein Bericht\n"), std::string::npos);
    EXPECT_EQ(crash::gescheitert(kd), 1u);
    EXPECT_EQ(crash::versucht(kd), 0u);
    EXPECT_EQ(fs::path(kd, "/var/crash"), 0u);
    EXPECT_EQ(ram(0), crash::RAM_MAGIC);
    std::string saved = text();

    // The next boot: a fresh state block over the same disk and RAM.
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    kstate::set(kd, layout::TIME_BOOT_EPOCH, EPOCH + 60);
    EXPECT_EQ(crash::ram_retten(kd), 1u);
    EXPECT_NE(serial_out().find("absturz: bericht aus dem speicher gerettet\n"), std::string::npos);
    std::string path = "/var/crash/" + std::to_string(EPOCH + 60) + ".txt";
    EXPECT_EQ(get(path.c_str()), saved);
    EXPECT_NE(saved.find("zeit:  " + std::to_string(EPOCH) + "\n"), std::string::npos);
    EXPECT_EQ(ram(0), 0u);
    crash::init(kd);
    EXPECT_EQ(crash::open(kd), 1u);
    EXPECT_EQ(crash::ram_retten(kd), 0u);
}

TEST_F(CrashReport, RescueRefusesBadCopies) {
    struct Row {
        const char* what;
        u64 length;
        bool damage;
        u64 result;
        const char* said;
    };
    const Row rows[] = {
        {"8192 bytes", 8192, false, 0, "absturz: bericht aus dem speicher gerettet\nabsturz: bericht NICHT abgelegt\n"},
        {"8193 bytes", 8193, false, 0, ""},
        {"empty", 0, false, 0, ""},
        {"one byte changed", 100, true, 0, "absturz: speicherbericht verworfen (pruefsumme)\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fake::m().com1.sent.clear();
        std::string t(r.length < 8200 ? r.length : 0, 'q');
        std::memcpy(window.data() + 0x20, t.data(), t.size());
        std::memcpy(window.data(), "OSPANIK1", 8);
        std::memcpy(window.data() + 8, &r.length, 8);
        u64 sum = fnv(t);
        std::memcpy(window.data() + 0x10, &sum, 8);
        if (r.damage) window[0x20 + 7] ^= 1;
        EXPECT_EQ(crash::ram_retten(kd), r.result);
        EXPECT_EQ(serial_out(), r.said);
        // Only a copy that could not be written stays for the next boot.
        EXPECT_EQ(ram(0), r.length == 8192 ? crash::RAM_MAGIC : 0u);
        if (r.length == 8192) EXPECT_EQ(crash::state(kd).length, 8192u);
    }
    std::memcpy(window.data(), "OSPANIK2", 8);
    fake::m().com1.sent.clear();
    EXPECT_EQ(crash::ram_retten(kd), 0u);
    EXPECT_EQ(serial_out(), "");
}

// Trace entries through the built-in symbol table: name, the low 16 bits of
// the offset and the source line; an address no symbol covers in full hex.
TEST_F(CrashReport, TraceEntriesNameFunctionsAndLines) {
    std::vector<u8> t = osym_table::make({{0x100000, "crash.knall_c"}, {0x200000, "kmain.kernel_main"}},
                                         {{0x100000, (0u << 20) | 357}, {0x200000, (1u << 20) | 21}},
                                         {"crash.cpp", "kmain.cpp"}, 0x100000, 0x300000);
    ksymtab::use_table(reinterpret_cast<u64>(t.data()), t.size());
    u64 addrs[] = {0x100024, 0x212345, 0xFFFFF, 0x400000};
    crash::state(kd).length = 0;
    crash::spur(kd, a(addrs), 4);
    ksymtab::use_table(0, 0);
    EXPECT_EQ(text(),
              "-- rueckspur\n"
              "  #0 crash.knall_c+0x0024 (crash.cpp:357)\n"
              "  #1 kmain.kernel_main+0x2345 (kmain.cpp:21)\n"
              "  #2 0x00000000000fffff\n"
              "  #3 0x0000000000400000\n");
}

TEST(CrashSum, FnvReferenceValues) {
    const std::pair<const char*, u64> rows[] = {
        {"", 0xcbf29ce484222325ull}, {"a", 0xaf63dc4c8601ec8cull}, {"foobar", 0x85944171f73967e8ull}};
    for (auto [s, h] : rows) EXPECT_EQ(crash::ram_sum(reinterpret_cast<u64>(s), std::strlen(s)), h) << s;
}

TEST_F(CrashReport, LongLogIsCut) {
    for (int i = 0; i < 120; ++i) klog::say(kd, klog::WARN, "lang", std::string(80, 'L').c_str());
    u64 big[16];
    for (u64& b : big) b = 0x1234;
    crash::kern_bericht(kd, a(regs), 0, 8, 0, 0, 0x10, 0, 0, 13, a(big), 16);
    std::string t = text();
    EXPECT_LE(t.size(), crash::MAX_LEN);
    std::vector<std::string> l = lines(t);
    u64 logged = 0;
    for (const std::string& s : l) logged += s.find(" W lang: ") != std::string::npos ? 1 : 0;
    if (t.find("  ... (abgeschnitten)\n") == std::string::npos) EXPECT_EQ(logged, crash::LOG_LINES);
    EXPECT_LE(logged, crash::LOG_LINES);
}

}  // namespace
