// The SHA-NI switch and its cross-check of the two compression paths.
#include "kernel/crypto/kshani.hpp"
#include "lib/crypto/sha256.hpp"
#include "lib/crypto/shani.hpp"
#include "tests/host/crypto/aes_sha_testkit.hpp"

using namespace testkit;

// Each row gives: CPUID reports SHA-NI (leaf 7, EBX bit 29), the FPU is usable, noshani is set,
// and SHA-NI is expected in use. Only the first row uses it. have follows CPUID alone.
TEST(Kshani, DecisionTable) {
    struct row {
        bool sha, fpu, noshani, used;
    } rows[] = {{true, true, false, true}, {true, true, true, false}, {true, false, false, false}, {false, true, false, false}};
    for (const auto& r : rows) {
        shani::set_cpuid(7, r.sha ? 1u << 29 : 0);
        kshani::flags f = kshani::apply(r.fpu, r.noshani);
        EXPECT_EQ(f.have, r.sha);
        EXPECT_EQ(f.used, r.used);
        EXPECT_EQ(sha256::shani_on(), r.used);
    }
}

TEST(Kshani, CrossCheckCounts814AndRestoresTheChoice) {
    host_cpuid c;
    shani::set_cpuid(c.max_leaf, c.leaf7_ebx);
    for (bool noshani : {false, true}) {
        kshani::flags f = kshani::apply(true, noshani);
        kshani::counts k = kshani::selftest(true, f.used);
        // 814 equal results are expected whichever path is chosen, and after the cross-check the
        // hash keeps the choice that was applied.
        EXPECT_EQ(k.equal, 814u);
        EXPECT_EQ(k.differing, 0u);
        EXPECT_EQ(sha256::shani_on(), f.used);
    }
    kshani::flags f = kshani::apply(false, false);
    kshani::counts k = kshani::selftest(false, f.used);
    EXPECT_EQ(k.equal, 814u);
    EXPECT_FALSE(sha256::shani_on());
}
