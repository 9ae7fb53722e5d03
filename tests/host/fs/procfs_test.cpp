// procfs: names, listings and the texts of the global and the per-process
// files, with the numbers compared against what the kernel reports through
// its own accessors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/diag/hwid.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/procfs.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/brand.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;
using procfs::node;

// The fixture builds a two-entry mount table by hand. Entry 0 is an ofs root on device 1 with root
// inode 1 and no disk; entry 1 is procfs at /proc, whose index 1 every p_ call below passes.
class ProcFs : public World {
   protected:
    void SetUp() override {
        World::SetUp();
        klog::init(kd());
        vfs::init(kd());
        // A root mount without a disk behind it is enough for the table.
        ASSERT_EQ(mnt::alloc(kd(), true), 0u);
        mnt::set(kd(), 0, mnt::f::kind, vfs::K_OFS);
        mnt::set(kd(), 0, mnt::f::dev, 1);
        mnt::set_path(kd(), 0, "/");
        mnt::set_root(kd(), 0, 1);
        ASSERT_EQ(vfs::mount_at(kd(), vfs::K_PROC, 0, 0, 0, "/proc", 0), vfs::NONE);  // no ofs: no directory
        ASSERT_EQ(mnt::alloc(kd(), false), 1u);
        mnt::set(kd(), 1, mnt::f::kind, vfs::K_PROC);
        mnt::set_path(kd(), 1, "/proc");
        mnt::set_root(kd(), 1, procfs::node_root(kd()));
    }
    // Reads up to n bytes at off and shrinks the string to the count returned. The default 8192 is
    // above the 4000-byte cap the writers keep.
    std::string read(u64 id, u64 off = 0, u64 n = 8192) {
        std::string s(n, '\0');
        s.resize(procfs::p_read(kd(), 1, id, off, reinterpret_cast<u64>(s.data()), n));
        return s;
    }
    std::string read(const char* path) { return read(look(path)); }
    u64 look(const char* path) { return procfs::p_lookup(kd(), 1, path); }
    // Asks readdir for entry n until it returns 0; each name lands in a 64-byte buffer.
    std::vector<std::string> listing(u64 dir) {
        std::vector<std::string> out;
        char name[64];
        for (u64 n = 0; procfs::p_readdir(kd(), 1, dir, n, name) != 0; ++n) out.push_back(name);
        return out;
    }
    // Builds "/<pid><rest>" from the pid the slot holds now.
    std::string pid_path(u64 slot, const char* rest) {
        return "/" + std::to_string(sched::pid_of(kd(), slot)) + rest;
    }
};

// Each writer takes a position in procfs's text buffer and returns the position after what it
// wrote, never beyond 4000. "abcdef" at 3998 ends at 4000, a number at 4000 adds nothing, and a
// newline at 4005 leaves the position as given.
TEST_F(ProcFs, WritersFormatAtTheirWidthsAndStopAt4000) {
    struct Case {
        u64 v;
        const char* dec;
        const char* hex;
    } cases[] = {{0, "0", "0000000000000000"},
                 {7, "7", "0000000000000007"},
                 {1234567890, "1234567890", "00000000499602d2"},
                 {~0ull, "18446744073709551615", "ffffffffffffffff"}};
    const char* t = procfs::buf(kd());
    for (const Case& c : cases) {
        u64 n = procfs::w_num(kd(), 0, c.v);
        EXPECT_EQ(std::string(t, n), c.dec);
        n = procfs::w_hex16(kd(), 0, c.v);
        EXPECT_EQ(std::string(t, n), c.hex);
    }
    EXPECT_EQ(procfs::w_hexb(kd(), 0, 0x0a), 2u);
    EXPECT_EQ(std::string(t, 2), "0a");
    EXPECT_EQ(procfs::w_str(kd(), 3998, "abcdef"), 4000u);
    EXPECT_EQ(procfs::w_num(kd(), 4000, 5), 4000u);
    EXPECT_EQ(procfs::w_nl(kd(), 4005), 4005u);
    // to_num accepts only all-digit text that fits in 64 bits. Empty text, a trailing letter and a
    // 23-digit value all give NO_NUMBER.
    EXPECT_EQ(procfs::to_num("42"), 42u);
    EXPECT_EQ(procfs::to_num(""), procfs::NO_NUMBER);
    EXPECT_EQ(procfs::to_num("4x"), procfs::NO_NUMBER);
    EXPECT_EQ(procfs::to_num("99999999999999999999999"), procfs::NO_NUMBER);  // no overflow panic
}

