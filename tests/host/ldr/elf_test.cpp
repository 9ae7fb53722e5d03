// The program loader on real address spaces (the fake arena) with the files
// on an ofs RAM disk: the refusal table over mutations of one good image,
// what a loaded image, its argument page and start stack hold, "#!" lines,
// interpreters, execve and the environment.
#include "kernel/ldr/elf.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ftype.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/ldr/bootmod.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/signal.hpp"
#include "tests/host/ldr/elf_image.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;
using namespace elf_image;

// Reads one byte at a host address; the tests pass it addresses from proc::translate, so it reads
// a byte of a process's memory from the test's side.
u64 r8(u64 a) { return *reinterpret_cast<const u8*>(a); }

// Each test runs on OfsWorld's RAM disk with /bin already made a directory; the helpers below
// write files, build processes from an argument list and read words and strings back out of a
// built process.
class Elf : public OfsWorld {
   protected:
    void SetUp() override {
        OfsWorld::SetUp();
        // Mode 0755 lets any caller search /bin; MissingFilesDirectoriesAndRights later narrows it
        // to 0750 and widens it to 0751 to test the search bit.
        fs::set_mode(kd(), fs::create_path(kd(), "/bin", fs::T_DIR), 0755);
    }
    static u64 a(const void* p) { return reinterpret_cast<u64>(p); }

    // Makes path hold exactly bytes, reusing the inode if the path exists, then sets mode; an
    // ASSERT failing here ends only this helper, not the calling test.
    void file(const char* path, const std::vector<u8>& bytes, u64 mode = 0755) {
        // A result of 0 means the path does not exist, so the file is created as a regular file.
        u64 ino = fs::path(kd(), path);
        if (ino == 0) ino = fs::create_path(kd(), path, fs::T_FILE);
        ASSERT_NE(ino, 0u) << path;
        // Truncating first keeps no tail of an older, longer content: the mutation loop rewrites
        // /bin/bad with 0x1018 bytes and then again with 0x1010, and without this the last 8 bytes
        // would stay.
        fs::file_truncate(kd(), ino);
        ASSERT_EQ(fs::write_at(kd(), ino, 0, a(bytes.data()), bytes.size()), bytes.size());
        // The mode is set after writing, so tests can pass 0644, 0750 or 0701 to vary the execute
        // and search rights.
        fs::set_mode(kd(), ino, mode);
    }
    void text(const char* path, const std::string& s, u64 mode = 0755) {
        file(path, std::vector<u8>(s.begin(), s.end()), mode);
    }
    // Builds path with the given arguments; the slot, 0 on refusal.
    u64 build(const char* path, std::vector<std::string> args) {
        // Packs the arguments as consecutive NUL-terminated strings: {"p", "one"} gives
        // "p\0one\0", 6 bytes.
        std::string block;
        for (auto& s : args) block += s + '\0';
        // The Hold lives until build returns, so filling the argument area and the build call both
        // happen while it exists.
        elf::Hold hold(kd());
        u64 area = elf::arg_area(kd());
        std::memcpy(reinterpret_cast<void*>(area), block.data(), block.size());
        return elf::build(kd(), a(path), area, args.size(), 2);
    }
    // Translates each byte's address on its own, so a string crossing a page boundary is still
    // read; the loop ends only at a NUL byte.
    std::string str_at(u64 slot, u64 va) {
        std::string s;
        for (;;) {
            u8 b = r8(proc::translate(kd(), slot, va + s.size()));
            if (b == 0) return s;
            s += static_cast<char>(b);
        }
    }
    // One execve of /bin/p with the environment case which (0 its own
    // {"A=1", "B=22"}, 1 an empty list, 2 a null envp) over the global "G=global".
    void execve_env(u64 which, const std::vector<std::string>& want) {
        file("/bin/p", good_exec());
        // sizeof global is 10 (eight characters, the written NUL and the literal's own), so
        // passing 9 gives the block exactly one terminating NUL.
        const char global[] = "G=global\0";
        elf::env_set(kd(), a(global), sizeof global - 1);
        // Four areas in ME's data page 0x100 apart; the two environment strings sit at 0x400 and
        // 0x410.
        u64 path = DATA, argv = DATA + 0x100, str = DATA + 0x200, envp = DATA + 0x300;
        fake::w64(proc::translate(kd(), ME, path), 0x00702F6E69622Full);   // "/bin/p"
        fake::w64(proc::translate(kd(), ME, str), 0x70);                   // "p"
        fake::w64(proc::translate(kd(), ME, DATA + 0x400), 0x00313D41);    // "A=1"
        fake::w64(proc::translate(kd(), ME, DATA + 0x410), 0x0032323D42);  // "B=22"
        put_at(ME, argv, str);
        put_at(ME, argv + 8, 0);
        put_at(ME, envp, DATA + 0x400);
        put_at(ME, envp + 8, DATA + 0x410);
        put_at(ME, envp + 16, 0);
        // which=0 passes the list {A=1, B=22}; which=1 points at its terminating zero word, an
        // empty list; which=2 passes a null envp.
        const u64 envps[] = {envp, envp + 16, 0};
        ASSERT_EQ(sys::do_execve(kd(), ME, frame(), path, argv, envps[which]), 0u);
        u64 n = want.size(), sp = elf::START_STACK;
        EXPECT_EQ(word_at(ME, sp), 1u);
        // The environment count lies at offset 0x800 of the argument page, its second half; its
        // pointers follow from 0x808.
        EXPECT_EQ(word_at(ME, elf::ARG_PAGE + 0x800), n);
        for (u64 i = 0; i < n; ++i) {
            // On the start stack argc is at sp, argv[0] at sp+8 and argv's NULL at sp+16, so
            // envp[i] lands at sp+24+8i.
            EXPECT_EQ(str_at(ME, word_at(ME, sp + 24 + 8 * i)), want[i]);
            EXPECT_EQ(str_at(ME, word_at(ME, elf::ARG_PAGE + 0x808 + 8 * i)), want[i]);
        }
        EXPECT_EQ(word_at(ME, sp + 24 + 8 * n), 0u);
        // With two strings the environment's NULL is at sp+40 and the first auxiliary type word,
        // 3, at sp+48.
        EXPECT_EQ(word_at(ME, sp + 32 + 8 * n), 3u) << "the auxiliary vector follows";
    }
    u64 reason() { return elf::reason(kd()); }
    // /bin/p, and in ME's data page its path at `path` and the vector {"p"} at argv.
    void call_p(u64 path, u64 argv) {
        file("/bin/p", good_exec());
        // The strings sit 0x100 after the vector: with argv at DATA+0x100, "p" goes to DATA+0x200.
        u64 s0 = argv + 0x100;
        fake::w64(proc::translate(kd(), ME, path), 0x00702F6E69622Full);  // "/bin/p"
        fake::w64(proc::translate(kd(), ME, s0), 0x70);                   // "p"
        put_at(ME, argv, s0);
        put_at(ME, argv + 8, 0);
    }
    void execve_with_no_slot(u64 uid);
};

