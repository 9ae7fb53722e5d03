// The descriptor calls on a task with a real user address space: read and
// write by open-file kind, console output on the serial line, console and
// terminal reads, pipes with their bounded waits, close, dup, dup2 and lseek.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/drv/con/sercon.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/gfx/fb.hpp"
#include "tests/host/fake/panel.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;
using file::NONE;

// err turns an errno code into the u64 that a failed sys::do_ call returns, so every test compares
// a raw return against one of these values.
const u64 BADF = err(errno_::ebadf), FAULT = err(errno_::efault), ISDIR = err(errno_::eisdir),
          AGAIN = err(errno_::eagain), INTR = err(errno_::eintr), PIPE = err(errno_::epipe),
          NFILE = err(errno_::enfile), MFILE = err(errno_::emfile), SPIPE = err(errno_::espipe),
          INVAL = err(errno_::einval), NOTTY = err(errno_::enotty);

// FDS sits at 0x40 and takes two 4-byte descriptors, ending at 0x48, so pipe() never overlaps text
// that say() has placed at BUF.
constexpr u64 BUF = USER + 0x100;     // scratch in the first user page
// Transfers longer than the space after BUF are staged here; five pages hold the 5000-byte write
// and the 1500-byte pipe write.
constexpr u64 BIG = USER + 2 * PAGE;  // five writable pages from here
constexpr u64 FDS = USER + 0x40;      // the two pipe descriptors

// Fixture that drives the descriptor syscalls for task ME, against the kernel state from kd() and
// a user window set up by World.
class Io : public World {
   public:
    // Both calls return either a byte count or an error code from err(), with no separate status.
    u64 rd(u64 fd, u64 buf, u64 n) { return sys::do_read(kd(), ME, fd, buf, n); }
    u64 wr(u64 fd, u64 buf, u64 n) { return sys::do_write(kd(), ME, fd, buf, n); }
    // The write needs a user address, so the text is copied to BUF first; the write's raw return
    // comes back unchanged, so a refusal shows up as an error code.
    u64 say(u64 fd, const std::string& text) {
        put(BUF, text);
        return wr(fd, BUF, text.size());
    }
    // A pipe of the task under test: {read fd, write fd}.
    std::pair<u64, u64> pipe() {
        // do_pipe stores two 32-bit descriptors at FDS, the read end at FDS and the write end at
        // FDS + 4.
        EXPECT_EQ(sys::do_pipe(kd(), ME, FDS), 0u);
        return {get32(FDS), get32(FDS + 4)};
    }
    // of maps a descriptor to its open-file entry index; pipe_of then takes that entry's object,
    // which for a pipe entry is the pipe number.
    u64 of(u64 fd) { return file::fd_of(kd(), ME, fd); }
    u64 pipe_of(u64 fd) { return file::open_ino(kd(), of(fd)); }
    // An entry of the given kind installed at the lowest free descriptor.
    u64 install(u64 kind, u64 object, u64 flags) {
        // The entry and the descriptor are allocated separately and then joined with fd_set;
        // fd_alloc searches upward from 0, so the first free descriptor wins.
        u64 e = file::open_alloc(kd(), kind, object, flags);
        u64 fd = file::fd_alloc(kd(), ME, 0);
        EXPECT_TRUE(file::fd_set(kd(), ME, fd, e));
        return fd;
    }
    // Bytes typed into terminal t's input ring.
    void typed(u64 t, const std::string& text) {
        // Each byte lands at in_w modulo RING while in_w itself keeps counting, so only the ring
        // index wraps and the terminal sees the bytes as typed input.
        for (char c : text) {
            u64 w = tty::g(kd(), t, tty::f::in_w);
            kstate::set8(tty::at(kd(), t) + tty::f::in_ring + w % tty::RING, static_cast<u8>(c));
            tty::s(kd(), t, tty::f::in_w, w + 1);
        }
    }
    // Signal numbers start at 1, so signal sig is bit sig - 1 of the pending mask; signal 21 is
    // bit 20.
    bool pending(u64 sig) { return (signal_::pending(kd(), ME) >> (sig - 1)) & 1; }
};

// ---- Bad descriptors and bad buffers: one table -------------------------------

struct BadCall {
    // Label given to SCOPED_TRACE, so a failing row can be identified.
    const char* what;
    // Runs one syscall on the fixture and returns its raw result.
    std::function<u64(Io&)> call;
    u64 want;
};