TEST_F(ProcFs, RootListsTheGlobalFilesThenOnePidPerUsedSlot) {
    u64 child = slot_of(spawn(1, 0));
    ASSERT_LT(child, sched::SLOTS);
    // The expected listing is the two dot entries and the global files in this order. Then comes
    // the pid of each non-free slot below the high-water mark, in slot order.
    std::vector<std::string> want = {".", "..", "meminfo", "cpuinfo", "uptime", "mounts",
                                     "stat", "version", "hwid", "klog", "held"};
    for (u64 s = 0; s < sched::slot_high_water(kd()); ++s)
        if (tget(kd(), s, f::state) != sched::FREE) want.push_back(std::to_string(sched::pid_of(kd(), s)));
    EXPECT_EQ(listing(procfs::node_root(kd())), want);
    EXPECT_EQ(look("/"), procfs::node_root(kd()));
    // A doubled slash is accepted and self resolves to the caller's own directory node. A name
    // under a file, a differently cased name, an unused pid and a 30-digit number all give 0.
    EXPECT_EQ(look("//meminfo"), node(2, 0, 1));
    EXPECT_EQ(look("/meminfo/x"), 0u);
    EXPECT_EQ(look("/Meminfo"), 0u);
    EXPECT_EQ(look("/self"), node(3, ME, 0));
    EXPECT_EQ(look(pid_path(child, "").c_str()), node(3, child, 0));
    EXPECT_EQ(look("/999"), 0u);
    EXPECT_EQ(look(("/" + std::string(30, '1')).c_str()), 0u);
    // Directories are 0555 and global files 0444.
    EXPECT_EQ(procfs::p_attr(kd(), 1, procfs::node_root(kd()), vfs::attr::mode), 0555u);
    EXPECT_EQ(procfs::p_attr(kd(), 1, node(2, 0, 3), vfs::attr::mode), 0444u);
}

TEST_F(ProcFs, GlobalTextsCarryTheKernelsOwnNumbers) {
    // MemTotal shifts the usable byte count right by 10 to get kB. MemFree is free frames times 4,
    // one frame being 4096 bytes.
    EXPECT_EQ(read("/meminfo"),
              "MemTotal:      " + std::to_string(kstate::get(kd(), layout::MEM_USABLE) >> 10) + " kB\n" +
                  "MemFree:       " + std::to_string(mem::frames_free(kd()) * 4) + " kB\n" +
                  "Frames:        " + std::to_string(mem::frames_total(kd())) + "\n" +
                  "FramesFree:    " + std::to_string(mem::frames_free(kd())) + "\n" + "FrameSize:     4096\n");
    kstate::set(kd(), layout::TICKS, 12345);
    tset(kd(), 3, f::ticks, 9876);
    sched::set_idle(kd(), 3);
    // Ticks count hundredths of a second here. The 12345 uptime ticks print as 123.45, and the
    // 9876 ticks of slot 3, marked idle, as 98.76.
    EXPECT_EQ(read("/uptime"), "123.45 98.76\n");
    kstate::set(kd(), layout::TICKS, 5);
    EXPECT_EQ(read(look("/uptime"), 0, 4), "0.05");
    // Each read builds the text anew from the current ticks and then cuts the requested piece.
    // With 5 ticks the text starts "0.05 ", so 3 bytes from offset 2 give "05 ".
    EXPECT_EQ(read(look("/uptime"), 2, 3), "05 ");  // a piece of a freshly built text
    // The size attribute is the length of the text as built at that moment.
    EXPECT_EQ(procfs::p_attr(kd(), 1, look("/uptime"), vfs::attr::size), read("/uptime").size());
    EXPECT_EQ(read("/mounts"), "/dev/hda / ofs rw 0 0\nproc  /proc proc  rw 0 0\n");
    cpu::set(kd(), 0, cpu::SWITCHES, 17);
    std::string ci = read("/cpuinfo");
    // cpuinfo must start with processor 0's lines; the rest is only searched for the switch count
    // set above.
    EXPECT_EQ(ci.rfind("processor : 0\napicid    : 0\nonline    : ", 0), 0u) << ci;
    EXPECT_NE(ci.find("switches  : 17\n"), std::string::npos);
    kstate::set(kd(), layout::SYSCALL_TOTAL, 41);
    kstate::set(kd(), layout::REPORT_FORKS, 7);
    kstate::set(kd(), layout::ELF_BUILT, 3);
    kstate::set(kd(), layout::TRAP_COUNT, 2);
    // Exactly the eight running totals, in their order.
    EXPECT_EQ(read("/stat"), "ticks     5\nctxt      " + std::to_string(sched::switch_total(kd())) +
                                 "\nsyscalls  41\nprocesses " + std::to_string(sched::alive_count(kd())) +
                                 "\nforks     7\nexecs     3\ntraps     2\nopens     " +
                                 std::to_string(file::opens(kd())) + "\n");
    // What is held now: three console entries, then also the two ends of a
    // pipe and one socket.
    EXPECT_EQ(read("/held"), "files     3\npipes     0\nunix      0\n");
    // The pipe adds two file entries and one pipe, and the socket adds one file entry and one unix
    // socket, so files goes from 3 to 3 + 2 + 1 = 6.
    ASSERT_EQ(sys::do_pipe(kd(), ME, DATA + 0x100), 0u);
    ASSERT_LT(sys::do_socket(kd(), ME, 1, 1, 0), 16u);
    EXPECT_EQ(read("/held"), "files     6\npipes     1\nunix      1\n");
    EXPECT_EQ(look("/held"), node(2, 0, procfs::G_HELD));
    EXPECT_EQ(read("/version"), std::string(brand::produkt()) + " (Krul) version 6\n");
}