TEST_F(Elf, GoodImageLoadsWithZeroedBssAndTheArgumentPage) {
    file("/bin/p", good_exec());
    u64 s = build("/bin/p", {"p", "one", "two words"});
    ASSERT_NE(s, 0u) << reason();
    // A built task is left CREATED, not yet scheduled.
    EXPECT_EQ(tget(kd(), s, f::state), sched::CREATED);
    EXPECT_EQ(tget(kd(), s, f::user_rip), TEXT);
    EXPECT_EQ(tget(kd(), s, f::user_sp), elf::START_STACK) << "a static program starts on the start stack too";
    // The start argument is the argument page's address, handed to the program at start.
    EXPECT_EQ(tget(kd(), s, f::start_arg), elf::ARG_PAGE);
    // good_exec's segment 1 has flags 5 (readable and executable in ELF terms), segment 0 flags 4
    // (readable only).
    EXPECT_TRUE(proc::page_exec(kd(), s, TEXT));
    EXPECT_FALSE(proc::page_exec(kd(), s, RODATA));
    // good_exec fills text byte i with 0xC0+i, so the last one, at 0xF, is 0xCF.
    EXPECT_EQ(r8(proc::translate(kd(), s, TEXT + 0xF)), 0xCFu);
    // Segment 1 has filesz 0x10 and memsz 0x2000, so offsets 0x10 through 0x1FFF come from no file
    // bytes and must read zero.
    EXPECT_EQ(r8(proc::translate(kd(), s, TEXT + 0x10)), 0u);  // bss
    EXPECT_EQ(r8(proc::translate(kd(), s, TEXT + 0x1FFF)), 0u);
    // The header table lies at file offset 64 inside segment 0, which maps offset 0 at RODATA,
    // hence RODATA+64.
    EXPECT_EQ(elf::summary(kd(), elf::S_PHDR), RODATA + 64);
    // One page for the 0x100-byte segment 0 plus two for segment 1's 0x2000 bytes gives 3.
    EXPECT_EQ(elf::summary(kd(), elf::S_PAGES), 3u);
    // The bytes copied from the file are the two filesz values, 0x100+0x10 = 0x110.
    EXPECT_EQ(elf::summary(kd(), elf::S_BYTES), 0x110u);
    u64 page = elf::ARG_PAGE;
    EXPECT_EQ(word_at(s, page), 3u);
    // With eight or fewer arguments the page reserves the count, eight pointers and a NULL,
    // 8*(1+8+1) = 80 = 0x50 bytes, before the strings.
    EXPECT_EQ(word_at(s, page + 8), page + 0x50);
    EXPECT_EQ(str_at(s, word_at(s, page + 8)), "p");
    // argv[i] is at page+8+8i, so argv[2] is at page+24 and the NULL after three arguments at
    // page+32.
    EXPECT_EQ(str_at(s, word_at(s, page + 24)), "two words");
    EXPECT_EQ(word_at(s, page + 32), 0u);
    EXPECT_EQ(word_at(s, page + 0x800), 0u);  // no environment set
    // The start stack: argc, argv, no environment, the auxiliary vector
    // with the program's own header table and entry.
    u64 sp = elf::START_STACK;
    EXPECT_EQ(word_at(s, sp), 3u);
    EXPECT_EQ(str_at(s, word_at(s, sp + 24)), "two words");
    EXPECT_EQ(word_at(s, sp + 32), 0u);
    // sp+32 ends argv and sp+40 ends the empty environment, so the auxiliary vector starts at
    // sp+48.
    EXPECT_EQ(word_at(s, sp + 40), 0u);
    u64 aux = sp + 48;
    EXPECT_EQ(word_at(s, aux), 3u);
    EXPECT_EQ(word_at(s, aux + 8), RODATA + 64);  // AT_PHDR
    // Auxiliary entries are 16-byte pairs of type and value; index 6 has type 9 and index 15 ends
    // the sixteen.
    EXPECT_EQ(word_at(s, aux + 16 * 6), 9u);
    EXPECT_EQ(word_at(s, aux + 16 * 6 + 8), TEXT);  // AT_ENTRY
    EXPECT_EQ(word_at(s, aux + 16 * 15), 0u);      // AT_NULL
    proc::discard(kd(), s);
}

TEST_F(Elf, NobssLeavesThePatternWhereNoFileBytesLie) {
    file("/bin/p", good_exec());
    kstate::mode_add(kd(), mode::nobss);
    u64 s = build("/bin/p", {"p"});
    ASSERT_NE(s, 0u);
    // With the nobss mode word set, the first byte past segment 1's 16 file bytes shows the 0xAA
    // pattern instead of zero.
    EXPECT_EQ(r8(proc::translate(kd(), s, TEXT + 0x10)), 0xAAu);
    proc::discard(kd(), s);
}

// One refusal case: its name, the reason the loader must report, and a change applied in place to
// a fresh good_exec image.
struct Mutation {
    const char* what;
    u64 reason;
    void (*change)(std::vector<u8>&);
};

