// Argon2id for the volume: the derivation, its statistics and report, and the
// lane workers' share run on real threads over one matrix, each compared
// with libargon2 bit for bit.
#include "kernel/crypto/kargon.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"
#include "lib/crypto/argon2.hpp"
#include "tests/host/fake/kdata.hpp"
#ifdef HAVE_ARGON2
#include <argon2.h>
#endif

namespace {

// Checks kargon's Argon2id bit for bit against libargon2 where HAVE_ARGON2 is defined. One test
// runs whole derivations on one CPU, and another drives a run slice by slice, with lane workers on
// host threads filling one shared matrix through the job table. Without the library, only the
// checks of bad geometry, the job index bound, the report line and want_parallel run. Before each
// test the fixture resets the fakes and serial state, installs kd and calls kargon::init. derive
// sizes the matrix and output buffers and passes their addresses as u64 values made by a().
u64 a(const void* p) { return reinterpret_cast<u64>(p); }

struct Geo {
    // t, m and p follow the order argon2id_hash_raw takes them in: passes, memory cost and lanes.
    u64 t, m, p;
};

class Kargon : public ::testing::Test {
protected:
    fake::Kdata k;
    // Members are initialised in declaration order, so k must stay declared above kd, which is
    // taken from it.
    Kd kd = k.kd();
    std::string pw = "correct horse";
    // The salt is 32 bytes of 's'. derive can pass a shorter saltlen over the same buffer.
    std::string salt = std::string(32, 's');
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
        kargon::init(kd);
    }
    std::vector<u8> derive(const Geo& g, u64 saltlen = 32, u64 outlen = 96, u64* ok = nullptr) {
        // Memory is rounded down to a multiple of 4p blocks, plus one block. For m = 100 and p =
        // 3, 100 / 12 = 8, so the matrix holds 4 * 8 * 3 = 96 blocks and one more.
        std::vector<u8> matrix(4 * (g.m / (4 * g.p)) * g.p * argon2::BLOCK + argon2::BLOCK), out(outlen);
        u64 r = kargon::argon2id_par(kd, a(pw.data()), pw.size(), a(salt.data()), saltlen, g.t, g.m, g.p,
                                     a(matrix.data()), a(out.data()), outlen);
        // ok is optional, and callers that only compare the output pass nothing.
        if (ok) *ok = r;
        return out;
    }
};

#ifdef HAVE_ARGON2
std::vector<u8> reference(const std::string& pw, const std::string& salt, const Geo& g, u64 outlen = 96) {
    std::vector<u8> out(outlen);
    EXPECT_EQ(argon2id_hash_raw(g.t, g.m, g.p, pw.data(), pw.size(), salt.data(), salt.size(), out.data(), outlen),
              ARGON2_OK);
    return out;
}

TEST_F(Kargon, OneCpuDerivationMatchesLibargon2) {
    // m = 100 with p = 3 is not a multiple of 4p, which exercises the rounding.
    for (Geo g : {Geo{2, 256, 4}, Geo{1, 64, 2}, Geo{3, 100, 3}, Geo{1, 160, 10}}) {
        SCOPED_TRACE(g.p);
        u64 ok = 0;
        EXPECT_EQ(derive(g, 32, 96, &ok), reference(pw, salt, g));
        EXPECT_EQ(ok, 1u);
    }
    EXPECT_EQ(kargon::g(kd, kargon::st::runs), 4u);
    EXPECT_EQ(kargon::g(kd, kargon::st::parallel), 0u);
    EXPECT_EQ(kargon::g(kd, kargon::st::segments), 0u);
}