// Every row must fail with its own code and leave no trace behind: no console bytes, no open
// entries and no pipes.
TEST_F(Io, BadDescriptorsAndBuffers) {
    // Order matters in some rows: fd 77 with a kernel address gives FAULT, not BADF, so the buffer
    // is checked before the descriptor; ~0 - 3 plus 8 wraps past zero and counts as a fault; a
    // read refuses a read-only page even though a write could use it.
    const BadCall cases[] = {
        {"write to a kernel address", [](Io& t) { return t.wr(1, 0x100000, 8); }, FAULT},
        {"write from null", [](Io& t) { return t.wr(1, 0, 8); }, FAULT},
        {"write ending past the window", [](Io& t) { return t.wr(1, sys::WINDOW_END - 4, 8); }, FAULT},
        {"write from an unmapped page", [](Io& t) { return t.wr(1, UNMAPPED, 8); }, FAULT},
        {"write running into an unmapped page", [](Io& t) { return t.wr(1, UNMAPPED - 4, 8); }, FAULT},
        {"bad buffer beats bad descriptor", [](Io& t) { return t.rd(77, 0x100000, 8); }, FAULT},
        {"read into a wrapping range", [](Io& t) { return t.rd(0, ~0ull - 3, 8); }, FAULT},
        {"read into a read-only page", [](Io& t) { return t.rd(0, RO_PAGE, 8); }, FAULT},
        {"read fd 77", [](Io& t) { return t.rd(77, USER, 8); }, BADF},
        {"read fd 16", [](Io& t) { return t.rd(16, USER, 8); }, BADF},
        {"write fd -1", [](Io& t) { return t.wr(~0ull, USER, 8); }, BADF},
        {"write fd 5, never opened", [](Io& t) { return t.wr(5, USER, 8); }, BADF},
        {"write console input", [](Io& t) { return t.wr(0, USER, 8); }, BADF},
        {"read console output", [](Io& t) { return t.rd(1, USER, 8); }, BADF},
        {"close fd 9", [](Io& t) { return sys::do_close(t.kd(), ME, 9); }, BADF},
        {"close fd 16", [](Io& t) { return sys::do_close(t.kd(), ME, 16); }, BADF},
        {"dup fd 9", [](Io& t) { return sys::do_dup(t.kd(), ME, 9); }, BADF},
        {"dup2 from fd 9", [](Io& t) { return sys::do_dup2(t.kd(), ME, 9, 4); }, BADF},
        {"dup2 to fd 16", [](Io& t) { return sys::do_dup2(t.kd(), ME, 1, 16); }, BADF},
        {"lseek fd 9", [](Io& t) { return sys::do_lseek(t.kd(), ME, 9, 0, 0); }, BADF},
        {"lseek the console", [](Io& t) { return sys::do_lseek(t.kd(), ME, 1, 0, 0); }, SPIPE},
        {"lseek console input", [](Io& t) { return sys::do_lseek(t.kd(), ME, 0, 5, 1); }, SPIPE},
        {"pipe into a kernel address", [](Io& t) { return sys::do_pipe(t.kd(), ME, 0x100000); }, FAULT},
        {"pipe into a read-only page", [](Io& t) { return sys::do_pipe(t.kd(), ME, RO_PAGE); }, FAULT},
        {"pipe across the window end", [](Io& t) { return sys::do_pipe(t.kd(), ME, sys::WINDOW_END - 4); },
         FAULT},
    };
    // SCOPED_TRACE adds the row's label to any failure raised inside this iteration.
    for (const BadCall& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(*this), c.want);
    }
    // out() holds what reached the serial line, so an empty string means no refused write leaked
    // any bytes.
    EXPECT_EQ(out(), "") << "nothing reached the console";
    EXPECT_EQ(file::opens(kd()), 0u) << "nothing was opened";
    EXPECT_EQ(file::pipes_made(kd()), 0u);
}

// ---- Console output -------------------------------------------------------------

TEST_F(Io, ConsoleWritesReachTheSerialLine) {
    // "user: hello #7\n" is 15 bytes and the whole count comes back; fd 2 goes to the same
    // console.
    EXPECT_EQ(say(1, "user: hello #7\n"), 15u);
    EXPECT_EQ(say(2, "err\n"), 4u);
    EXPECT_EQ(out(), "user: hello #7\nerr\n") << "the console sends NL without CR";
    // A 0-byte write returns 0 and adds nothing, so terminal 0's written counter stays at 15 + 4 =
    // 19.
    EXPECT_EQ(wr(1, BUF, 0), 0u);
    EXPECT_EQ(tty::g(kd(), 0, tty::f::written), 19u);
}

TEST_F(Io, OutputProcessingAddsCarriageReturns) {
    tty::s(kd(), 0, tty::f::oflag, tty::OPOST | tty::ONLCR);
    EXPECT_EQ(say(1, "a\nb"), 3u) << "the count is the caller's bytes";
    EXPECT_EQ(out(), "a\r\nb");
    out().clear();
    tty::s(kd(), 0, tty::f::oflag, tty::ONLCR);
    EXPECT_EQ(say(1, "a\n"), 2u);
    EXPECT_EQ(out(), "a\n") << "ONLCR does nothing without OPOST";
}