// Offsets refer to good_exec: header fields at 0x10 to 0x38, program header 0 at 64, header 1 at
// 64+56; within a header +0x10 is the address, +0x20 filesz, +0x28 memsz. "short" cuts the image
// to 63 bytes, one below the 64-byte header; "below window" puts segment 0 one page under RODATA;
// "past window end" gives segment 1 a memsz ending at 0x40C01000, the address the entry before
// uses as start; "unaligned" moves TEXT by half a page while its file offset stays 0x1000.
const Mutation MUTATIONS[] = {
    {"short", 3, [](std::vector<u8>& i) { i.resize(63); }},
    {"magic", 4, [](std::vector<u8>& i) { i[1] = 'X'; }},
    {"class", 5, [](std::vector<u8>& i) { i[4] = 1; }},
    {"data", 6, [](std::vector<u8>& i) { i[5] = 2; }},
    {"ident version", 7, [](std::vector<u8>& i) { i[6] = 0; }},
    {"e_version", 7, [](std::vector<u8>& i) { put<u32>(i, 0x14, 2); }},
    {"ET_REL", 8, [](std::vector<u8>& i) { put<u16>(i, 0x10, 1); }},
    {"machine", 9, [](std::vector<u8>& i) { put<u16>(i, 0x12, 3); }},
    {"phentsize", 10, [](std::vector<u8>& i) { put<u16>(i, 0x36, 32); }},
    {"phnum 0", 11, [](std::vector<u8>& i) { put<u16>(i, 0x38, 0); }},
    {"phnum 17", 11, [](std::vector<u8>& i) { put<u16>(i, 0x38, 17); }},
    {"phoff in header", 12, [](std::vector<u8>& i) { put<u64>(i, 0x20, 8); }},
    {"table past end", 12, [](std::vector<u8>& i) { put<u64>(i, 0x20, i.size() - 60); }},
    {"segment past end", 13,
     [](std::vector<u8>& i) {
         // Segment 1's filesz grows to 0x20, so its bytes run to file offset 0x1020.
         put<u64>(i, 64 + 56 + 0x20, 0x20);
         // The file then ends at 0x1018, eight bytes short of that segment's end.
         i.resize(0x1018);
     }},
    {"filesz above memsz", 14, [](std::vector<u8>& i) { put<u64>(i, 64 + 56 + 0x28, 8); }},
    {"below window", 15, [](std::vector<u8>& i) { put<u64>(i, 64 + 0x10, 0x400FF000); }},
    {"vaddr above window", 15, [](std::vector<u8>& i) { put<u64>(i, 64 + 0x10, 0x40C01000); }},
    {"past window end", 15, [](std::vector<u8>& i) { put<u64>(i, 64 + 56 + 0x28, 0xB00000); }},
    {"unaligned", 16, [](std::vector<u8>& i) { put<u64>(i, 64 + 56 + 0x10, TEXT + 0x800); }},
    {"one page twice", 17, [](std::vector<u8>& i) { put<u64>(i, 64 + 56 + 0x10, RODATA); }},
    {"entry not exec", 19, [](std::vector<u8>& i) { put<u64>(i, 0x18, RODATA); }},
    {"no PT_LOAD", 21,
     [](std::vector<u8>& i) {
         // Both program headers get a type other than 1, so no loadable segment is left.
         put<u32>(i, 64, 6);
         put<u32>(i, 64 + 56, 6);
     }},
};

TEST_F(Elf, RefusalTableOverMutationsOfAGoodImage) {
    // Frames free before the loop, to check after it that refused builds gave their frames back.
    u64 before = mem::frames_free(kd());
    for (const Mutation& m : MUTATIONS) {
        std::vector<u8> img = good_exec();
        m.change(img);
        // The same path is rewritten each round; file() truncates, so no bytes of the earlier
        // mutation stay.
        file("/bin/bad", img);
        EXPECT_EQ(build("/bin/bad", {"bad"}), 0u) << m.what;
        EXPECT_EQ(reason(), m.reason) << m.what;
    }
    // Every refused process went as a whole (the loader keeps its own two pages).
    EXPECT_LE(before - mem::frames_free(kd()), 2u);
}

TEST_F(Elf, ReasonTextsAndErrnos) {
    const std::pair<u64, const char*> lines[] = {
        {4, "elf: refused, reason 4  no ELF magic\n"},
        {23, "elf: refused, reason 23  unknown\n"},
        {29, "elf: refused, reason 29  start stack too big\n"},
        {31, "elf: refused, reason 31  task table full\n"},
        {32, "elf: refused, reason 32  unknown\n"},
    };
    for (auto& [r, text] : lines) {
        // The log is cleared each round so the comparison sees only this reason's line; reason
        // numbers with no text print "unknown".
        fake::m().com1.sent.clear();
        elf::say_reason(r);
        EXPECT_EQ(std::string(fake::m().com1.sent.begin(), fake::m().com1.sent.end()), text);
    }
    // A few entries of the reason-to-errno table, including reason 0.
    EXPECT_EQ(elf::errno_of(1), 2u);
    EXPECT_EQ(elf::errno_of(18), 12u);
    EXPECT_EQ(elf::errno_of(22), 7u);
    EXPECT_EQ(elf::errno_of(23), 13u);
    EXPECT_EQ(elf::errno_of(24), 40u);
    EXPECT_EQ(elf::errno_of(31), 11u);
    EXPECT_EQ(elf::errno_of(0), 8u);
}

TEST_F(Elf, MissingFilesDirectoriesAndRights) {
    // A missing file is reason 1, a directory in place of a program reason 2.
    EXPECT_EQ(build("/bin/none", {"x"}), 0u);
    EXPECT_EQ(reason(), 1u);
    EXPECT_EQ(build("/bin", {"x"}), 0u);
    EXPECT_EQ(reason(), 2u);
    // Mode 0644 sets no execute bit for anyone, so even this caller's build is refused with reason
    // 23.
    file("/bin/p", good_exec(), 0644);
    EXPECT_EQ(build("/bin/p", {"p"}), 0u);
    EXPECT_EQ(reason(), 23u);
    // Not root, not the owner, not in the group: the others' bit decides.
    tset(kd(), ME, f::euid, 5);
    tset(kd(), ME, f::egid, 5);
    // 0750 gives others no rights at all; 0701 below gives others execute only, and that is
    // enough.
    file("/bin/p", good_exec(), 0750);
    EXPECT_EQ(build("/bin/p", {"p"}), 0u);
    EXPECT_EQ(reason(), 23u);
    file("/bin/p", good_exec(), 0701);
    u64 s = build("/bin/p", {"p"});
    EXPECT_NE(s, 0u);
    proc::discard(kd(), s);
    // A directory on the way that the caller may not search.
    fs::set_mode(kd(), fs::path(kd(), "/bin"), 0750);
    EXPECT_EQ(build("/bin/p", {"p"}), 0u);
    EXPECT_EQ(reason(), 23u);
    fs::set_mode(kd(), fs::path(kd(), "/bin"), 0751);
    s = build("/bin/p", {"p"});
    EXPECT_NE(s, 0u);
    proc::discard(kd(), s);
    // The search walk covers a "#!" interpreter and a PT_INTERP path too.
    fs::set_mode(kd(), fs::create_path(kd(), "/priv", fs::T_DIR), 0700);
    file("/priv/p", good_exec(), 0755);
    // The script itself is reachable, but its interpreter lies under /priv, so the build fails
    // with the same reason 23.
    text("/bin/s", "#!/priv/p\n");
    EXPECT_EQ(build("/bin/s", {"s"}), 0u);
    EXPECT_EQ(reason(), 23u);
    file("/priv/lib.so", good_dyn(""));
    // Here the PT_INTERP path is what crosses /priv.
    file("/bin/d", good_dyn("/priv/lib.so"), 0755);
    EXPECT_EQ(build("/bin/d", {"d"}), 0u);
    EXPECT_EQ(reason(), 23u);
}