// The slices as the caller and its workers fill them: every lane through the
// job table, lanes 1 to p-1 on threads of their own.
TEST_F(Kargon, LaneWorkersOnThreadsGiveTheSerialTag) {
    const Geo g{2, 512, 4};
    // Each lane is four segments of q blocks, and the matrix is p lanes. For p = 4, total = 4 *
    // lanelen = 16q blocks.
    u64 q = argon2::geometrie_seglen(g.m, g.p), lanelen = 4 * q, total = lanelen * g.p;
    std::vector<u8> matrix(total * argon2::BLOCK), blocks(g.p * 2 * argon2::BLOCK), out(96);
    // prepare must succeed before any slice is filled. finish reads the matrix after every pass.
    ASSERT_EQ(argon2::prepare(reinterpret_cast<const u8*>(pw.data()), pw.size(),
                              reinterpret_cast<const u8*>(salt.data()), salt.size(), g.t, g.m, g.p, matrix.data(), 96,
                              argon2::TYPE_ID),
              1u);
    for (u64 pass = 0; pass < g.t; ++pass) {
        for (u64 slice = 0; slice < 4; ++slice) {
            for (u64 i = 0; i < g.p; ++i) {
                // Each job row is written field by field in kargon::j's order: the index, READY,
                // two scratch blocks per lane, a zero field, the matrix, pass, slice, lanes, lane
                // length, segment length, block total, passes and type.
                u64 vals[kargon::j::FIELDS] = {i, kargon::j::READY, a(&blocks[2 * i * argon2::BLOCK]),
                                               a(&blocks[(2 * i + 1) * argon2::BLOCK]), 0, a(matrix.data()), pass,
                                               slice, g.p, lanelen, q, total, g.t, argon2::TYPE_ID};
                for (u64 f = 0; f < kargon::j::FIELDS; ++f) kargon::jset(kd, i, f, vals[f]);
            }
            std::vector<std::thread> workers;
            // Lanes 1 to p-1 run on threads of their own while lane 0 runs here. Every thread is
            // joined before the next slice, because Argon2 slices read blocks filled in earlier
            // slices.
            for (u64 i = 1; i < g.p; ++i) workers.emplace_back([this, i] { EXPECT_TRUE(kargon::spur_fill(kd, i)); });
            EXPECT_TRUE(kargon::spur_fill(kd, 0));
            for (auto& w : workers) w.join();
            for (u64 i = 0; i < g.p; ++i) {
                EXPECT_EQ(kargon::jget(kd, i, kargon::j::state), kargon::j::DONE);
                EXPECT_NE(kargon::jget(kd, i, kargon::j::cpu), 0u);
            }
        }
    }
    // finish derives the 96-byte output from the filled matrix.
    ASSERT_EQ(argon2::finish(matrix.data(), g.p, lanelen, out.data(), 96), 1u);
    EXPECT_EQ(out, reference(pw, salt, g));
}
#endif

TEST_F(Kargon, BadGeometryFailsBeforeAnythingIsCounted) {
    u64 ok = 1;
    // m = 15 is below 8p = 16.
    derive(Geo{1, 15, 2}, 32, 96, &ok);
    EXPECT_EQ(ok, 0u) << "m below 8p";
    // A saltlen of 7 passes only seven of the 32 salt bytes.
    derive(Geo{1, 64, 2}, 7, 96, &ok);
    EXPECT_EQ(ok, 0u) << "salt below 8 bytes";
    derive(Geo{0, 64, 2}, 32, 96, &ok);
    EXPECT_EQ(ok, 0u) << "no pass";
    // All three calls are refused before any run is counted.
    EXPECT_EQ(kargon::g(kd, kargon::st::runs), 0u);
}

TEST_F(Kargon, AJobIndexAboveSevenTouchesNothing) {
    // 8 is beyond the job table, so the call returns false and every job's state stays 0.
    EXPECT_FALSE(kargon::spur_fill(kd, 8));
    for (u64 i = 0; i < kargon::JOBS; ++i) EXPECT_EQ(kargon::jget(kd, i, kargon::j::state), 0u);
}

TEST_F(Kargon, ReportAfterInitShowsZeros) {
    // The 9 stored first must be gone after init, so every figure in the report reads 0.
    kargon::s(kd, kargon::st::runs, 9);
    kargon::init(kd);
    kargon::report(kd);
    EXPECT_EQ(fake::m().com1.sent, "argon: par=0  spur=0  kerne=0  seg=0  laeufe=0  takte=0\n");
}

TEST_F(Kargon, OneLaneOrMoreThanEightNeverGoesParallel) {
    // One lane gives nothing to share, and nine is more than eight, so both calls return 0.
    EXPECT_EQ(kargon::want_parallel(kd, 1), 0u);
    EXPECT_EQ(kargon::want_parallel(kd, 9), 0u);
}

}  // namespace