// Letters cycle a to z so a misplaced byte would be visible. A 5000-byte write returns 4096, and
// exactly the first 4096 bytes arrive.
TEST_F(Io, LongWritesAreShortenedTo4096) {
    std::string text(5000, 'x');
    for (u64 i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    put(BIG, text);
    EXPECT_EQ(wr(1, BIG, 5000), 4096u);
    EXPECT_EQ(out(), text.substr(0, 4096));
}

// ctty holds the terminal number plus one: 4 selects terminal 3, which reset makes a console, so
// its bytes reach the serial line; 6 selects terminal 5, which was never reset, so the write takes
// 0 bytes.
TEST_F(Io, OutputGoesToTheTasksTerminal) {
    tty::reset(kd(), 3, tty::KIND_CONSOLE);
    sched::tset(kd(), ME, f::ctty, 4);  // terminal 3
    EXPECT_EQ(say(1, "three"), 5u);
    EXPECT_EQ(tty::g(kd(), 3, tty::f::written), 5u);
    sched::tset(kd(), ME, f::ctty, 6);  // terminal 5, not in use
    EXPECT_EQ(say(1, "gone"), 0u) << "a terminal not in use takes nothing";
    EXPECT_EQ(out(), "three");
}

// A K_TTY entry names its terminal directly as the object, whatever the task's ctty is. Terminal 2
// is freshly reset, so its OPOST and ONLCR turn "x\n" into "x\r\n". On terminal 6, which is not in
// use, a write takes 0 bytes and a read gives NOTTY.
TEST_F(Io, APseudoTerminalEntryWritesToItsOwnTerminal) {
    tty::reset(kd(), 2, tty::KIND_CONSOLE);
    u64 fd = install(file::K_TTY, 2, file::RDWR);
    EXPECT_EQ(say(fd, "x\n"), 2u);
    EXPECT_EQ(out(), "x\r\n") << "a fresh terminal has OPOST and ONLCR";
    u64 dead = install(file::K_TTY, 6, file::RDWR);
    EXPECT_EQ(say(dead, "y"), 0u);
    EXPECT_EQ(rd(dead, BUF, 4), NOTTY);
}

// ---- Transfers by kind -------------------------------------------------------------

TEST_F(Io, KindsThatRefuseOrAreNotBuilt) {
    // The kind, the open flags, and the expected results of a 4-byte read and a 4-byte write.
    struct Case {
        u64 kind, flags, read, write;
    };
    // The two directory kinds differ: an OFS directory refuses writes with BADF, while a VFS
    // directory answers ISDIR both ways.
    const Case cases[] = {
        {file::K_OFS_DIR, file::RDONLY, ISDIR, BADF},  {file::K_VFS_DIR, file::RDONLY, ISDIR, ISDIR},
        {file::K_UNIX, file::RDWR, BADF, BADF},  // no such socket
        {file::K_MEMFD, file::RDWR, BADF, BADF},
        {file::K_VFS_NODE, file::WRONLY, BADF, BADF},  // its mount slot 0 is free
        // The framebuffer file while no framebuffer is up.
        {file::K_FB, file::RDWR, errno_::neg(errno_::enodev), errno_::neg(errno_::enodev)},
        // A socket entry while the network stack is down.
        {file::K_SOCKET, file::RDWR, errno_::neg(errno_::enetdown), errno_::neg(errno_::enetdown)},
    };
    for (const Case& c : cases) {
        // The numeric label combines kind and flags, so a kind of 3 with flags 2 shows up as 302.
        SCOPED_TRACE(c.kind * 100 + c.flags);
        // Every kind gets object 1. Each row's comment says what that object is in the world: no
        // such socket, a free mount slot, or a device that is down.
        u64 e = file::open_alloc(kd(), c.kind, 1, c.flags);
        ASSERT_LT(e, NONE);
        // Straight through the switches, whatever rights a descriptor would carry.
        EXPECT_EQ(sys::read_of(kd(), ME, e, BUF, 4), c.read);
        EXPECT_EQ(sys::write_of(kd(), ME, e, BUF, 4), c.write);
        // Each entry is released after its row so the next allocation starts from the same state.
        file::open_unref(kd(), e);
    }
    // read_of and write_of take entry indexes, and entries 0 and 1 are the fixed console input and
    // output entries.
    EXPECT_EQ(sys::read_of(kd(), ME, 1, BUF, 4), BADF) << "console output is not read";
    EXPECT_EQ(sys::write_of(kd(), ME, 0, BUF, 4), BADF) << "console input is not written";
}

// ---- Console and terminal reads ------------------------------------------------------

TEST_F(Io, ConsoleReadWithoutKeyboardEndsAtOnce) {
    // With nokbd set, a console read returns 0 bytes at once; s.count counts the ticks a wait has
    // used.
    kstate::mode_add(kd(), mode::nokbd);
    EXPECT_EQ(rd(0, BUF, 10), 0u);
    EXPECT_EQ(s.count, 0u) << "no tick was waited";
}

// The read limit depends on the mode: without the serial console an empty read ends as end of
// input after 400 ticks, while with it the wait has no limit and ends only when signal 10 arrives
// at tick 1000.
TEST_F(Io, KeyboardConsoleReadEndsAfterItsWaitSerialConsoleReadDoesNot) {
    // Nothing typed on the keyboard console for 400 ticks is end of input.
    EXPECT_EQ(rd(0, BUF, 10), 0u);
    EXPECT_EQ(s.count, 400u);
    s.count = 0;
    // Someone at the serial console may take any time: a signal ends it.
    kstate::mode_add(kd(), sercon::MODE_ON);
    s.hook = [this](u64 n) {
        if (n == 1000) signal_::send_task(kd(), ME, 10);
    };
    EXPECT_EQ(rd(0, BUF, 10), INTR);
    EXPECT_EQ(s.count, 1000u);
    s.hook = nullptr;
    s.count = 0;
    // A separate non-blocking console-input entry is installed, because the fixed console entries
    // keep their flags; the last lines of ANonBlockingWriteToAFullPipeDoesNotWait show this.
    u64 fd = install(file::K_CON_IN, 0, file::RDONLY | file::NONBLOCK);
    EXPECT_EQ(rd(fd, BUF, 10), AGAIN) << "only a non-blocking read gives up";
    EXPECT_EQ(s.count, 0u);
}

// A read stops after a newline even when there is room for more. A 2-byte read takes "cd" and
// leaves "e\n" for the next read. The trailing "xyz" with no newline still comes back, 3 bytes,
// and no read waits.
TEST_F(Io, ConsoleReadTakesOneLineAtATime) {
    typed(0, "ab\ncde\nxyz");
    EXPECT_EQ(rd(0, BUF, 100), 3u);
    EXPECT_EQ(get(BUF, 3), "ab\n");
    EXPECT_EQ(rd(0, BUF, 2), 2u);
    EXPECT_EQ(get(BUF, 2), "cd");
    EXPECT_EQ(rd(0, BUF, 100), 2u);
    EXPECT_EQ(get(BUF, 2), "e\n");
    EXPECT_EQ(rd(0, BUF, 100), 3u) << "what is there without a newline";
    EXPECT_EQ(s.count, 0u);
}

TEST_F(Io, ConsoleReadReturnsInputThatArrivesWhileWaiting) {
    // The hook runs once per waited tick with the tick number; input typed at tick 7 ends the wait
    // with the whole 5-byte line.
    s.hook = [this](u64 n) {
        if (n == 7) typed(0, "late\n");
    };
    EXPECT_EQ(rd(0, BUF, 100), 5u);
    EXPECT_EQ(get(BUF, 5), "late\n");
    EXPECT_EQ(s.count, 7u);
}

// A signal sent on tick 3 ends the wait with INTR after exactly 3 ticks.
TEST_F(Io, ASignalEndsTheWait) {
    s.hook = [this](u64 n) {
        if (n == 3) signal_::send_task(kd(), ME, 10);
    };
    EXPECT_EQ(rd(0, BUF, 100), INTR);
    EXPECT_EQ(s.count, 3u);
}

// With the terminal's foreground group set to another pid, the read returns INTR, posts signal 21
// and leaves both typed bytes waiting. After pgrp is set to PID, the same bytes are read.
TEST_F(Io, BackgroundReadersGetSigttin) {
    tty::s(kd(), 0, tty::f::pgrp, OTHER_PID);
    typed(0, "x\n");
    EXPECT_EQ(rd(0, BUF, 10), INTR);
    EXPECT_TRUE(pending(21));
    EXPECT_EQ(tty::waiting(kd(), 0), 2u) << "nothing taken";
    tty::s(kd(), 0, tty::f::pgrp, PID);
    EXPECT_EQ(rd(0, BUF, 10), 2u) << "the foreground group reads";
}

// Terminals 1 (raw) and 2 (line) are paired; peer holds the other terminal's number plus one, as
// ctty does. Terminal 2's output goes to the PTY sink and so reaches terminal 1 instead of the
// serial line.
TEST_F(Io, TheRawSideReadsItsPeersOutput) {
    tty::reset(kd(), 1, tty::KIND_RAW);
    tty::reset(kd(), 2, tty::KIND_LINE);
    tty::s(kd(), 1, tty::f::peer, 3);
    tty::s(kd(), 2, tty::f::peer, 2);
    tty::set_sink(kd(), 2, tty::SINK_PTY);
    const char text[] = "one\ntwo\n";
    // write_out takes a kernel-side address, so the host array's address is passed as it is; ONLCR
    // turns the 8 bytes into 10.
    EXPECT_EQ(tty::write_out(kd(), 2, reinterpret_cast<u64>(text), 8), 8u);
    u64 fd = install(file::K_TTY, 1, file::RDWR);
    // The raw side returns both lines in a single read, because no newline rule applies there.
    EXPECT_EQ(rd(fd, BUF, 100), 10u) << "no newline rule on this side";
    EXPECT_EQ(get(BUF, 10), "one\r\ntwo\r\n");
    s.hook = [this](u64 n) {
        if (n == 450) signal_::send_task(kd(), ME, 10);
    };
    // Unlike the console's 400-tick limit, the empty raw side keeps waiting until a signal arrives
    // at tick 450.
    EXPECT_EQ(rd(fd, BUF, 100), INTR) << "an empty side waits for its peer's output";
    EXPECT_EQ(s.count, 450u);
    EXPECT_EQ(out(), "") << "nothing on the serial line";
}

// ---- Pipes ------------------------------------------------------------------------

TEST_F(Io, PipeMovesBytesInOrder) {
    // Descriptors 0 to 2 are the console's, so the pipe takes 3 and 4.
    auto [r, w] = pipe();
    EXPECT_EQ(r, 3u) << "the two lowest free descriptors, the read end first";
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(file::open_kind(kd(), of(r)), file::K_PIPE_R);
    EXPECT_EQ(file::open_kind(kd(), of(w)), file::K_PIPE_W);
    EXPECT_EQ(say(w, "hello"), 5u);
    EXPECT_EQ(say(w, " world"), 6u);
    // Two writes come back in one read as "hello world", in write order.
    EXPECT_EQ(rd(r, BIG, 100), 11u);
    EXPECT_EQ(get(BIG, 11), "hello world");
    EXPECT_EQ(wr(r, BUF, 1), BADF) << "the read end is not written";
    EXPECT_EQ(rd(w, BUF, 1), BADF) << "the write end is not read";
    // One pipe is shared by two entries, one for each end.
    EXPECT_EQ(file::pipes_made(kd()), 1u);
    EXPECT_EQ(file::opens(kd()), 2u);
}

// A pipe read has no tick limit: it waits until a byte put straight into the pipe at tick 1000.
TEST_F(Io, PipeReadWaitsForDataAndOnlyANonBlockingOneGivesEagain) {
    auto [r, w] = pipe();
    u64 p = pipe_of(w);
    s.hook = [this, p](u64 n) {
        if (n == 1000) file::pipe_put(kd(), p, 'L');
    };
    EXPECT_EQ(rd(r, BUF, 10), 1u) << "no fixed limit on the wait";
    EXPECT_EQ(s.count, 1000u);
    s.hook = nullptr;
    s.count = 0;
    // NONBLOCK is set on the entry itself, so every descriptor sharing that entry is affected.
    file::open_set_flags(kd(), of(r), file::open_flags(kd(), of(r)) | file::NONBLOCK);
    EXPECT_EQ(rd(r, BUF, 10), AGAIN);
    // A 0-byte read still counts as a read of an empty pipe and gives AGAIN.
    EXPECT_EQ(rd(r, BUF, 0), AGAIN) << "an empty pipe makes even a 0-byte read wait";
    EXPECT_EQ(s.count, 0u);
    say(w, "z");
    s.count = 0;
    // Once the pipe holds data, a 0-byte read returns 0 and takes nothing.
    EXPECT_EQ(rd(r, BUF, 0), 0u) << "a 0-byte read of a pipe holding data";
    EXPECT_EQ(s.count, 0u);
}

TEST_F(Io, PipeReadGetsDataWrittenWhileItWaits) {
    auto [r, w] = pipe();
    u64 p = pipe_of(w);
    s.hook = [this, p](u64 n) {
        if (n == 5) file::pipe_put(kd(), p, 'Q');
    };
    EXPECT_EQ(rd(r, BUF, 10), 1u);
    EXPECT_EQ(get(BUF, 1), "Q");
}

// After the write end closes, the 4 buffered bytes still come out as 2 and 2; then a read returns
// 0, end of file, without waiting.
TEST_F(Io, ClosingTheWriteEndIsEndOfFile) {
    auto [r, w] = pipe();
    say(w, "rest");
    EXPECT_EQ(sys::do_close(kd(), ME, w), 0u);
    EXPECT_EQ(rd(r, BUF, 2), 2u);
    EXPECT_EQ(rd(r, BUF, 10), 2u);
    EXPECT_EQ(rd(r, BUF, 10), 0u) << "no writer left";
    EXPECT_EQ(s.count, 0u);
}

// With no reader left, a write fails with PIPE and posts SIGPIPE, and that is the only pending
// bit. The pending mask is then cleared by hand.
TEST_F(Io, WritingWithNoReaderGivesEpipeAndSigpipe) {
    auto [r, w] = pipe();
    EXPECT_EQ(sys::do_close(kd(), ME, r), 0u);
    EXPECT_EQ(say(w, "lost"), PIPE);
    EXPECT_EQ(signal_::pending(kd(), ME), signal_::bit(signal_::sigpipe));
    sched::tset(kd(), ME, f::sig_pending, 0);
    // A 0-byte write returns 0 even though there is no reader.
    EXPECT_EQ(wr(w, BUF, 0), 0u);
    // Ignored, it is not even posted; the write still fails.
    signal_::aset(signal_::act(kd(), ME, signal_::sigpipe) + signal_::act_f::handler, signal_::HANDLER_IGNORE);
    EXPECT_EQ(say(w, "lost"), PIPE);
    EXPECT_EQ(signal_::pending(kd(), ME), 0u);
}

TEST_F(Io, ANonBlockingWriteToAFullPipeDoesNotWait) {
    auto [r, w] = pipe();
    (void)r;
    // fcntl command 4 sets the status flags and 3 reads them back; the write end's access mode
    // WRONLY shows in the result.
    EXPECT_EQ(sys::do_fcntl(kd(), ME, w, 4, file::NONBLOCK), 0u);  // F_SETFL
    EXPECT_EQ(sys::do_fcntl(kd(), ME, w, 3, 0), file::WRONLY | file::NONBLOCK);  // F_GETFL
    std::string text(600, 'p');
    put(BIG, text);
    // The pipe takes 512 bytes of the 600, and a non-blocking write returns that partial count
    // without waiting.
    EXPECT_EQ(wr(w, BIG, 600), 512u) << "what fits";
    EXPECT_EQ(wr(w, BIG, 10), AGAIN);
    EXPECT_EQ(s.count, 0u);
    // Cleared again, the access mode untouched: the write waits.
    EXPECT_EQ(sys::do_fcntl(kd(), ME, w, 4, file::RDWR), 0u);
    EXPECT_EQ(sys::do_fcntl(kd(), ME, w, 3, 0), file::WRONLY);
    EXPECT_EQ(wr(w, BIG, 10), AGAIN);
    EXPECT_EQ(s.count, 400u);
    // The console's fixed entries are everyone's: their flags stay.
    EXPECT_EQ(sys::do_fcntl(kd(), ME, 0, 4, file::NONBLOCK), 0u);
    EXPECT_EQ(sys::do_fcntl(kd(), ME, 0, 3, 0) & file::NONBLOCK, 0u);
}

// A blocking write fills the pipe to 512 bytes, waits 400 ticks for room, and returns the partial
// count; a later write that places nothing gives AGAIN after the same wait.
TEST_F(Io, AFullPipeWaitsAndGivesThePartialCount) {
    auto [r, w] = pipe();
    (void)r;
    std::string text(600, 'p');
    put(BIG, text);
    EXPECT_EQ(wr(w, BIG, 600), 512u);
    EXPECT_EQ(s.count, 400u);
    s.count = 0;
    EXPECT_EQ(wr(w, BIG, 10), AGAIN) << "not a single byte placed";
    EXPECT_EQ(s.count, 400u);
}

TEST_F(Io, AReaderLeavingDuringAWriteEndsItWithTheCount) {
    auto [r, w] = pipe();
    // r = r copies the structured binding into the lambda, since a structured binding cannot be
    // captured by name before C++20.
    s.hook = [this, r = r](u64 n) {
        if (n == 2) sys::do_close(kd(), ME, r);
    };
    std::string text(600, 'p');
    put(BIG, text);
    // Closing the reader at tick 2 ends the wait, and the write returns the 512 bytes already
    // placed instead of PIPE.
    EXPECT_EQ(wr(w, BIG, 600), 512u);
    EXPECT_EQ(s.count, 2u);
}

TEST_F(Io, AReaderDrainingDuringAWriteLetsItFinish) {
    auto [r, w] = pipe();
    u64 p = pipe_of(r);
    // Each tick empties the pipe. 1500 bytes go in as 512, then a tick, 512, then a tick, and 476,
    // so the wait takes two ticks.
    s.hook = [this, p](u64) {
        while (file::pipe_get(kd(), p) != file::EMPTY) {
        }
    };
    std::string text(1500, 'd');
    put(BIG, text);
    EXPECT_EQ(wr(w, BIG, 1500), 1500u);
    EXPECT_EQ(s.count, 2u);
}

TEST_F(Io, ASignalInterruptsAPipeWait) {
    auto [r, w] = pipe();
    s.hook = [this](u64 n) {
        if (n == 4) signal_::send_task(kd(), ME, 10);
    };
    // A signal on tick 4 interrupts the empty read. The following 513-byte write places 512 bytes,
    // its wait for room is then cut short, and it reports the 512 instead of INTR.
    EXPECT_EQ(rd(r, BUF, 1), INTR);
    std::string text(513, 's');
    put(BIG, text);
    EXPECT_EQ(wr(w, BIG, 513), 512u) << "bytes already written are reported";
}

TEST_F(Io, AReadIntoAReadOnlyPageTakesNothing) {
    auto [r, w] = pipe();
    say(w, "keep");
    // The buffer is checked before anything leaves the pipe, so all 4 bytes stay in it.
    EXPECT_EQ(rd(r, RO_PAGE, 4), FAULT);
    EXPECT_EQ(file::pipe_bytes(kd(), pipe_of(r)), 4u);
}

TEST_F(Io, NoFreePipeGivesEnfileAndLeavesNothing) {
    // Every pipe slot is taken, so do_pipe fails before any entry or descriptor is used, and
    // descriptor 3 is still the lowest free one.
    for (u64 i = 0; i < file::PIPES; ++i) ASSERT_NE(file::pipe_new(kd()), file::NO_PIPE);
    EXPECT_EQ(sys::do_pipe(kd(), ME, FDS), NFILE);
    EXPECT_EQ(file::opens(kd()), 0u);
    EXPECT_EQ(file::fd_alloc(kd(), ME, 0), 3u);
}

TEST_F(Io, NoFreeEntryGivesEnfileAndFreesThePipe) {
    // Entries 3 to ENTRIES - 2 are taken, leaving exactly one free entry. The read end gets it,
    // but the write end cannot get one, so both the entry and pipe 0 are released.
    for (u64 i = 3; i < file::ENTRIES - 1; ++i) ASSERT_LT(file::open_alloc(kd(), file::K_TTY, 0, 0), NONE);
    EXPECT_EQ(sys::do_pipe(kd(), ME, FDS), NFILE) << "room for the read end only";
    EXPECT_FALSE(file::open_used(kd(), file::ENTRIES - 1)) << "the read end was given back";
    EXPECT_EQ(file::ph_at(kd(), 0).used, 0u);
    file::open_alloc(kd(), file::K_TTY, 0, 0);
    EXPECT_EQ(sys::do_pipe(kd(), ME, FDS), NFILE) << "no entry at all";
    EXPECT_EQ(file::ph_at(kd(), 0).used, 0u);
}

TEST_F(Io, NoFreeDescriptorGivesEmfileAndFreesEverything) {
    // Descriptors 3 to FDS - 2 point at entry 1, leaving only FDS - 1 free. do_pipe needs two, so
    // it must give back both entries and the pipe as well as the one descriptor.
    for (u64 fd = 3; fd < file::FDS - 1; ++fd) ASSERT_TRUE(file::fd_set(kd(), ME, fd, 1));
    EXPECT_EQ(sys::do_pipe(kd(), ME, FDS), MFILE) << "one descriptor free, two needed";
    EXPECT_EQ(file::fd_handle(kd(), ME, file::FDS - 1), 0u);
    for (u64 e = 3; e < file::ENTRIES; ++e) EXPECT_FALSE(file::open_used(kd(), e));
    EXPECT_EQ(file::ph_at(kd(), 0).used, 0u) << "the pipe is free again";
    ASSERT_TRUE(file::fd_set(kd(), ME, file::FDS - 1, 1));
    EXPECT_EQ(sys::do_pipe(kd(), ME, FDS), MFILE);
    EXPECT_EQ(file::ph_at(kd(), 0).used, 0u);
}

TEST_F(Io, AFullHandleTableIsNotReportedAsSuccess) {
    // The handle table is filled to one slot short of full; do_pipe needs two slots and must undo
    // everything when the second is missing.
    while (handle::used(kd(), ME) < handle::SLOTS - 1)
        ASSERT_NE(handle::insert(kd(), ME, handle::obj_get(kd(), handle::KIND_OTHER, 9), 1), 0u);
    EXPECT_EQ(sys::do_pipe(kd(), ME, FDS), MFILE);
    for (u64 e = 3; e < file::ENTRIES; ++e) EXPECT_FALSE(file::open_used(kd(), e));
    EXPECT_EQ(file::ph_at(kd(), 0).used, 0u);
    EXPECT_EQ(file::fd_handle(kd(), ME, 3), 0u);
    u64 e = file::open_alloc(kd(), file::K_TTY, 0, file::RDWR);
    // This fd_set takes the last handle slot, so the dup that follows finds none.
    ASSERT_TRUE(file::fd_set(kd(), ME, 3, e));
    EXPECT_EQ(sys::do_dup(kd(), ME, 3), MFILE) << "no handle slot left";
    EXPECT_EQ(file::fd_handle(kd(), ME, 4), 0u);
    EXPECT_EQ(file::open_refs(kd(), e), 1u) << "the failed dup holds no reference";
}

// ---- close, dup, dup2 ----------------------------------------------------------------

TEST_F(Io, ClosingTheConsoleKeepsItsEntries) {
    // Closing descriptors 0 to 2 succeeds, but entries 0 to 2 keep one reference each. Descriptor
    // 1 is gone for this task, while task OTHER still sees it on entry 1.
    for (u64 fd = 0; fd < 3; ++fd) EXPECT_EQ(sys::do_close(kd(), ME, fd), 0u);
    for (u64 e = 0; e < 3; ++e) EXPECT_EQ(file::open_refs(kd(), e), 1u);
    EXPECT_EQ(say(1, "x"), BADF);
    EXPECT_EQ(sys::do_close(kd(), ME, 1), BADF) << "closed twice";
    EXPECT_EQ(file::fd_of(kd(), OTHER, 1), 1u);
}

TEST_F(Io, DupSharesTheEntryAndItsCount) {
    auto [r, w] = pipe();
    (void)r;
    u64 e = of(w);
    // Descriptors 3 and 4 belong to the pipe, so the copy is given 5.
    u64 d = sys::do_dup(kd(), ME, w);
    EXPECT_EQ(d, 5u);
    EXPECT_EQ(of(d), e);
    EXPECT_EQ(file::open_refs(kd(), e), 2u);
    // Closing one of the two descriptors drops only a reference; the pipe still has one writer.
    // Closing the last frees the entry and the pipe's writer count.
    EXPECT_EQ(sys::do_close(kd(), ME, w), 0u);
    EXPECT_EQ(file::pipe_writers(kd(), pipe_of(d)), 1u) << "the entry lives on";
    EXPECT_EQ(say(d, "still"), 5u);
    EXPECT_EQ(sys::do_close(kd(), ME, d), 0u);
    EXPECT_FALSE(file::open_used(kd(), e));
    EXPECT_EQ(file::pipe_writers(kd(), 0), 0u);
}

TEST_F(Io, DupKeepsTheNarrowedRightsOfItsSource) {
    // fd_pass places descriptor 1 at 5 with only R_SEEK and R_PASS, so writing through 5 fails.
    // dup and dup2 copies keep those narrowed rights.
    u64 narrow = file::fd_pass(kd(), ME, ME, 1, handle::R_SEEK | handle::R_PASS, 5);
    ASSERT_EQ(narrow, 5u);
    EXPECT_EQ(say(5, "no"), BADF);
    u64 d = sys::do_dup(kd(), ME, 5);
    EXPECT_EQ(d, 3u);
    EXPECT_EQ(say(d, "no"), BADF) << "a copy cannot regain write";
    EXPECT_EQ(sys::do_dup2(kd(), ME, 5, 7), 7u);
    EXPECT_EQ(say(7, "no"), BADF);
    EXPECT_EQ(out(), "");
}

TEST_F(Io, DupWithEveryDescriptorTakenGivesEmfile) {
    // Each dup returns the lowest free descriptor, counting up from 3 until the table is full.
    for (u64 fd = 3; fd < file::FDS; ++fd) ASSERT_EQ(sys::do_dup(kd(), ME, 1), fd);
    auto refs = file::open_refs(kd(), 1);
    EXPECT_EQ(sys::do_dup(kd(), ME, 1), MFILE);
    // The failed dup leaves entry 1's reference count unchanged.
    EXPECT_EQ(file::open_refs(kd(), 1), refs);
}

TEST_F(Io, Dup2OntoItselfChangesNothing) {
    auto [r, w] = pipe();
    (void)r;
    u64 h = file::fd_handle(kd(), ME, w);
    // When source and target are equal, dup2 returns the descriptor and changes neither the
    // reference count nor the handle.
    EXPECT_EQ(sys::do_dup2(kd(), ME, w, w), w);
    EXPECT_EQ(file::open_refs(kd(), of(w)), 1u);
    EXPECT_EQ(file::fd_handle(kd(), ME, w), h);
}

TEST_F(Io, Dup2ClosesTheTargetFirst) {
    auto [r, w] = pipe();
    u64 p = pipe_of(r);
    u64 er = of(r);
    u64 handles = handle::used(kd(), ME);
    // The target's old handle is dropped and a new one added, so the handle count stays the same.
    // The read end loses its last reference, leaving the pipe with no reader, so a write through r
    // now gives PIPE.
    EXPECT_EQ(sys::do_dup2(kd(), ME, w, r), r);
    EXPECT_EQ(handle::used(kd(), ME), handles) << "the target's old handle was dropped";
    EXPECT_FALSE(file::open_used(kd(), er)) << "the read end's last reference went";
    EXPECT_EQ(file::pipe_readers(kd(), p), 0u);
    EXPECT_EQ(of(r), of(w));
    EXPECT_EQ(file::open_refs(kd(), of(w)), 2u);
    EXPECT_EQ(say(r, "x"), PIPE);
    EXPECT_EQ(sys::do_dup2(kd(), ME, 1, 9), 9u) << "onto a free slot";
    EXPECT_EQ(say(9, "nine"), 4u);
    EXPECT_EQ(out(), "nine");
}

// ---- lseek ---------------------------------------------------------------------------

TEST_F(Io, LseekOnATerminalEntry) {
    tty::reset(kd(), 2, tty::KIND_CONSOLE);
    u64 fd = install(file::K_TTY, 2, file::RDWR);
    u64 e = of(fd);
    // The offset lives in the entry. SET 10, then CUR + 5 gives 15, then CUR with ~0, read as -1,
    // gives 14.
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 10, 0), 10u);
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 5, 1), 15u);
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, ~0ull, 1), 14u) << "SEEK_CUR by -1";
    // Each refusal leaves 14: SET -1; CUR 14 - 21; SET 2^63, which is negative when signed; CUR 14
    // + 2^63 - 1, which passes 2^63; whence 3.
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, ~0ull, 0), INVAL) << "-1 from the start";
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, ~0ull - 20, 1), INVAL) << "before the start";
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 1ull << 63, 0), INVAL) << "negative as a signed number";
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, (1ull << 63) - 1, 1), INVAL) << "forward past 2^63";
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 3, 3), INVAL) << "whence 3";
    EXPECT_EQ(file::open_off(kd(), e), 14u) << "refusals leave the offset";
    // A terminal's end is 0, so SEEK_END by 7 gives 7; the dup shares the entry and sees the same
    // offset.
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 7, 2), 7u) << "a terminal's end is 0";
    u64 d = sys::do_dup(kd(), ME, fd);
    EXPECT_EQ(sys::do_lseek(kd(), ME, d, 0, 1), 7u) << "one offset for both descriptors";
}