// Kind 1 is an interpreter without an argument, kind 2 with one, u64(-1) a "#!" line that names no
// usable interpreter, 0 a file that does not start with "#!". Leading blanks are skipped, trailing
// blanks and a carriage return dropped, inner blanks of the argument kept.
TEST_F(Elf, ShebangLines) {
    struct Case {
        const char* line;
        u64 kind;
        const char* interp;
        const char* arg;
    };
    const Case cases[] = {
        {"#!/bin/sh\n", 1, "/bin/sh", ""},
        {"#! /bin/sh -x  -y  \n", 2, "/bin/sh", "-x  -y"},
        {"#!\t/bin/sh\targ\r\n", 2, "/bin/sh", "arg"},
        {"#!\n", u64(-1), "", ""},
        {"#!   \n", u64(-1), "", ""},
        {"#", 0, "", ""},
        {"ELF\n", 0, "", ""},
    };
    char ib[128], ab[128];
    for (const Case& c : cases) {
        text("/s", c.line);
        // Zeroed each round so EXPECT_STREQ finds a terminator even where the call writes fewer
        // bytes than before.
        std::memset(ib, 0, sizeof ib);
        std::memset(ab, 0, sizeof ab);
        u64 kind = elf::read_shebang(kd(), fs::path(kd(), "/s"), a(ib), a(ab));
        EXPECT_EQ(kind, c.kind) << c.line;
        if (kind == 1 || kind == 2) {
            EXPECT_STREQ(ib, c.interp) << c.line;
            EXPECT_STREQ(ab, c.arg) << c.line;
        }
    }
    // 127 bytes of interpreter are accepted, 128 make the line bad.
    text("/s", "#!/" + std::string(126, 'i') + "\n");
    EXPECT_EQ(elf::read_shebang(kd(), fs::path(kd(), "/s"), a(ib), a(ab)), 1u);
    text("/s", "#!/" + std::string(127, 'i') + "\n");
    EXPECT_EQ(elf::read_shebang(kd(), fs::path(kd(), "/s"), a(ib), a(ab)), u64(-1));
}

TEST_F(Elf, ScriptChainsTheirLimitAndTheArgumentCount) {
    file("/bin/p", good_exec());
    text("/bin/s1", "#!/bin/s2\n");
    text("/bin/s2", "#!/bin/s3 opt\n");
    text("/bin/s3", "#!/bin/s4\n");
    text("/bin/s4", "#!/bin/p\n");
    // Each level puts its interpreter (and its argument) first and the script's path in place of
    // argv[0]: s1 x becomes /bin/s1 x, then /bin/s2 /bin/s1 x, then /bin/s3 opt /bin/s2 /bin/s1 x,
    // and so on up to /bin/p, seven strings.
    u64 s = build("/bin/s1", {"s1", "x"});
    ASSERT_NE(s, 0u) << reason();
    const char* want[] = {"/bin/p", "/bin/s4", "/bin/s3", "opt", "/bin/s2", "/bin/s1", "x"};
    ASSERT_EQ(word_at(s, elf::ARG_PAGE), 7u);
    for (u64 i = 0; i < 7; ++i) EXPECT_EQ(str_at(s, word_at(s, elf::ARG_PAGE + 8 + 8 * i)), want[i]);
    // Four script levels were followed to reach /bin/p.
    EXPECT_EQ(elf::scripts(kd()), 4u);
    proc::discard(kd(), s);
    text("/bin/s0", "#!/bin/s1\n");
    // s0 adds a fifth level above the four that passed, and that chain is refused with reason 24.
    EXPECT_EQ(build("/bin/s0", {"s0"}), 0u);
    EXPECT_EQ(reason(), 24u);
    // Seven arguments through a line with an argument would need nine.
    text("/bin/t", "#!/bin/p arg\n");
    EXPECT_EQ(build("/bin/t", {"t", "1", "2", "3", "4", "5", "6"}), 0u);
    EXPECT_EQ(reason(), 22u);
    // A missing interpreter is reported with the same reason as a missing program.
    text("/bin/m", "#!/bin/missing\n");
    EXPECT_EQ(build("/bin/m", {"m"}), 0u);
    EXPECT_EQ(reason(), 1u);
}

