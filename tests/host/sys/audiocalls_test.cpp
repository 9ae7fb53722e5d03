// The audio calls over the AC'97 register model: query and control codes,
// the kernel PCM write with its limits, stream opens and writes.
#include <gtest/gtest.h>

#include "kernel/drv/snd/ac97.hpp"
#include "kernel/drv/snd/audio.hpp"
#include "kernel/drv/snd/mix.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/drv/snd/ac97_fake.hpp"
#include "tests/host/fake/user_space.hpp"

namespace {

namespace f = sched::f;
// ME and OTHER are task slots, and MY_PID and OTHER_PID are the pids written into them. VA is the
// one user address SetUp maps for ME.
constexpr u64 ME = 3, MY_PID = 30, OTHER = 4, OTHER_PID = 40, VA = 0x40010000;
// Refusals come back as negated errno values held in a u64, so each one is a large unsigned number
// that EXPECT_EQ compares directly with a call's result.
const u64 BADF = errno_::neg(errno_::ebadf), BUSY = errno_::neg(errno_::ebusy),
          NODEV = errno_::neg(errno_::enodev), INVAL = errno_::neg(errno_::einval),
          FAULT = errno_::neg(errno_::efault), PERM = errno_::neg(errno_::eperm);

struct AudioCalls : ::testing::Test {
    fake::Ac97Machine mach;
    Kd kd = mach.kd;
    fake::UserSpace space;
    u64 page = 0;