TEST_F(Io, LseekRefusals) {
    auto [r, w] = pipe();
    // Both pipe ends refuse lseek with SPIPE, whatever the whence.
    EXPECT_EQ(sys::do_lseek(kd(), ME, r, 0, 0), SPIPE);
    EXPECT_EQ(sys::do_lseek(kd(), ME, w, 0, 2), SPIPE);
    // Descriptor 4 is placed at 9 without R_SEEK, so lseek on 9 gives BADF before the kind is
    // checked.
    u64 nos = file::fd_pass(kd(), ME, ME, 4, handle::R_WRITE | handle::R_PASS, 9);
    ASSERT_EQ(nos, 9u);
    EXPECT_EQ(sys::do_lseek(kd(), ME, 9, 0, 0), BADF) << "a handle without the seek right";
    u64 fd = install(file::K_MEMFD, 12, file::RDWR);
    // A memfd entry seeks freely. Once the shared-memory object 12 is 5000 bytes, END - 8 gives
    // 4992, and END - 5001 would be -1, so it is refused and the offset stays 4992.
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 100, 0), 100u);
    unixsock::shm_set_size(kd(), 12, 5000);
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, static_cast<u64>(-8), 2), 4992u) << "a memfd's end is its size";
    EXPECT_EQ(file::open_off(kd(), of(fd)), 4992u);
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, static_cast<u64>(-5001), 2), INVAL);
    EXPECT_EQ(file::open_off(kd(), of(fd)), 4992u);
}

}  // namespace