TEST_F(Elf, InterpreterAtItsBiasReadsTheStartStack) {
    file("/lib.so", good_dyn(""));
    file("/bin/d", good_dyn("/lib.so"));
    // sizeof-1 leaves the block ending in a single NUL after "PATH=/bin".
    const char env[] = "A=1\0PATH=/bin\0";
    elf::env_set(kd(), a(env), sizeof env - 1);
    u64 s = build("/bin/d", {"d", "x"});
    ASSERT_NE(s, 0u) << reason();
    // Control starts in the interpreter, at its entry 0x1010 moved by INTERP_BIAS.
    EXPECT_EQ(tget(kd(), s, f::user_rip), elf::INTERP_BIAS + 0x1010);
    EXPECT_EQ(tget(kd(), s, f::user_sp), elf::START_STACK);
    u64 sp = elf::START_STACK;
    EXPECT_EQ(word_at(s, sp), 2u);
    EXPECT_EQ(str_at(s, word_at(s, sp + 8)), "d");
    EXPECT_EQ(word_at(s, sp + 8), sp + 0x800);  // the stack page's own copy
    // argc, then two argv pointers at sp+8 and sp+16, so argv's NULL is at sp+24 and the
    // environment runs from sp+32.
    EXPECT_EQ(word_at(s, sp + 24), 0u);
    EXPECT_EQ(str_at(s, word_at(s, sp + 32)), "A=1");
    EXPECT_EQ(str_at(s, word_at(s, sp + 40)), "PATH=/bin");
    EXPECT_EQ(word_at(s, sp + 48), 0u);
    // The expected auxiliary types in order, sixteen pairs ending with type 0.
    const u64 types[] = {3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 17, 23, 16, 25, 0};
    u64 aux = sp + 56;
    for (u64 i = 0; i < 16; ++i) EXPECT_EQ(word_at(s, aux + 16 * i), types[i]) << i;
    // The program lies at DYN_BIAS, its header table at offset 64 of its first segment, which is
    // linked at 0.
    EXPECT_EQ(word_at(s, aux + 8), elf::DYN_BIAS + 64);               // AT_PHDR
    // Entry 4 (type 7) carries the interpreter's bias; entry 6 (type 9) the program's own entry,
    // not the interpreter's.
    EXPECT_EQ(word_at(s, aux + 16 * 4 + 8), elf::INTERP_BIAS);        // AT_BASE
    EXPECT_EQ(word_at(s, aux + 16 * 6 + 8), elf::DYN_BIAS + 0x1010);  // AT_ENTRY
    // Entry 12 (type 23) is 0 for an ordinary program; the set-id test below expects 1.
    EXPECT_EQ(word_at(s, aux + 16 * 12 + 8), 0u);                     // AT_SECURE
    // Entry 14 (type 25) points at 16 bytes that must lie inside the stack page's upper half,
    // after the copies starting at sp+0x800 and before the page's last byte.
    u64 rnd = word_at(s, aux + 16 * 14 + 8);
    EXPECT_GT(rnd, sp + 0x800);
    EXPECT_LT(rnd + 16, sp + 0xFFF);
    // The argument page is written too, with its own copies.
    EXPECT_EQ(word_at(s, elf::ARG_PAGE + 0x800), 2u);
    proc::discard(kd(), s);
}

TEST_F(Elf, InterpreterRefusals) {
    // A PT_INTERP path that does not exist is reason 26.
    file("/bin/d", good_dyn("/lib/none"));
    EXPECT_EQ(build("/bin/d", {"d"}), 0u);
    EXPECT_EQ(reason(), 26u);
    // An interpreter that names an interpreter of its own is reason 27.
    file("/lib2", good_dyn("/lib3"));
    file("/bin/d", good_dyn("/lib2"));
    EXPECT_EQ(build("/bin/d", {"d"}), 0u);
    EXPECT_EQ(reason(), 27u);
    // An interpreter file that is no ELF image is reason 28.
    text("/lib4", "no image at all, just text\n" + std::string(64, '.'));
    file("/bin/d", good_dyn("/lib4"));
    EXPECT_EQ(build("/bin/d", {"d"}), 0u);
    EXPECT_EQ(reason(), 28u);
    // PT_INTERP of 128 bytes with its NUL is taken, 129 is refused.
    file("/bin/d", good_dyn("/" + std::string(127, 'l')));
    EXPECT_EQ(build("/bin/d", {"d"}), 0u);
    EXPECT_EQ(reason(), 25u);
    file("/bin/d", good_dyn("/" + std::string(126, 'l')));
    EXPECT_EQ(build("/bin/d", {"d"}), 0u);
    EXPECT_EQ(reason(), 26u);
    // A program that would reach its interpreter's pages is refused.
    file("/lib.so", good_dyn(""));
    // Segment 1's memsz of 0x900000 makes the program reach the interpreter's range, refused with
    // the window reason 15.
    file("/bin/d", good_dyn("/lib.so", 0x900000));
    EXPECT_EQ(build("/bin/d", {"d"}), 0u);
    EXPECT_EQ(reason(), 15u);
}

TEST_F(Elf, SetIdProgramsChangeTheIdsAndAreSecure) {
    file("/lib.so", good_dyn(""));
    // Mode 04755 with owner uid 7 makes a set-user-id program run by a caller at uid 5.
    file("/bin/d", good_dyn("/lib.so"), 04755);
    fs::set_owner(kd(), fs::path(kd(), "/bin/d"), 7, 0);
    tset(kd(), ME, f::uid, 5);
    tset(kd(), ME, f::euid, 5);
    u64 s = build("/bin/d", {"d"});
    ASSERT_NE(s, 0u) << reason();
    // The effective id becomes the file's owner while the real id stays the caller's.
    EXPECT_EQ(tget(kd(), s, f::euid), 7u);
    EXPECT_EQ(tget(kd(), s, f::uid), 5u);
    // Four words before the auxiliary vector: argc, argv[0], argv's NULL, envp's NULL; entry 12 is
    // then at aux+16*12.
    u64 aux = elf::START_STACK + 8 * 4;  // argc, argv[0], 0, envp 0
    EXPECT_EQ(word_at(s, aux + 16 * 12), 23u);
    EXPECT_EQ(word_at(s, aux + 16 * 12 + 8), 1u);
    proc::discard(kd(), s);
}

TEST_F(Elf, EinsprungRefusesEveryStart) {
    file("/bin/p", good_exec());
    // With the einsprung mode word set, even the good image is refused, with the same reason 19 as
    // an entry outside executable pages.
    kstate::mode_add(kd(), mode::einsprung);
    EXPECT_EQ(build("/bin/p", {"p"}), 0u);
    EXPECT_EQ(reason(), 19u);
}