TEST_F(ProcFs, KlogShowsTheNewest26MessagesUnderItsHeader) {
    // An empty log still yields its header line.
    EXPECT_EQ(read("/klog"), "# klog 0 Zeilen, Ring 510 von 1\n");
    // Of 600 messages, the text shows only the newest 26, m574 to m599. With the header that is 27
    // lines, and m573 is absent.
    for (int i = 0; i < 600; ++i) klog::say(kd(), klog::INFO, "t", ("m" + std::to_string(i)).c_str());
    std::string t = read("/klog");
    EXPECT_EQ(t.rfind("# klog 600 Zeilen, Ring 510 von 575\n", 0), 0u);
    u64 lines = 0;
    for (char c : t) lines += c == '\n';
    EXPECT_EQ(lines, 27u);
    EXPECT_NE(t.find("t: m574\n"), std::string::npos);
    EXPECT_NE(t.find("t: m599\n"), std::string::npos);
    EXPECT_EQ(t.find("t: m573\n"), std::string::npos);
}

TEST_F(ProcFs, ProcessDirectoryAndItsTexts) {
    u64 child = slot_of(spawn(1, 0));
    ASSERT_LT(child, sched::SLOTS);
    tset(kd(), child, f::ticks, 33);
    tset(kd(), child, f::runs, 4);
    // The brk cursor shows in status as 16 hex digits.
    proc::Cursors(kd(), child).set(proc::BRK, 0x40123000);
    u64 dir = look(pid_path(child, "").c_str());
    EXPECT_EQ(listing(dir), (std::vector<std::string>{".", "..", "status", "stat", "cmdline", "maps", "fd"}));
    std::string pid = std::to_string(sched::pid_of(kd(), child));
    std::string prio = std::to_string(tget(kd(), child, f::prio));
    std::string status = read(pid_path(child, "/status").c_str());
    EXPECT_EQ(status, "Name:   user\nPid:    " + pid + "\nPPid:   " + std::to_string(ME_PID) +
                          "\nState:  " + std::string(1, procfs::state_letter(tget(kd(), child, f::state))) +
                          "\nPrio:   " + prio + "\nTicks:  33\nRuns:   4\nFaults: 0\nBrk:    0000000040123000\n" +
                          "Cwd:    /\n");
    // The working directory is the task's own, not a fixed "/".
    if (uio::cwd_addr(kd(), child) == 0) {  // made at the first chdir: a blank one here
        // Four zeroed frames become the working-directory table, giving the child a blank entry
        // the next lines can fill.
        u64 run = mem::frame_run(kd(), 4);
        ASSERT_NE(run, 0u);
        mem::fill8(run, 4 * 4096, 0);
        kstate::set(kd(), layout::CWD_TABLE_PTR, run);
    }
    const char work[] = "/tmp/work";
    // sizeof counts the terminating NUL, so the stored path ends with one.
    for (u64 i = 0; i < sizeof work; ++i) kstate::set8(uio::cwd_addr(kd(), child) + i, static_cast<u8>(work[i]));
    status = read(pid_path(child, "/status").c_str());
    EXPECT_EQ(status.substr(status.rfind("Cwd:")), "Cwd:    /tmp/work\n");
    std::string st = read(pid_path(child, "/stat").c_str());
    EXPECT_EQ(st.rfind(pid + " (user) ", 0), 0u) << st;
    // The last three numbers of stat are ticks, runs and faults: 33, 4 and 0.
    EXPECT_EQ(st.substr(st.size() - 8), " 33 4 0\n") << st;
    // A zombie stays listed with state Z; a parent slot out of range shows 0.
    tset(kd(), child, f::state, sched::ZOMBIE);
    // Slot 40 is outside the slot range, and status shows parent pid 0 for it.
    tset(kd(), child, f::parent_slot, 40);
    status = read(pid_path(child, "/status").c_str());
    EXPECT_NE(status.find("PPid:   0\nState:  Z\n"), std::string::npos) << status;
    EXPECT_EQ(look(pid_path(child, "/status/x").c_str()), 0u);
    EXPECT_EQ(look(pid_path(child, "/nope").c_str()), 0u);
    // A freed slot reads empty through a node kept from before.
    u64 kept = look(pid_path(child, "/status").c_str());
    end(child);
    // The node number is still accepted, but the slot behind it is free, so the read yields
    // nothing.
    EXPECT_EQ(read(kept), "");
}

