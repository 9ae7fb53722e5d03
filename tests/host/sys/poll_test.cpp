// poll over the descriptor world: readiness by kind, the records' layout,
// the timeout rounding, waiting until a kick or the deadline, and the errors.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/fs/file.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;
namespace pb = sys::pollbits;

// Fixed addresses in the test's user area: the two descriptors of a new pipe, the poll records,
// and a data buffer.
constexpr u64 FDS = USER + 0x40;
constexpr u64 RECS = USER + 0x100;
constexpr u64 BUF = USER + 0x800;
const u64 INVAL = err(errno_::einval), FAULT = err(errno_::efault), INTR = err(errno_::eintr);

// One record as the test writes it: fd at offset 0 and events at offset 4 of an 8-byte slot, with
// revents at offset 6.
struct Rec {
    i32 fd;
    u16 events;
};

class Poll : public World {
   public:
    std::pair<u64, u64> pipe() {
        EXPECT_EQ(sys::do_pipe(kd(), ME, FDS), 0u);
        return {get32(FDS), get32(FDS + 4)};
    }
    // Each record's revents is preset to 0xBEEF so a test can tell that poll stored a zero rather
    // than leaving the field alone.
    void records(std::initializer_list<Rec> rs) {
        u64 i = 0;
        for (const Rec& r : rs) {
            std::memcpy(at(RECS + 8 * i), &r.fd, 4);
            std::memcpy(at(RECS + 8 * i + 4), &r.events, 2);
            u16 junk = 0xBEEF;
            std::memcpy(at(RECS + 8 * i + 6), &junk, 2);
            ++i;
        }
    }
    u16 revents(u64 i) {
        u16 v;
        std::memcpy(&v, at(RECS + 8 * i + 6), 2);
        return v;
    }
    u64 poll(u64 n, u64 timeout) { return sys::do_poll(kd(), ME, RECS, n, timeout); }
    u64 ticks() { return kstate::get(kd(), layout::TICKS); }
    // Each trip off the CPU lets one timer tick pass.
    void ticking() {
        // Each trip off the CPU advances the tick count by one, so the elapsed ticks count the
        // poll's sleeps.
        s.hook = [this](u64) { kstate::add(kd(), layout::TICKS, 1); };
    }
};

// The table fits ms/10 rounded up plus one: 11 ms gives 2 + 1 = 3, 1000 ms gives 100 + 1 = 101,
// and 0x7FFFFFFF gives 214748365 + 1.
TEST(PollTicks, TimeoutsRoundUpToTicksAndOneMore) {
    struct {
        u64 ms, ticks;
    } const cases[] = {{1, 2}, {9, 2}, {10, 2}, {11, 3}, {50, 6}, {1000, 101}, {0x7FFFFFFF, 214748366}};
    for (const auto& c : cases) EXPECT_EQ(sys::poll_ticks(c.ms), c.ticks) << c.ms;
}

TEST_F(Poll, PipeEndsAndTheRecordsKinds) {
    auto [r, w] = pipe();
    // Descriptor 9 is not open, so it reports nval; the -1 entry is skipped and does not count.
    records({{static_cast<i32>(r), pb::in}, {static_cast<i32>(w), pb::out}, {-1, pb::in}, {9, 0}});
    EXPECT_EQ(poll(4, 0), 2u) << "the write end and the closed descriptor";
    EXPECT_EQ(revents(0), 0u) << "stored even when nothing is ready";
    EXPECT_EQ(revents(1), pb::out);
    EXPECT_EQ(revents(2), 0u) << "a negative fd is passed over";
    EXPECT_EQ(revents(3), pb::nval) << "reported though not asked for";
    put(BUF, "ab");
    EXPECT_EQ(sys::do_write(kd(), ME, w, BUF, 2), 2u);
    EXPECT_EQ(poll(1, 0), 1u);
    EXPECT_EQ(revents(0), pb::in);
    EXPECT_EQ(sys::do_close(kd(), ME, w), 0u);
    EXPECT_EQ(poll(1, 0), 1u);
    EXPECT_EQ(revents(0), pb::in | pb::hup) << "the writer went: hang-up, with data still there";
    EXPECT_EQ(sys::do_read(kd(), ME, r, BUF, 2), 2u);
    records({{static_cast<i32>(r), pb::in}});
    EXPECT_EQ(poll(1, 0), 1u);
    EXPECT_EQ(revents(0), pb::hup) << "POLLHUP even when only POLLIN was asked for";
}