TEST_F(Elf, ArgumentAndEnvironmentLimits) {
    file("/bin/p", good_exec());
    // More than eight arguments: the strings follow the longer pointer list.
    std::vector<std::string> many(150, "ab");
    u64 m = build("/bin/p", many);
    ASSERT_NE(m, 0u) << reason();
    EXPECT_EQ(word_at(m, elf::ARG_PAGE), 150u);
    // 150 pointers, the count and a NULL fill 152 words before the strings begin.
    EXPECT_EQ(word_at(m, elf::ARG_PAGE + 8), elf::ARG_PAGE + 8 * 152);
    // argv[149] sits at page+8+8*149 = page+8*150, its NULL at page+8*151.
    EXPECT_EQ(str_at(m, word_at(m, elf::ARG_PAGE + 8 * 150)), "ab");
    EXPECT_EQ(word_at(m, elf::ARG_PAGE + 8 * 151), 0u);
    EXPECT_EQ(word_at(m, elf::START_STACK), 150u);
    EXPECT_EQ(str_at(m, word_at(m, elf::START_STACK + 8 * 150)), "ab");
    proc::discard(kd(), m);
    // Pointers and strings of 200 arguments pass the end of the page's half.
    EXPECT_EQ(build("/bin/p", std::vector<std::string>(200, "ab")), 0u);
    EXPECT_EQ(reason(), 22u);
    // Argument strings may reach offset 0x7FE, not 0x7FF.
    std::vector<std::string> fits = {std::string(255, 'a'), std::string(255, 'b'),
                                     std::string(255, 'c'), std::string(255, 'd'),
                                     std::string(255, 'e'), std::string(255, 'f'),
                                     std::string(255, 'g'), std::string(1967 - 7 * 256 - 1, 'h')};
    u64 s = build("/bin/p", fits);
    ASSERT_NE(s, 0u) << reason();
    proc::discard(kd(), s);
    // One more byte moves that NUL to 0x7FF, refused with reason 22.
    fits.back() += 'h';
    EXPECT_EQ(build("/bin/p", fits), 0u);
    EXPECT_EQ(reason(), 22u);
    // Twenty environment strings: sixteen arrive.
    std::string env;
    for (int i = 0; i < 20; ++i) env += "E" + std::to_string(i) + '\0';
    // All twenty strings are taken into the store; only the first sixteen reach the built process.
    EXPECT_EQ(elf::env_set(kd(), a(env.data()), env.size()), 20u);
    s = build("/bin/p", {"p"});
    ASSERT_NE(s, 0u);
    EXPECT_EQ(word_at(s, elf::ARG_PAGE + 0x800), 16u);
    EXPECT_EQ(str_at(s, word_at(s, elf::ARG_PAGE + 0x808 + 8 * 15)), "E15");
    EXPECT_EQ(word_at(s, elf::ARG_PAGE + 0x808 + 8 * 16), 0u);
    // On the start stack the environment follows argc, argv[0] and argv's NULL, three words.
    EXPECT_EQ(str_at(s, word_at(s, elf::START_STACK + 8 * 3 + 8 * 15)), "E15") << "so does the start stack";
    EXPECT_EQ(word_at(s, elf::START_STACK + 8 * 3 + 8 * 16), 0u);
    proc::discard(kd(), s);
}

TEST_F(Elf, SetenvNeedsRootAndChecksItsLength) {
    u64 buf = DATA;
    // Writes "A=1" with its NUL, a 4-byte block.
    put_at(ME, buf, 0x00313D41);  // "A=1\0"
    EXPECT_EQ(sys::do_setenv(kd(), ME, buf, 4), 1u);
    EXPECT_EQ(sys::do_setenv(kd(), ME, buf, 3585), err(errno_::e2big));
    tset(kd(), ME, f::euid, 3);
    // A caller with euid 3 is refused even with length 0, and the store keeps the one string set
    // above.
    EXPECT_EQ(sys::do_setenv(kd(), ME, buf, 0), err(errno_::eperm));
    EXPECT_EQ(elf::env_count(kd()), 1u);
}

TEST_F(Elf, ExecveReplacesTheImageOnlyWhenEveryCheckPassed) {
    u64 path = DATA, argv = DATA + 0x100;
    call_p(path, argv);
    // A caught handler and a failing exec: the handler stays.
    signal_::aset(signal_::act(kd(), ME, 10), 0x40001234);
    u64 missing = DATA + 0x300;
    fake::w64(proc::translate(kd(), ME, missing), 0x0078782F6E69622Full);  // "/bin/xx"
    // A failing execve leaves the old image untouched, handler included.
    EXPECT_EQ(sys::do_execve(kd(), ME, frame(), missing, argv, 0), err(errno_::enoent));
    EXPECT_EQ(signal_::handler_of(kd(), ME, 10), 0x40001234u);
    u64 pid = tget(kd(), ME, f::pid);
    EXPECT_EQ(sys::do_execve(kd(), ME, frame(), path, argv, 0), 0u);
    EXPECT_EQ(tget(kd(), ME, f::pid), pid);
    // A successful execve keeps the pid but drops the caught handler.
    EXPECT_EQ(signal_::handler_of(kd(), ME, 10), 0u);
    EXPECT_EQ(kstate::get(frame(), sys::slot::rip), TEXT);
    EXPECT_EQ(kstate::get(frame(), sys::slot::rsp), elf::START_STACK);
    // The saved frame is rewritten: rip to the entry, rsp to the start stack, rdi to the argument
    // page.
    EXPECT_EQ(kstate::get(frame(), sys::slot::rdi), elf::ARG_PAGE);
    EXPECT_EQ(r8(proc::translate(kd(), ME, TEXT)), 0xC0u);
}