TEST_F(ProcFs, DescriptorDirectoryListsOpenDescriptors) {
    ASSERT_EQ(sys::do_pipe(kd(), ME, DATA + 0x100), 0u);  // descriptors 3 and 4
    ASSERT_EQ(sys::do_dup2(kd(), ME, 3, 5), 5u);
    sys::do_close(kd(), ME, 4);
    // Descriptor 4 is closed and 5 duplicates 3, so 0 to 3 and 5 are listed. Each entry reads as
    // the kind of object behind it.
    std::vector<std::string> want = {".", "..", "0", "1", "2", "3", "5"};
    EXPECT_EQ(listing(look("/self/fd")), want);
    EXPECT_EQ(read("/self/fd/0"), "console\n");
    EXPECT_EQ(read("/self/fd/5"), "pipe\n");
    EXPECT_EQ(look("/self/fd/4"), 0u);
    EXPECT_EQ(look("/self/fd/16"), 0u);
    EXPECT_EQ(look("/self/fd/3/x"), 0u);
    EXPECT_EQ(look("/self/fd/99999999999999999999999"), 0u);
}

TEST_F(ProcFs, CmdlineAndMapsReadTheAddressSpace) {
    EXPECT_EQ(read("/self/cmdline"), "");  // no argument page
    // The argument page holds the count in word 0 and pointers from byte 8. The strings here start
    // at offset 64, 32 bytes apart.
    ASSERT_NE(proc::map_page_zero(kd(), ME, procfs::ARG_PAGE, true, false), 0u);
    u64 page = proc::translate(kd(), ME, procfs::ARG_PAGE);
    fake::w64(page, 3);
    const char* args[3] = {"/bin/prog", "-x", "last"};
    u64 at = 64;
    for (u64 i = 0; i < 3; ++i) {
        fake::w64(page + 8 + 8 * i, procfs::ARG_PAGE + at);
        std::memcpy(reinterpret_cast<void*>(page + at), args[i], std::strlen(args[i]) + 1);
        at += 32;
    }
    // Each argument comes with its NUL: 10 + 3 + 5 = 18 bytes.
    EXPECT_EQ(read("/self/cmdline"), std::string("/bin/prog\0-x\0last\0", 18));
    fake::w64(page + 24, 0x1000);  // third pointer outside the page ends the text
    EXPECT_EQ(read("/self/cmdline"), std::string("/bin/prog\0-x\0", 13));
    std::memset(reinterpret_cast<void*>(page + 64), 'a', 4096 - 64);  // no NUL before the end
    // One argument runs to the page end without a NUL. The reader stops at the page end, and the
    // writers' 4000-byte cap cuts the text further.
    fake::w64(page, 1);
    EXPECT_EQ(read("/self/cmdline"), std::string(4000, 'a'));  // stops at the page end, here cut at 4000
    // With a count of nine the text is empty, not a partial list.
    fake::w64(page, 9);
    EXPECT_EQ(read("/self/cmdline"), "");

    // Two adjacent rw pages print as one range, while the r-x page right after them gets its own
    // line.
    for (u64 va = 0x40100000; va < 0x40102000; va += 4096) ASSERT_NE(proc::map_page_zero(kd(), ME, va, true, false), 0u);
    ASSERT_NE(proc::map_page_zero(kd(), ME, 0x40102000, false, true), 0u);
    ASSERT_NE(proc::map_page_zero(kd(), ME, 0x401FF000, true, false), 0u);
    std::string maps = read("/self/maps");
    EXPECT_NE(maps.find("0000000040100000-0000000040102000 rw-\n0000000040102000-0000000040103000 r-x\n"),
              std::string::npos)
        << maps;
    // A page mapped before the test starts also shows up as its own range.
    EXPECT_NE(maps.find("000000004007f000-0000000040080000 rw-\n"), std::string::npos) << maps;
    // Each line is 16 + 1 + 16 + 1 + 3 + 1 = 38 characters. The last 38 are therefore the lone
    // page at 0x401FF000.
    EXPECT_EQ(maps.substr(maps.size() - 38), "00000000401ff000-0000000040200000 rw-\n") << maps;
}

}  // namespace