// ---- The framebuffer file -------------------------------------------------------

class FbFile : public Io {
   public:
    // 1024 x 768 four-byte pixels is 3145728 bytes, the end of the framebuffer file.
    static constexpr u64 W = 1024, H = 768, SIZE = W * H * 4;
    // The screen's pixels live in this host vector, whose memory is handed to the fake panel.
    std::vector<u32> screen = std::vector<u32>(W * H, 0);
    // Io's set-up runs first, so the kernel state exists before the framebuffer state from fb::st
    // is filled in.
    void SetUp() override {
        Io::SetUp();
        fake::panel(fb::st(kd()), W, H, W, reinterpret_cast<u64>(screen.data()));
    }
    u64 off(u64 fd) { return file::open_off(kd(), of(fd)); }
};

// From offset 3145000, only 3145728 - 3145000 = 728 bytes fit, so a 4096-byte write returns 728
// and moves the offset to SIZE. At the end, writes and reads return 0. Pixel 1 sits at byte offset
// 4, and reading it gives its bytes in the host's memory order, 44 33 22 11.
TEST_F(FbFile, BytesOfTheFrameAtTheOffsetUpToItsEnd) {
    u64 fd = install(file::K_FB, 0, file::RDWR);
    put(BUF, std::string(4096, 'x'));
    file::open_set_off(kd(), of(fd), 3145000);
    EXPECT_EQ(wr(fd, BUF, 4096), 728u);
    EXPECT_EQ(off(fd), SIZE);
    EXPECT_EQ(wr(fd, BUF, 4096), 0u);
    EXPECT_EQ(reinterpret_cast<const u8*>(screen.data())[SIZE - 1], 'x');
    EXPECT_EQ(reinterpret_cast<const u8*>(screen.data())[3145000 - 1], 0);
    EXPECT_EQ(rd(fd, BUF, 16), 0u);  // at the end
    screen[1] = 0x11223344;
    file::open_set_off(kd(), of(fd), 4);
    EXPECT_EQ(rd(fd, BUF, 4), 4u);
    EXPECT_EQ(get(BUF, 4), std::string("\x44\x33\x22\x11", 4));
    EXPECT_EQ(off(fd), 8u);
}

// A read-only entry refuses writes and a write-only entry refuses reads. Calling fb_read and
// fb_write directly with bad buffers gives FAULT, and neither offset moves. After ready is
// cleared, both directions give ENODEV.
TEST_F(FbFile, RefusalsLeaveTheOffset) {
    u64 ro = install(file::K_FB, 0, file::RDONLY), wo = install(file::K_FB, 0, file::WRONLY);
    EXPECT_EQ(wr(ro, BUF, 4), err(errno_::ebadf));
    EXPECT_EQ(rd(wo, BUF, 4), err(errno_::ebadf));
    // A user buffer that cannot take the bytes.
    EXPECT_EQ(sys::fb_read(kd(), ME, of(ro), RO_PAGE, 4), err(errno_::efault));
    EXPECT_EQ(sys::fb_write(kd(), ME, of(wo), UNMAPPED, 4), err(errno_::efault));
    EXPECT_EQ(off(ro), 0u);
    EXPECT_EQ(off(wo), 0u);
    fb::st(kd()).ready = 0;
    EXPECT_EQ(rd(ro, BUF, 4), err(errno_::enodev));
    EXPECT_EQ(wr(wo, BUF, 4), err(errno_::enodev));
}