// An execve builds in the loader's own slot: it works while the task table
// is full or its caller's user holds its whole share, and takes no slot from
// anyone. A new process still needs one, and its refusal says so (EAGAIN).
// (One execve per world: the fake copies from the caller's first space.)
void Elf::execve_with_no_slot(u64 uid) {
    u64 path = DATA, argv = DATA + 0x100;
    call_p(path, argv);
    tset(kd(), ME, f::uid, uid);
    tset(kd(), ME, f::euid, uid);
    std::vector<u64> kids;
    u64 r = 0;
    while (kids.size() < sched::SLOTS && (r = fork()) < (1ull << 32)) kids.push_back(slot_of(r));
    EXPECT_EQ(r, err(errno_::eagain));
    fake::m().com1.sent.clear();
    // do_exec needs a slot of its own, so it fails here and prints reason 31.
    EXPECT_EQ(sys::do_exec(kd(), ME, path, argv, 1), err(errno_::eagain));
    std::string log(fake::m().com1.sent.begin(), fake::m().com1.sent.end());
    EXPECT_NE(log.find("elf: refused, reason 31  task table full\n"), std::string::npos) << log;
    u64 alive = sched::alive_count(kd()), pid = tget(kd(), ME, f::pid);
    ASSERT_EQ(sys::do_execve(kd(), ME, frame(), path, argv, 0), 0u);
    EXPECT_EQ(tget(kd(), ME, f::pid), pid);
    EXPECT_EQ(r8(proc::translate(kd(), ME, TEXT)), 0xC0u);
    // The live task count is unchanged after execve, so the slot used to build the image was
    // released.
    EXPECT_EQ(sched::alive_count(kd()), alive) << "the loader's slot is free again";
    u64 more = fork();
    EXPECT_EQ(more, err(errno_::eagain)) << "and nobody else's";
    for (u64 k : kids) end(k);
}

// Run as uid 0 and as uid 1000, so the slots run out for each of the two causes the comment above
// names.
TEST_F(Elf, ExecveOnAFullTaskTable) { execve_with_no_slot(0); }
TEST_F(Elf, ExecveOfAUserAtItsShare) { execve_with_no_slot(1000); }

TEST_F(Elf, ExecveAndExecArgumentLimits) {
    file("/bin/p", good_exec());
    u64 path = DATA, argv = DATA + 0x100, str = DATA + 0x200, big = DATA + 0x400;
    fake::w64(proc::translate(kd(), ME, path), 0x00702F6E69622Full);  // "/bin/p"
    fake::w64(proc::translate(kd(), ME, str), 0x61);                  // "a"
    // A 448-byte string of 'b' plus its NUL, 449 bytes.
    for (u64 i = 0; i < 448; ++i) *reinterpret_cast<u8*>(proc::translate(kd(), ME, big + i)) = 'b';
    *reinterpret_cast<u8*>(proc::translate(kd(), ME, big + 448)) = 0;
    auto args = [&](u64 n, u64 s) {
        // Writes all 31 slots, pointers for the first n and zeros after, so every list ends within
        // argv..argv+0xF8.
        for (u64 i = 0; i < 31; ++i) put_at(ME, argv + 8 * i, i < n ? s : 0);
    };
    // A long string is no refusal of its own; strings that overflow the
    // argument area, the argument page or the start stack are E2BIG.
    args(10, big);
    EXPECT_EQ(sys::do_execve(kd(), ME, frame(), path, argv, 0), err(errno_::e2big));
    // Five such strings are already 2245 bytes, more than the 0x800 half of the argument page.
    args(5, big);
    EXPECT_EQ(sys::do_execve(kd(), ME, frame(), path, argv, 0), err(errno_::e2big));
    u64 envp = DATA + 0x300;
    // Five big strings as the environment, with a single short argument, are E2BIG too.
    for (u64 i = 0; i < 6; ++i) put_at(ME, envp + 8 * i, i < 5 ? big : 0);
    args(1, str);
    EXPECT_EQ(sys::do_execve(kd(), ME, frame(), path, argv, envp), err(errno_::e2big));
    // do_exec takes at most eight arguments here: 9 is refused, 8 starts a READY child.
    EXPECT_EQ(sys::do_exec(kd(), ME, path, argv, 9), err(errno_::e2big));
    args(8, str);
    u64 pid = sys::do_exec(kd(), ME, path, argv, 8);
    ASSERT_LT(static_cast<i64>(pid), 1000) << static_cast<i64>(pid);
    u64 child = slot_of(pid);
    ASSERT_NE(child, 0u);
    EXPECT_EQ(tget(kd(), child, f::state), sched::READY);
    EXPECT_EQ(word_at(child, elf::ARG_PAGE), 8u);
    end(child);
    // A missing program: the loader's reason, printed, and its errno.
    fake::m().com1.sent.clear();
    fake::w64(proc::translate(kd(), ME, path), 0x00712F6E69622Full);  // "/bin/q"
    EXPECT_EQ(sys::do_exec(kd(), ME, path, argv, 1), err(errno_::enoent));
    std::string log(fake::m().com1.sent.begin(), fake::m().com1.sent.end());
    EXPECT_NE(log.find("elf: refused, reason 1  no such file\n"), std::string::npos) << log;
    // execve takes what the argument page holds, not eight.
    args(30, str);
    fake::w64(proc::translate(kd(), ME, path), 0x00702F6E69622Full);
    EXPECT_EQ(sys::do_execve(kd(), ME, frame(), path, argv, 0), 0u);
    EXPECT_EQ(word_at(ME, elf::ARG_PAGE), 30u);
    EXPECT_EQ(word_at(ME, elf::START_STACK), 30u);
}

// execve with its own environment, an empty one, or none (the global one):
// both the start stack and the argument page's half show it.
TEST_F(Elf, ExecveHandsOnItsEnvironment) { execve_env(0, {"A=1", "B=22"}); }
TEST_F(Elf, ExecveWithAnEmptyEnvironment) { execve_env(1, {}); }
TEST_F(Elf, ExecveWithoutEnvironmentKeepsTheGlobalOne) { execve_env(2, {"G=global"}); }

TEST_F(Elf, ExecveEnvironmentBufferLimit) {
    const char global[] = "G=global\0";
    // An environment bigger than the loader's buffer is refused.
    std::string huge(5000, 'x');
    EXPECT_FALSE(elf::exec_env_set(kd(), a(huge.data()), huge.size()));
    EXPECT_TRUE(elf::exec_env_set(kd(), a(global), sizeof global - 1));
    elf::exec_env_drop(kd());
}