    // audio::init must succeed before any task is set up; the ASSERT stops the test if the AC'97
    // model does not come up.
    void SetUp() override {
        ASSERT_TRUE(audio::init(kd));
        sched::tset(kd, ME, f::kind, sched::KIND_PROCESS);
        sched::tset(kd, ME, f::page_root, space.root);
        sched::tset(kd, ME, f::pid, MY_PID);
        // page keeps the kernel-side address of the page mapped at VA, so a test can place user
        // data with kstate::set without going through the task.
        page = space.map(VA, true);
    }
    // Queries take no task, since do_audget gets only kd and an index. Controls through set always
    // act as ME.
    u64 get(u64 i) { return sys::do_audget(kd, i); }
    u64 set(u64 c, u64 v) { return sys::do_audset(kd, ME, c, v); }
};

// Each index is paired with what a freshly initialised device reports. Indices 11 and 54 are
// refused with INVAL, and 48 answers with all bits set.
TEST_F(AudioCalls, QueriesByIndex) {
    struct Case {
        u64 index, want;
    } cases[] = {{0, 1}, {1, 48000}, {2, 2}, {3, 16}, {4, 100}, {8, 85333}, {9, 2666}, {10, 4096}, {11, INVAL},
                 {13, 0}, {14, 0}, {15, 1}, {16, 0}, {19, 1}, {21, 0}, {30, 0}, {45, 1}, {48, ~0ull}, {54, INVAL}};
    for (const Case& c : cases) EXPECT_EQ(get(c.index), c.want) << c.index;
}

// Code 0 sets the master volume. 101 is refused and the volume stays at 100, while 40 is taken and
// moves volgen on by exactly one.
TEST_F(AudioCalls, ControlCodesCheckTheirValues) {
    u64 gen = audio::volgen(kd);
    EXPECT_EQ(set(0, 101), INVAL);
    EXPECT_EQ(audio::volume(kd), 100u);
    EXPECT_EQ(set(0, 40), 0u);
    EXPECT_EQ(audio::volume(kd), 40u);
    EXPECT_EQ(audio::volgen(kd), gen + 1);
    // Codes 6, 7, 12 and 16 refuse out-of-range values: 19 and 20001 for code 6, 22050 for code 7,
    // 3 for code 12 and 0 for code 16.
    EXPECT_EQ(set(6, 19), INVAL);
    EXPECT_EQ(set(6, 20001), INVAL);
    EXPECT_EQ(set(7, 22050), INVAL);
    EXPECT_EQ(set(12, 3), INVAL);
    EXPECT_EQ(set(16, 0), INVAL);
    // Code 1 with value 1 opens the PCM session. A second open is BUSY, and query 14 reads 1 while
    // the session is open.
    EXPECT_EQ(set(1, 1), 0u);
    EXPECT_EQ(set(1, 1), BUSY);
    EXPECT_EQ(get(14), 1u);
    EXPECT_EQ(set(6, 0), 0u);  // refused while the session is open, still 0
    // beeps still reports 1 after that code 6 call.
    EXPECT_EQ(audio::beeps(kd), 1u);
    EXPECT_EQ(set(1, 0), 0u);
    EXPECT_EQ(get(14), 0u);
    // Code 2 with value 1 mutes the master: query 21 reads 1 and the 0x8000 bit of the master
    // register is set.
    EXPECT_EQ(set(2, 1), 0u);
    EXPECT_EQ(get(21), 1u);
    EXPECT_EQ(ac97::master_reg(kd) & 0x8000, 0x8000u);
}

// Under noac97 the result of init is not checked. Codes 0, 2 and 5 still return 0, the other codes
// and the write, open and send calls return NODEV, and query 0 reads 0.
TEST(AudioCallsNoDevice, OnlyVolumeMuteAndSoundsWorkWithoutABackend) {
    fake::Ac97Machine m;
    kstate::mode_add(m.kd, mode::noac97);
    audio::init(m.kd);
    EXPECT_EQ(sys::do_audset(m.kd, ME, 0, 30), 0u);
    EXPECT_EQ(sys::do_audset(m.kd, ME, 2, 1), 0u);
    EXPECT_EQ(sys::do_audset(m.kd, ME, 5, 0), 0u);
    for (u64 code : {1, 3, 4, 6, 7, 8, 9, 11, 12}) EXPECT_EQ(sys::do_audset(m.kd, ME, code, 0), NODEV) << code;
    EXPECT_EQ(sys::do_audwrite(m.kd, ME, VA, 10), NODEV);
    EXPECT_EQ(sys::do_audopen(m.kd, ME, 48000), NODEV);
    EXPECT_EQ(sys::do_audsend(m.kd, ME, 0, VA, 10), NODEV);
    EXPECT_EQ(sys::do_audget(m.kd, 0), 0u);
}

TEST_F(AudioCalls, PcmWriteNeedsTheSessionAndTakesAtMostOneStagingBuffer) {
    // Writing before the session is opened returns BADF.
    EXPECT_EQ(sys::do_audwrite(kd, ME, VA, 5000), BADF);
    ASSERT_EQ(set(1, 1), 0u);
    EXPECT_EQ(sys::do_audwrite(kd, ME, VA, 0), 0u);
    kstate::set(page, 0, 0x0102030405060708ull);
    // A request for 5000 is cut to 1024, the amount the call returns. The first word of the user
    // page reaches the hardware ring unchanged.
    EXPECT_EQ(sys::do_audwrite(kd, ME, VA, 5000), 1024u);
    EXPECT_EQ(kstate::get(audio::hw_ring(kd), 0), 0x0102030405060708ull);
    // VA + 0x2000 lies outside the single mapped page, so the write faults and frames_written
    // stays at 1024.
    EXPECT_EQ(sys::do_audwrite(kd, ME, VA + 0x2000, 10), FAULT);
    EXPECT_EQ(audio::frames_written(kd), 1024u);
    // The count of 4 is the BADF, zero-length, 5000 and FAULT calls together.
    EXPECT_EQ(get(53), 4u);  // every write call is marked
}

// Streams are numbered 0 to 3 in the order they are opened, and a fifth open is BUSY. mix::pid_of
// records the opener's pid.
TEST_F(AudioCalls, StreamsOpenUpToFourAndCheckTheirNumber) {
    for (u64 i = 0; i < 4; ++i) EXPECT_EQ(sys::do_audopen(kd, ME, 48000), i);
    EXPECT_EQ(sys::do_audopen(kd, ME, 48000), BUSY);
    EXPECT_EQ(mix::pid_of(kd, 2), MY_PID);
    // Code 8 closes stream 2, so a send to it gives BADF. Stream 5, beyond the four streams, gives
    // INVAL.
    EXPECT_EQ(set(8, 2), 0u);
    EXPECT_EQ(sys::do_audsend(kd, ME, 5, VA, 10), INVAL);
    EXPECT_EQ(sys::do_audsend(kd, ME, 2, VA, 10), BADF);
    EXPECT_EQ(sys::do_audsend(kd, ME, 1, VA, 2000), 1024u);
    EXPECT_EQ(mix::frames_written(kd, 1), 1024u);
    // The answer for 0x0208 is 16382 less stream 1's 1024 written frames, plus whatever the mixer
    // has already read of them. 0x0308 gives BADF.
    EXPECT_EQ(sys::do_audset(kd, ME, 15, 0x0208), 16382u - 1024 + mix::frames_read(kd, 1));
    EXPECT_EQ(sys::do_audset(kd, ME, 15, 0x0308), BADF);
}

// Two users: ME (uid 1000) owns a stream, OTHER (uid 1001) tries it; then
// root of the host, and root inside a container, which is not the host's.
struct AudioOwners : AudioCalls {
    // st is the stream ME opens in SetUp; the ASSERT expects it to be 0, the first free stream.
    u64 st = 0;
    fake::UserSpace other_space;
    // Each task gets its own uid, euid and address space with VA mapped, so a refusal can come
    // only from the ownership checks.
    void SetUp() override {
        AudioCalls::SetUp();
        sched::tset(kd, ME, f::uid, 1000);
        sched::tset(kd, ME, f::euid, 1000);
        sched::tset(kd, OTHER, f::kind, sched::KIND_PROCESS);
        sched::tset(kd, OTHER, f::page_root, other_space.root);
        sched::tset(kd, OTHER, f::pid, OTHER_PID);
        sched::tset(kd, OTHER, f::uid, 1001);
        sched::tset(kd, OTHER, f::euid, 1001);
        other_space.map(VA, true);
        st = sys::do_audopen(kd, ME, 48000);
        ASSERT_EQ(st, 0u);
    }
    u64 as(u64 task, u64 c, u64 v) { return sys::do_audset(kd, task, c, v); }
};

TEST_F(AudioOwners, AnotherUsersStreamIsNotTheirs) {
    struct Case {
        const char* what;
        u64 code, value;
    } cases[] = {{"volume", 10, st << 8 | 20}, {"mute", 14, st << 8 | 1}, {"end", 9, st}, {"close", 8, st}};
    // Stream codes carry the stream in bits 8 and up and the value in the low byte: st << 8 | 20
    // sets stream 0 to 20. OTHER gets PERM for each code, and the checks below show none of them
    // took effect.
    for (const Case& c : cases) EXPECT_EQ(as(OTHER, c.code, c.value), PERM) << c.what;
    EXPECT_EQ(sys::do_audsend(kd, OTHER, st, VA, 100), PERM);
    EXPECT_TRUE(mix::is_open(kd, st));
    EXPECT_EQ(mix::volume(kd, st), 100u);
    EXPECT_FALSE(mix::muted(kd, st));
    EXPECT_FALSE(mix::ended(kd, st));
    EXPECT_EQ(mix::frames_written(kd, st), 0u);
    // The owner, not root, does each of them.
    EXPECT_EQ(sys::do_audsend(kd, ME, st, VA, 100), 100u);
    EXPECT_EQ(as(ME, 10, st << 8 | 20), 0u);
    EXPECT_EQ(mix::volume(kd, st), 20u);
    EXPECT_EQ(as(ME, 14, st << 8 | 1), 0u);
    EXPECT_TRUE(mix::muted(kd, st));
    EXPECT_EQ(as(ME, 8, st), 0u);
    EXPECT_FALSE(mix::is_open(kd, st));
}

TEST_F(AudioOwners, DeviceWideControlsAreTheHostRoots) {
    // Master volume, open PCM session, master mute, flush, stop, system
    // sounds, rate, pump-and-zero and click sounds.
    for (u64 code : {0, 1, 2, 3, 4, 5, 7, 11, 13}) {
        // Code 7 is given 44100 and the others 1. Both uid 1000 and uid 1001 get PERM for every
        // device-wide code.
        EXPECT_EQ(as(ME, code, code == 7 ? 44100 : 1), PERM) << code;
        EXPECT_EQ(as(OTHER, code, code == 7 ? 44100 : 1), PERM) << code;
    }
    EXPECT_EQ(sys::do_audwrite(kd, OTHER, VA, 10), PERM);
    EXPECT_EQ(audio::volume(kd), 100u);
    EXPECT_FALSE(audio::muted(kd));
    EXPECT_TRUE(audio::sounds_on(kd));
    // Root inside a container is not the host's root.
    sched::tset(kd, OTHER, f::euid, 0);
    // With euid 0 inside container 1 both calls are refused. Back in container 0, the same task
    // changes the master volume, changes ME's stream volume and closes ME's stream.
    ctr::set_ctr(kd, OTHER, 1);
    EXPECT_EQ(as(OTHER, 0, 30), PERM);
    EXPECT_EQ(as(OTHER, 8, st), PERM);
    ctr::set_ctr(kd, OTHER, 0);
    EXPECT_EQ(as(OTHER, 0, 30), 0u);
    EXPECT_EQ(audio::volume(kd), 30u);
    EXPECT_EQ(as(OTHER, 10, st << 8 | 5), 0u);
    EXPECT_EQ(mix::volume(kd, st), 5u);
    EXPECT_EQ(as(OTHER, 8, st), 0u);
    EXPECT_FALSE(mix::is_open(kd, st));
}

TEST_F(AudioOwners, TheEndingPathClosesTheOwnersStreamsOnly) {
    // OTHER's stream takes slot 1 and ME's second stream takes slot 2.
    u64 theirs = sys::do_audopen(kd, OTHER, 48000);
    ASSERT_EQ(theirs, 1u);
    u64 mine2 = sys::do_audopen(kd, ME, 48000);
    ASSERT_EQ(mine2, 2u);
    // release_pid closes every stream opened under MY_PID, leaving one stream open.
    audio::release_pid(kd, MY_PID);
    EXPECT_FALSE(mix::is_open(kd, st));
    EXPECT_FALSE(mix::is_open(kd, mine2));
    EXPECT_TRUE(mix::is_open(kd, theirs));
    EXPECT_EQ(mix::streams(kd), 1u);
    // A kernel stream (owner 0) is never closed for a process.
    audio::release_pid(kd, 0);
    EXPECT_TRUE(mix::is_open(kd, theirs));
}

TEST_F(AudioOwners, ThePcmSessionGoesWithTheProcessThatOpenedIt) {
    // As host root, OTHER can close ME's stream and then open the PCM session itself.
    sched::tset(kd, OTHER, f::euid, 0);
    EXPECT_EQ(as(OTHER, 8, st), 0u);
    ASSERT_EQ(as(OTHER, 1, 1), 0u);
    ASSERT_TRUE(audio::is_open(kd));
    EXPECT_EQ(as(OTHER, 1, 1), BUSY) << "one session at a time";
    // Only the opener's pid ending closes the session; another pid's ending leaves it open.
    audio::release_pid(kd, MY_PID);
    EXPECT_TRUE(audio::is_open(kd)) << "another process's ending leaves it";
    audio::release_pid(kd, OTHER_PID);
    EXPECT_FALSE(audio::is_open(kd));
    EXPECT_EQ(as(OTHER, 1, 1), 0u) << "a new session after the holder died";
    // The kernel's own session has no process to go with.
    EXPECT_EQ(as(OTHER, 1, 0), 0u);
    ASSERT_TRUE(audio::open(kd));
    audio::release_pid(kd, OTHER_PID);
    EXPECT_TRUE(audio::is_open(kd));
    audio::close(kd);
}

}  // namespace