TEST_F(Poll, AWriteEndWithoutReadersIsAnError) {
    auto [r, w] = pipe();
    EXPECT_EQ(sys::do_close(kd(), ME, r), 0u);
    records({{static_cast<i32>(w), pb::out}});
    EXPECT_EQ(poll(1, 0), 1u);
    EXPECT_EQ(revents(0), pb::err);
}

TEST_F(Poll, TheConsole) {
    records({{0, pb::in | pb::out}, {1, pb::in | pb::out}});
    EXPECT_EQ(poll(2, 0), 2u);
    EXPECT_EQ(revents(0), pb::out) << "no input yet";
    EXPECT_EQ(revents(1), pb::out);
    tty::push(kd(), 0, 'x');
    tty::push(kd(), 0, '\n');  // a line is complete: the reader may take it
    EXPECT_EQ(poll(1, 0), 1u);
    EXPECT_EQ(revents(0), pb::in | pb::out);
}

TEST_F(Poll, ErrorsBeforeAndDuringTheScan) {
    // 33 records are refused with EINVAL, so the record address is never checked.
    EXPECT_EQ(poll(33, 0), INVAL) << "before the array is looked at";
    EXPECT_EQ(sys::do_poll(kd(), ME, 0, 1, 0), FAULT);
    // Two 8-byte records starting 7 bytes below the top of the address space wrap past zero.
    EXPECT_EQ(sys::do_poll(kd(), ME, ~0ull - 7, 2, 0), FAULT) << "address and length wrap";
    EXPECT_EQ(sys::do_poll(kd(), ME, RO_PAGE, 1, 0), FAULT) << "revents cannot be stored";
    // The first record is readable, but the second lies on the unmapped page.
    EXPECT_EQ(sys::do_poll(kd(), ME, UNMAPPED - 8, 2, 0), FAULT);
    EXPECT_EQ(sys::do_poll(kd(), ME, 0, 0, 0), 0u) << "no records, no wait";
}

TEST_F(Poll, APositiveTimeoutWaitsUntilItsDeadline) {
    ticking();
    auto [r, w] = pipe();
    (void)w;
    records({{static_cast<i32>(r), pb::in}});
    u64 t0 = ticks();
    EXPECT_EQ(poll(1, 50), 0u);
    // 50 ms rounds to 6 ticks, so the empty pipe makes poll sleep exactly six times, one tick
    // each.
    EXPECT_EQ(ticks() - t0, 6u);
    t0 = ticks();
    EXPECT_EQ(sys::do_poll(kd(), ME, RECS, 0, 50), 0u) << "n = 0 is a plain sleep";
    EXPECT_EQ(ticks() - t0, 6u);
}

TEST_F(Poll, AnEndlessWaitEndsWithDataOrASignal) {
    auto [r, w] = pipe();
    u64 p = file::open_ino(kd(), file::fd_of(kd(), ME, w));
    records({{static_cast<i32>(r), pb::in}});
    // On the 500th trip a byte enters the pipe and the kick wakes the poller, which then finds the
    // read end ready.
    s.hook = [this, p](u64 n) {
        kstate::add(kd(), layout::TICKS, 1);
        if (n == 500) {
            file::pipe_put(kd(), p, 'z');
            sched::poll_kick(kd());
        }
    };
    EXPECT_EQ(poll(1, ~0ull), 1u) << "a negative timeout has no limit";
    EXPECT_EQ(s.count, 500u);
    EXPECT_EQ(sys::do_read(kd(), ME, r, BUF, 1), 1u);
    s.count = 0;
    s.hook = [this](u64 n) {
        if (n == 3) signal_::send_task(kd(), ME, 10);
    };
    // Read as a 32-bit int, 0x80000000 is negative, so the wait has no limit; signal 10 sent on
    // the third trip ends it with EINTR.
    EXPECT_EQ(poll(1, 0x80000000), INTR);
}

}  // namespace