TEST_F(Elf, RelativeProgramPathsJoinTheWorkingDirectory) {
    file("/bin/p", good_exec());
    u64 path = DATA, argv = DATA + 0x100, s0 = DATA + 0x200;
    fake::w64(proc::translate(kd(), ME, s0), 0x70);  // "p"
    put_at(ME, argv, s0);
    put_at(ME, argv + 8, 0);
    // "p" is relative, so with the root as working directory it names /p, which does not exist.
    fake::w64(proc::translate(kd(), ME, path), 0x70);  // "p": /p at the root
    EXPECT_EQ(sys::do_exec(kd(), ME, path, argv, 1), err(errno_::enoent));
    char bin[] = "/bin";
    ASSERT_EQ(uio::chdir_to(kd(), ME, a(bin)), 0u);
    u64 pid = sys::do_exec(kd(), ME, path, argv, 1);
    ASSERT_LT(static_cast<i64>(pid), 1000) << static_cast<i64>(pid);
    end(slot_of(pid));
    // Eight characters fill the whole word with no NUL; the zero word written next ends the
    // string. From /bin, "../bin/p" resolves to /bin/p.
    fake::w64(proc::translate(kd(), ME, path), 0x702F6E69622F2E2Eull);  // "../bin/p"
    fake::w64(proc::translate(kd(), ME, path + 8), 0);
    EXPECT_EQ(sys::do_execve(kd(), ME, frame(), path, argv, 0), 0u);
    EXPECT_EQ(kstate::get(frame(), sys::slot::rip), TEXT);
}

// Opening a file the way its type says (1901): a program runs itself, a
// ".krl" file starts its row's program with the file's path before the
// caller's arguments; the refusals are counted.
TEST_F(Elf, FileOpenedByItsType) {
    // Loads the type rows used by do_fopen.
    ftype::init(kd());
    file("/bin/p", good_exec());
    file("/bin/krlrun", good_exec());
    text("/spiel.krl", "x");
    text("/daten", "nothing to classify", 0644);
    u64 path = DATA, argv = DATA + 0x100, str = DATA + 0x200;
    auto set_path = [&](const std::string& p) {
        std::memcpy(reinterpret_cast<void*>(proc::translate(kd(), ME, path)), p.c_str(), p.size() + 1);
    };
    fake::w64(proc::translate(kd(), ME, str), 0x61);  // "a"
    // Eight pointers to "a" with no NULL: the count passed to do_fopen says how many are read.
    for (u64 i = 0; i < 8; ++i) put_at(ME, argv + 8 * i, str);
    auto refused = [&] { return ftype::count(kd(), ftype::c::refused); };

    set_path("/spiel.krl");
    // The ".krl" row starts /bin/krlrun with the file's path, then the caller's two strings: four
    // in all.
    u64 pid = sys::do_fopen(kd(), ME, path, argv, 2);
    ASSERT_LT(static_cast<i64>(pid), 1000) << static_cast<i64>(pid);
    u64 child = slot_of(pid);
    ASSERT_NE(child, 0u);
    u64 page = elf::ARG_PAGE;
    EXPECT_EQ(word_at(child, page), 4u);
    EXPECT_EQ(str_at(child, word_at(child, page + 8)), "/bin/krlrun");
    EXPECT_EQ(str_at(child, word_at(child, page + 16)), "/spiel.krl");
    EXPECT_EQ(str_at(child, word_at(child, page + 24)), "a");
    end(child);
    // Program and path leave room for six of the caller's strings.
    EXPECT_EQ(sys::do_fopen(kd(), ME, path, argv, 7), err(errno_::e2big));
    EXPECT_EQ(sys::do_fopen(kd(), ME, path, argv, 9), err(errno_::e2big));

    set_path("/bin/p");
    // A program opens as itself, with its own path as argv[0] and no caller strings.
    pid = sys::do_fopen(kd(), ME, path, argv, 0);
    ASSERT_LT(static_cast<i64>(pid), 1000) << static_cast<i64>(pid);
    child = slot_of(pid);
    EXPECT_EQ(word_at(child, page), 1u);
    EXPECT_EQ(str_at(child, word_at(child, page + 8)), "/bin/p");
    end(child);

    u64 before = refused();
    set_path("/daten");
    // /daten is not executable and no row matches it (ENOEXEC); a missing ".krl" file is ENOENT.
    // Both raise the refused count.
    EXPECT_EQ(sys::do_fopen(kd(), ME, path, argv, 0), err(errno_::enoexec));
    set_path("/fehlt.krl");
    EXPECT_EQ(sys::do_fopen(kd(), ME, path, argv, 0), err(errno_::enoent));
    EXPECT_EQ(refused(), before + 2);
    // A row whose program is missing: the loader's refusal, counted too.
    fs::unlink_path(kd(), "/bin/krlrun");
    set_path("/spiel.krl");
    EXPECT_EQ(sys::do_fopen(kd(), ME, path, argv, 0), err(errno_::enoent));
    EXPECT_EQ(refused(), before + 3);
    // Only the two successful opens above are counted as opened.
    EXPECT_EQ(ftype::count(kd(), ftype::c::opened), 2u);
    // A directory on the way that the caller may not search.
    fs::set_mode(kd(), fs::create_path(kd(), "/geheim", fs::T_DIR), 0700);
    text("/geheim/p", "x");
    set_path("/geheim/p");
    // At euid 1000 the 0700 directory cannot be searched, so the open fails with EACCES.
    tset(kd(), ME, f::euid, 1000);
    EXPECT_EQ(sys::do_fopen(kd(), ME, path, argv, 0), err(errno_::eacces));
}

TEST_F(Elf, BootModuleCrc) {
    const char* digits = "123456789";
    // 0xCBF43926 is the standard CRC-32 check value for "123456789"; an empty input gives 0.
    EXPECT_EQ(bootmod::crc32(a(digits), 9), 0xCBF43926u);
    EXPECT_EQ(bootmod::crc32(a(digits), 0), 0u);
    // Feeding 4 and then 5 bytes gives the same result as one call over all 9.
    u64 c = bootmod::crc32_feed(bootmod::crc32_start(), a(digits), 4);
    EXPECT_EQ(bootmod::crc32_end(bootmod::crc32_feed(c, a(digits) + 4, 5)), 0xCBF43926u);
    // The ninth hex digit after modcrc= does not enter the expected value, which reads 0xCBF43926.
    const char line[] = "vesk nomodfs modcrc=CBF43926A x";
    bootmod::parse(kd(), a(line));
    EXPECT_EQ(bootmod::expected(kd()), 0xCBF43926u);
    EXPECT_TRUE(bootmod::want(kd(), 1));
    // No module has been recorded, so ready reports 0.
    EXPECT_EQ(bootmod::ready(kd()), 0u);  // no module recorded
}

}  // namespace