namespace {

// A user sees the private files of its own processes only; the host's
// identity and log are root's.
TEST_F(ProcFs, PrivateFilesForTheOwnerAndTheHostsFilesForRoot) {
    u64 child = slot_of(spawn(1, 0));
    ASSERT_LT(child, sched::SLOTS);
    // Sets a slot's real, saved and group ids to ruid, and only the effective uid to euid.
    auto ids = [&](u64 slot, u64 ruid, u64 euid) {
        for (u64 w : {f::uid, f::suid, f::gid, f::egid, f::sgid}) tset(kd(), slot, w, ruid);
        tset(kd(), slot, f::euid, euid);
    };
    // Returns the text, or "E" followed by the errno number when the read reports an error.
    auto get = [&](u64 id) {
        std::string s(8192, '\0');
        u64 n = procfs::p_read(kd(), 1, id, 0, reinterpret_cast<u64>(s.data()), s.size());
        return errno_::is_error(n) ? std::string("E") + std::to_string(errno_::neg(n)) : s.substr(0, n);
    };
    const std::string acces = "E" + std::to_string(errno_::eacces);
    const char* private_files[] = {"/cmdline", "/maps", "/fd", "/fd/0"};
    const u64 attr = vfs::attr::mode;
    // The child runs as root and the caller as user 1000, a stranger to the child's private files.
    ids(child, 0, 0);
    ids(ME, 1000, 1000);
    // The open test's view: owned by the process's user, for it alone.
    EXPECT_EQ(procfs::p_attr(kd(), 1, look(pid_path(child, "/maps").c_str()), attr), 0400u);
    EXPECT_EQ(procfs::p_attr(kd(), 1, look(pid_path(child, "/fd").c_str()), attr), 0500u);
    EXPECT_EQ(procfs::p_attr(kd(), 1, look(pid_path(child, "/status").c_str()), attr), 0444u);
    EXPECT_EQ(procfs::p_attr(kd(), 1, look("/hwid"), attr), 0400u);
    EXPECT_EQ(procfs::p_attr(kd(), 1, look("/klog"), attr), 0400u);
    EXPECT_EQ(procfs::p_attr(kd(), 1, look("/uptime"), attr), 0444u);
    // A per-process file's uid attribute is its process's uid: 0 for the child, 1000 for the
    // caller's own.
    EXPECT_EQ(procfs::p_attr(kd(), 1, look(pid_path(child, "/maps").c_str()), vfs::attr::uid), 0u);
    EXPECT_EQ(procfs::p_attr(kd(), 1, look("/self/maps"), vfs::attr::uid), 1000u);
    // Reads ask again.
    for (const char* f : private_files) EXPECT_EQ(get(look(pid_path(child, f).c_str())), acces) << f;
    // A refused descriptor directory lists only its dot entries.
    EXPECT_EQ(listing(look(pid_path(child, "/fd").c_str())), (std::vector<std::string>{".", ".."}))
        << "no descriptor listed";
    EXPECT_EQ(get(look("/hwid")), acces);
    EXPECT_EQ(get(look("/klog")), acces);
    std::string status = get(look(pid_path(child, "/status").c_str()));
    EXPECT_NE(status.find("Pid:"), std::string::npos) << "status stays public";
    EXPECT_EQ(status.find("Cwd:"), std::string::npos) << "but not where the process works";
    EXPECT_NE(get(look(pid_path(child, "/stat").c_str())).find("(user)"), std::string::npos);
    // Its own files, and those of another process of the same user.
    ids(child, 1000, 1000);
    EXPECT_EQ(get(look(pid_path(child, "/fd/0").c_str())), "console\n");
    EXPECT_NE(get(look(pid_path(child, "/status").c_str())).find("Cwd:"), std::string::npos);
    EXPECT_EQ(get(look("/self/fd/1")), "console\n");
    // A set-id program keeps what it was given from the user who ran it.
    ids(child, 1000, 0);
    // Real uid 1000 with effective uid 0 makes the files owned by 0, and the user-1000 caller is
    // refused.
    EXPECT_EQ(procfs::p_attr(kd(), 1, look(pid_path(child, "/maps").c_str()), vfs::attr::uid), 0u);
    for (const char* f : private_files) EXPECT_EQ(get(look(pid_path(child, f).c_str())), acces) << f;
    // The root of a container is not the host's root.
    ids(ME, 0, 0);
    // Inside a container even uid 0 is refused hwid and klog.
    tset(kd(), ME, f::container, 1);
    EXPECT_EQ(get(look("/hwid")), acces);
    EXPECT_EQ(get(look("/klog")), acces);
    // The host's processes are not even in its view.
    for (const char* f : private_files) EXPECT_EQ(look(pid_path(child, f).c_str()), 0u) << f;
    // Back on the host, root reads the log and every one of the child's private files.
    tset(kd(), ME, f::container, 0);
    EXPECT_NE(get(look("/klog")).find("# klog"), std::string::npos);
    for (const char* f : private_files) EXPECT_NE(get(look(pid_path(child, f).c_str())), acces) << f;
}

TEST_F(ProcFs, HwidShowsTheIdentityRecord) {
    auto put = [&](u64 i, const std::string& s) {
        // Writes the string's bytes into identity field i without a terminator; fields never
        // written print empty.
        for (u64 j = 0; j < s.size(); ++j) kstate::set8(hwid::field(kd(), i) + j, static_cast<u8>(s[j]));
    };
    put(hwid::SYS_MAN, "Zandoria");
    put(hwid::BRD_SER, "B-1");
    put(hwid::NVME_MOD, "QEMU NVMe Ctrl");
    // UUID bytes 1 to 16 print with the first three groups byte-reversed (04030201-0605-0807),
    // then the rest in order.
    for (u64 j = 0; j < 16; ++j) kstate::set8(hwid::field(kd(), hwid::UUID) + j, j + 1);
    const u8 mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0xAB};
    for (u64 j = 0; j < 6; ++j) kstate::set8(hwid::field(kd(), hwid::MAC) + j, mac[j]);
    hwid::sset(kd(), hwid::w::have_uuid, 1);
    hwid::sset(kd(), hwid::w::have_mac, 1);
    hwid::sset(kd(), hwid::w::have_nvme, 1);
    hwid::sset(kd(), hwid::w::version_major, 2);
    hwid::sset(kd(), hwid::w::version_minor, 8);
    hwid::sset(kd(), hwid::w::structures, 10);
    hwid::sset(kd(), hwid::w::ok, 1);
    EXPECT_EQ(read("/hwid"),
              "system_manufacturer: Zandoria\nsystem_product: \nsystem_version: \nsystem_serial: \n"
              "board_manufacturer: \nboard_product: \nboard_serial: B-1\n"
              "uuid: 04030201-0605-0807-090a-0b0c0d0e0f10\nuuid_valid: 1\n"
              "nvme_serial: \nnvme_model: QEMU NVMe Ctrl\nnvme_valid: 1\n"
              "mac: 52:54:00:12:34:ab\nmac_valid: 1\nsmbios: 2.8\nsmbios_structures: 10\nsmbios_ok: 1\n");
    // With every have flag set, building the text made no refresh attempt.
    EXPECT_EQ(hwid::sget(kd(), hwid::w::refresh_tries), 0u);
    // While the MAC is missing each build is one refresh attempt: this machine
    // has no card, so the field is collected as empty.
    hwid::sset(kd(), hwid::w::have_mac, 0);
    EXPECT_NE(read("/hwid").find("mac: 00:00:00:00:00:00\nmac_valid: 0\n"), std::string::npos);
    EXPECT_EQ(hwid::sget(kd(), hwid::w::refresh_tries), 1u);
}

}  // namespace
