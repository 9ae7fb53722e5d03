// Handle tables and shared objects: the value encoding, generations and
// per-task nonces, rights that only shrink, full tables, reference counts
// and the lifetime of objects, and the test modes that weaken the checks.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kernel/ipc/handle.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using namespace handle;

// Checks the handle layer directly. Each task has a table of 16 entries that name shared objects,
// and each value is built from a slot index, a 31-bit generation and a per-pid nonce. The object
// table has 64 entries, keyed by kind and number, with reference counts. Each handle holds one
// reference to its object, so the tests call obj_ref before each extra insert and expect drop,
// give and clear_task to change the counts. Counters record denials, escalations, passes and stale
// lookups, and the mode words nogen, norights and handle loosen or count the checks.
constexpr u64 A = 3, B = 4;  // two task slots
constexpr u64 PID_A = 42, PID_B = 43;

class Handle : public ::testing::Test {
protected:
    // Clearing slots A and B with their pids empties both tables and fixes the nonces behind every
    // value below.
    void SetUp() override {
        fake::reset();
        fake::m().kdata = k.kd();
        clear_task(kd(), A, PID_A);
        clear_task(kd(), B, PID_B);
    }
    Kd kd() const { return k.kd(); }
    u64 ctr(Counter c) const { return counter(kd(), c); }
    // A live object of kind 1 and a handle on it in task t.
    u64 open(u64 t, u64 key, u64 rights, u64* object = nullptr) {
        // Takes a reference through obj_get (a new object starts at one, and a second get of the
        // same key adds one) and hands it to the inserted handle. The object index is returned
        // through object when it is given.
        u64 o = obj_get(kd(), KIND_FILE, key);
        EXPECT_LT(o, NONE);
        if (object) *object = o;
        u64 h = insert(kd(), t, o, rights);
        EXPECT_NE(h, 0u);
        return h;
    }
    fake::Kdata k;
};

TEST_F(Handle, ValueEncoding) {
    struct Case {
        u64 index, g, want;
    } cases[] = {
        {0, 1, 0x0000000100000001ull},
        {15, 1, 0x0000000100000010ull},
        {0, 0x7FFFFFFF, 0x7FFFFFFF00000001ull},
        {3, 0x80000005, 0x0000000500000004ull},  // only 31 bits of g survive
        {0, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFF00000001ull},
    };
    // make keeps only 31 bits of g, so 0x80000005 becomes 5 and an all-ones g becomes 0x7FFFFFFF.
    // The low word is the index plus one.
    for (const Case& c : cases) EXPECT_EQ(make(c.index, c.g), c.want) << c.index << " " << c.g;
}

TEST_F(Handle, NoncesAreFixedPerPidAnd31Bits) {
    std::set<u64> seen;
    for (u64 pid = 0; pid < 2000; ++pid) {
        u64 n = nonce_for(pid);
        // nonce_for depends on the pid alone and stays within 31 bits; more than 1990 of 2000 pids
        // give distinct values.
        EXPECT_EQ(n, nonce_for(pid));
        EXPECT_LE(n, GEN_MASK);
        seen.insert(n);
    }
    EXPECT_GT(seen.size(), 1990u);  // a mixing, not a constant
    EXPECT_EQ(nonce_of(kd(), A), nonce_for(PID_A));
    EXPECT_EQ(nonce_of(kd(), 32), 0u);
}

TEST_F(Handle, InsertedValuesAreWellFormedAndResolve) {
    u64 o = obj_get(kd(), KIND_FILE, 7);
    for (u64 i = 0; i < SLOTS; ++i) {
        // Each insert takes one reference, so one is added before each. The values keep bit 63
        // clear and fill slots 1 to 16 in order.
        obj_ref(kd(), o);
        u64 h = insert(kd(), A, o, 0x13);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(h >> 63, 0u);
        EXPECT_EQ(h & 0xFFFFFFFF, i + 1);
        EXPECT_EQ((h >> 32) & GEN_MASK, (1 ^ nonce_of(kd(), A)) & GEN_MASK);
        EXPECT_EQ(resolve(kd(), A, h), o);
        // resolve_num returns the object's key, 7, when the asked rights (here none) are held.
        EXPECT_EQ(resolve_num(kd(), A, h, 0), 7u);
        EXPECT_EQ(handle_at(kd(), A, i), h);
    }
    EXPECT_EQ(used(kd(), A), SLOTS);
}

TEST_F(Handle, BadValuesDoNotResolve) {
    u64 h = open(A, 1, 0x3);
    u64 g = h & 0xFFFFFFFF00000000ull;
    // h ^ (1<<62) flips the top bit of the 31-bit field. The other values fail on a zero low word,
    // slots 16 and 98, a wrapped slot, the empty slot 1 or all ones. Every operation must refuse
    // each value, and give answers E_BAD.
    const u64 bad[] = {0,     g, g | 17, g | 0x63, g | 0xFFFFFFFF, h ^ (1ull << 32), h ^ (1ull << 62), g | 2,
                       ~0ull};
    for (u64 v : bad) {
        EXPECT_EQ(resolve(kd(), A, v), NONE) << std::hex << v;
        EXPECT_EQ(resolve_num(kd(), A, v, 0), NONE) << std::hex << v;
        EXPECT_FALSE(may(kd(), A, v, 0)) << std::hex << v;
        EXPECT_FALSE(drop(kd(), A, v)) << std::hex << v;
        EXPECT_EQ(give(kd(), A, B, v, 0x1FFF), E_BAD) << std::hex << v;
    }
    // Out-of-range task slots touch nothing.
    EXPECT_EQ(resolve(kd(), 32, h), NONE);
    EXPECT_EQ(resolve(kd(), ~0ull, h), NONE);
    EXPECT_EQ(insert(kd(), 32, 0, 1), 0u);
    EXPECT_EQ(rights_of(kd(), 99, h), 0u);
    EXPECT_EQ(used(kd(), 32), 0u);
    EXPECT_EQ(handle_at(kd(), A, 16), 0u);
    clear_task(kd(), 32, 1);
}

TEST_F(Handle, AnotherTasksValueDoesNotResolve) {
    u64 o = 0;
    u64 ha = open(A, 1, 0x3, &o);
    // The second handle needs its own reference. Both handles land in slot 0 with generation 1, so
    // only the nonces differ.
    obj_ref(kd(), o);
    u64 hb = insert(kd(), B, o, 0x3);
    ASSERT_NE(ha, hb);  // same slot, same generation, different nonce
    EXPECT_EQ(ha & 0xFFFFFFFF, hb & 0xFFFFFFFF);
    EXPECT_EQ(resolve(kd(), B, ha), NONE);
    EXPECT_EQ(resolve(kd(), A, hb), NONE);
    EXPECT_EQ(resolve(kd(), A, ha), o);
    EXPECT_EQ(resolve(kd(), B, hb), o);
}

TEST_F(Handle, ClosedAndRefilledSlotsRefuseOldValues) {
    u64 o = 0;
    u64 h1 = open(A, 1, 0x3, &o);
    // The extra reference keeps the object alive across drop, so the slot can be refilled with it.
    obj_ref(kd(), o);
    EXPECT_TRUE(drop(kd(), A, h1));
    EXPECT_EQ(resolve(kd(), A, h1), NONE);
    EXPECT_FALSE(drop(kd(), A, h1));
    u64 h2 = insert(kd(), A, o, 0x3);
    EXPECT_EQ(h2 & 0xFFFFFFFF, h1 & 0xFFFFFFFF);  // the same slot, refilled
    EXPECT_NE(h2, h1);
    EXPECT_EQ(resolve(kd(), A, h1), NONE);
    EXPECT_EQ(resolve(kd(), A, h2), o);
}

TEST_F(Handle, GenerationWrapsTo1NeverTo0) {
    u64 o = obj_get(kd(), KIND_FILE, 1);
    // Fill and empty slot 0 until the 31-bit generation stands at its top.
    u64 h = insert(kd(), A, o, 1);
    // Seek to the top quickly: the stored generation is the only state.
    auto* gen = reinterpret_cast<u64*>(kd() + layout::HANDLE_TABLE + 24 * 16 * A);
    obj_ref(kd(), o);
    drop(kd(), A, h);
    *gen = 0x7FFFFFFE;
    h = insert(kd(), A, o, 1);
    EXPECT_EQ((h >> 32) & GEN_MASK, (0x7FFFFFFF ^ nonce_of(kd(), A)) & GEN_MASK);
    obj_ref(kd(), o);
    drop(kd(), A, h);
    h = insert(kd(), A, o, 1);
    EXPECT_EQ((h >> 32) & GEN_MASK, (1 ^ nonce_of(kd(), A)) & GEN_MASK);
    EXPECT_EQ(resolve(kd(), A, h), o);
}

TEST_F(Handle, FullTable) {
    u64 o = obj_get(kd(), KIND_FILE, 1);
    for (u64 i = 0; i < SLOTS; ++i) {
        obj_ref(kd(), o);
        ASSERT_NE(insert(kd(), A, o, 1), 0u);
    }
    // The seventeenth insert fails without taking a reference, so the count read after the loop is
    // the one to compare.
    u64 refs = obj_refs(kd(), o);
    EXPECT_EQ(insert(kd(), A, o, 1), 0u);
    EXPECT_EQ(used(kd(), A), 16u);
    // Giving into the full table fails and leaves the count as it was.
    u64 hb = open(B, 2, 0x13);
    u64 ob = resolve(kd(), B, hb);
    EXPECT_EQ(give(kd(), B, A, hb, 0x1FFF), E_FULL);
    EXPECT_EQ(obj_refs(kd(), ob), 1u);
    EXPECT_EQ(obj_refs(kd(), o), refs);
}

TEST_F(Handle, InsertNeedsALiveObject) {
    // Index 0 has no object yet, 64 is past the 64-entry table and ~0 is far beyond it, so each
    // insert returns 0 and the table stays empty.
    EXPECT_EQ(insert(kd(), A, 0, 1), 0u);   // free entry
    EXPECT_EQ(insert(kd(), A, 64, 1), 0u);  // "none"
    EXPECT_EQ(insert(kd(), A, ~0ull, 1), 0u);
    EXPECT_EQ(used(kd(), A), 0u);
}

TEST_F(Handle, RightsAreMaskedAndChecked) {
    u64 h = open(A, 1, 0xFFFF);
    // Rights are masked to 0x1FFF on insert. Asking for no rights always passes, and each refusal
    // raises the DENIED counter by one.
    EXPECT_EQ(rights_of(kd(), A, h), 0x1FFFu);
    u64 r = open(A, 2, R_READ);
    EXPECT_TRUE(may(kd(), A, r, R_READ));
    EXPECT_TRUE(may(kd(), A, r, 0));
    u64 denied = ctr(DENIED);
    EXPECT_FALSE(may(kd(), A, r, R_WRITE));
    EXPECT_EQ(ctr(DENIED), denied + 1);
    // resolve_num returns the key, 2, only when every asked right is held.
    EXPECT_EQ(resolve_num(kd(), A, r, R_READ), 2u);
    EXPECT_EQ(resolve_num(kd(), A, r, R_READ | R_WRITE), NONE);
    EXPECT_EQ(resolve_num(kd(), A, r, R_SEEK), NONE);
}

TEST_F(Handle, GiveNarrowsAndCounts) {
    struct Case {
        u64 have, ask, got;
        i64 result;  // 0: success
        bool escalate;
    } cases[] = {
        {0x13, 0x1FFF, 0x13, 0, true},
        {0x13, 0x10, 0x10, 0, false},
        {0x13, 0x01, 0x01, 0, false},
        {0x13, 0x0, 0x0, 0, false},
        {0x1FFF, 0x2000, 0x0, 0, false},  // outside the mask: nothing asked
        {0x03, 0x3, 0, E_RIGHT, false},
        {0x0, 0x0, 0, E_RIGHT, false},
    };
    // Each case reruns SetUp, so the tables and counters start clean. The giver keeps its handle,
    // and B gets a new one with the rights have & ask.
    for (const Case& c : cases) {
        SetUp();
        u64 o = 0;
        u64 h = open(A, 5, c.have, &o);
        u64 denied = ctr(DENIED), esc = ctr(ESCALATE), passed = ctr(PASSED);
        i64 g = give(kd(), A, B, h, c.ask);
        // A refusal raises DENIED, adds no reference and puts nothing in B. Both 0x03 and 0 lack
        // bit 0x10, which 0x13 holds, and give is refused without it.
        if (c.result != 0) {
            EXPECT_EQ(g, c.result);
            EXPECT_EQ(ctr(DENIED), denied + 1);
            EXPECT_EQ(obj_refs(kd(), o), 1u);
            EXPECT_EQ(used(kd(), B), 0u);
            continue;
        }
        ASSERT_GT(g, 0);
        EXPECT_EQ(rights_of(kd(), B, static_cast<u64>(g)), c.got) << std::hex << c.have << " " << c.ask;
        EXPECT_EQ(resolve(kd(), B, static_cast<u64>(g)), o);
        EXPECT_EQ(obj_refs(kd(), o), 2u);
        // ESCALATE rises only when the asked rights exceed those held, as 0x1FFF does over 0x13.
        // Bits outside the mask, such as 0x2000, count as asking for nothing.
        EXPECT_EQ(ctr(ESCALATE), esc + (c.escalate ? 1 : 0));
        EXPECT_EQ(ctr(PASSED), passed + 1);
        EXPECT_EQ(resolve(kd(), A, h), o);  // the giver keeps its handle
    }
}

TEST_F(Handle, GiveToBadTargetAndToItself) {
    u64 o = 0;
    u64 h = open(A, 5, 0x13, &o);
    // Slots 32 and ~0 are not tasks, so give answers E_TARGET and the reference count stays at 1.
    EXPECT_EQ(give(kd(), A, 32, h, 0x13), E_TARGET);
    EXPECT_EQ(give(kd(), A, ~0ull, h, 0x13), E_TARGET);
    EXPECT_EQ(obj_refs(kd(), o), 1u);
    // Giving to the same slot adds a second entry and a second reference. Its rights, 0x1, lack
    // bit 0x10, so it cannot be given on.
    i64 d = give(kd(), A, A, h, 0x1);  // a duplicate with fewer rights
    ASSERT_GT(d, 0);
    EXPECT_NE(static_cast<u64>(d), h);
    EXPECT_EQ(rights_of(kd(), A, static_cast<u64>(d)), 0x1u);
    EXPECT_EQ(obj_refs(kd(), o), 2u);
    EXPECT_EQ(give(kd(), A, A, static_cast<u64>(d), 0x1), E_RIGHT);
}

TEST_F(Handle, ObjectsAreSharedByKindAndKey) {
    u64 a = obj_get(kd(), KIND_FILE, 9);
    u64 b = obj_get(kd(), KIND_FILE, 9);
    u64 c = obj_get(kd(), KIND_OTHER, 9);
    u64 d = obj_get(kd(), KIND_FILE, 10);
    // Objects are found by kind and key. A second get of (file, 9) returns the same entry with two
    // references and does not raise OPENED, so three distinct objects count 3. Kinds 0 and 3 are
    // refused.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    EXPECT_EQ(obj_refs(kd(), a), 2u);
    EXPECT_EQ(objects_used(kd()), 3u);
    EXPECT_EQ(ctr(OPENED), 3u);
    EXPECT_EQ(obj_get(kd(), 0, 1), NONE);
    EXPECT_EQ(obj_get(kd(), 3, 1), NONE);
    EXPECT_EQ(obj_kind(kd(), c), KIND_OTHER);
    EXPECT_EQ(obj_num(kd(), d), 10u);
    EXPECT_EQ(obj_gen(kd(), a), 1u);
}

// obj_unref returns true only when the count reaches zero. It returns false on an entry that is
// already free and on index 64.
TEST_F(Handle, LastReferenceFreesAndGenerationMoves) {
    u64 o = obj_get(kd(), KIND_FILE, 4);
    obj_ref(kd(), o);
    EXPECT_FALSE(obj_unref(kd(), o));
    EXPECT_TRUE(obj_live(kd(), o));
    EXPECT_TRUE(obj_unref(kd(), o));
    EXPECT_FALSE(obj_live(kd(), o));
    EXPECT_EQ(ctr(CLOSED), 1u);
    EXPECT_FALSE(obj_unref(kd(), o));  // already free
    EXPECT_FALSE(obj_unref(kd(), 64));
    // The generation is kept while the entry is free and is bumped to 2 when obj_get reuses the
    // entry for a new key.
    EXPECT_EQ(obj_gen(kd(), o), 1u);  // kept while free
    EXPECT_EQ(obj_get(kd(), KIND_FILE, 5), o);
    EXPECT_EQ(obj_gen(kd(), o), 2u);
}

TEST_F(Handle, HandleToAFreedAndReusedObjectFails) {
    u64 o = 0;
    u64 h = open(A, 4, 0x3, &o);
    // The object goes away behind the handle's back (only a faulty holder
    // could do this) and the entry is taken again.
    EXPECT_TRUE(obj_unref(kd(), o));
    EXPECT_EQ(resolve(kd(), A, h), NONE);  // freed
    EXPECT_EQ(obj_get(kd(), KIND_FILE, 8), o);
    EXPECT_EQ(resolve(kd(), A, h), NONE);  // reused: generation differs
    EXPECT_EQ(resolve_num(kd(), A, h, 0), NONE);
}

TEST_F(Handle, FullObjectTable) {
    // Entries are handed out in index order. Once all 64 are used, a new key gets NONE, while an
    // existing key is still found.
    for (u64 i = 0; i < OBJECTS; ++i) ASSERT_EQ(obj_get(kd(), KIND_FILE, 100 + i), i);
    EXPECT_EQ(obj_get(kd(), KIND_FILE, 999), NONE);
    EXPECT_EQ(obj_get(kd(), KIND_FILE, 100), 0u);  // an existing key still works
    EXPECT_EQ(objects_used(kd()), 64u);
}

TEST_F(Handle, DropReleasesTheObject) {
    u64 o = 0;
    u64 h = open(A, 4, 0x3, &o);
    // Dropping the only handle releases the object's last reference and frees it, and the slot
    // then reads as having no rights.
    EXPECT_TRUE(drop(kd(), A, h));
    EXPECT_FALSE(obj_live(kd(), o));
    EXPECT_EQ(used(kd(), A), 0u);
    EXPECT_EQ(rights_of(kd(), A, h), 0u);
}

TEST_F(Handle, ClearTaskReleasesAndRenews) {
    u64 o = 0;
    open(A, 4, 0x3, &o);
    u64 o2 = 0;
    open(A, 5, 0x3, &o2);
    // o2 has a second reference, held by B's handle, so clearing A frees o but leaves o2 live with
    // one reference.
    obj_ref(kd(), o2);
    u64 hb = insert(kd(), B, o2, 0x3);
    clear_task(kd(), A, 77);
    EXPECT_EQ(used(kd(), A), 0u);
    EXPECT_FALSE(obj_live(kd(), o));
    EXPECT_TRUE(obj_live(kd(), o2));
    EXPECT_EQ(obj_refs(kd(), o2), 1u);
    EXPECT_EQ(nonce_of(kd(), A), nonce_for(77));
    EXPECT_EQ(resolve(kd(), B, hb), o2);
    // The generations start again at 1.
    u64 h = insert(kd(), A, o2, 1);
    EXPECT_EQ((h >> 32) & GEN_MASK, (1 ^ nonce_for(77)) & GEN_MASK);
}

TEST_F(Handle, ClearTaskOfTheOccupantUsesItsPid) {
    sched::tset(kd(), 6, sched::f::pid, 1234);
    // Without a pid, clear_task takes the pid stored in the scheduler slot.
    clear_task(kd(), 6);
    EXPECT_EQ(nonce_of(kd(), 6), nonce_for(1234));
}

TEST_F(Handle, RightsForFlags) {
    struct Case {
        u64 flags, rights;
    } cases[] = {{0, 0x1A39}, {1, 0x1A3A}, {2, 0x1A3B}, {3, 0x1A39}, {0x401, 0x1E3A}, {0x400, 0x1E39},
                 {0x442, 0x1E3B}, {0x80000, 0x1A39}};
    // Flags 0 and 3 both give 0x1A39, flag 1 gives 0x1A3A and flag 2 gives 0x1A3B. Bit 0x400 adds
    // 0x400 (0x401 gives 0x1E3A), while 0x40 and 0x80000 change nothing.
    for (const Case& c : cases) EXPECT_EQ(rights_for_flags(c.flags), c.rights) << std::hex << c.flags;
}

TEST_F(Handle, RightsHelpers) {
    EXPECT_TRUE(rights_contains(0x13, 0x11));
    EXPECT_TRUE(rights_contains(0x13, 0));
    EXPECT_FALSE(rights_contains(0x13, 0x14));
    // rights_restrict masks to 0x1FFF, so 0x13 & 0x802 is 0x2. An empty request is always
    // contained.
    EXPECT_EQ(rights_restrict(0xFFFF, 0xFFFF), 0x1FFFu);
    EXPECT_EQ(rights_restrict(0x13, 0x802), 0x2u);
    EXPECT_EQ(err(5), -5);
    EXPECT_TRUE(is_err(E_STALE));
    EXPECT_FALSE(is_err(0));
}

TEST_F(Handle, LookupCountersOnlyWithTheHandleWord) {
    u64 o = 0;
    u64 h = open(A, 1, 0x1, &o);
    // Without mode::handle, these lookups count nothing.
    resolve(kd(), A, h);
    resolve(kd(), B, h);
    EXPECT_EQ(ctr(CHECKS), 0u);
    EXPECT_EQ(ctr(STALE), 0u);
    // With the word set, the lookups below raise CHECKS by 3, STALE by 1 for the foreign nonce and
    // DENIED by 1 for the missing write right. The empty slot in B counts as nothing stale.
    kstate::mode_add(kd(), mode::handle);
    resolve(kd(), A, h);
    resolve(kd(), B, h);  // empty slot there: no object, nothing stale
    obj_ref(kd(), o);
    u64 hb = insert(kd(), B, o, 1);
    resolve(kd(), A, hb);  // the nonce differs
    resolve_num(kd(), A, h, R_WRITE);
    EXPECT_EQ(ctr(CHECKS), 3u);
    EXPECT_EQ(ctr(STALE), 1u);
    EXPECT_EQ(ctr(DENIED), 1u);
}

TEST_F(Handle, NogenAcceptsGenerationAndNonceOnly) {
    u64 o = 0;
    u64 h = open(A, 1, 0x1, &o);
    obj_ref(kd(), o);
    u64 hb = insert(kd(), B, o, 0x1);
    // Under nogen, a value passes when its slot holds a live object, even under another task's
    // nonce, and such a pass also skips the rights test. In the owner's own table the rights test
    // still applies.
    kstate::mode_add(kd(), mode::nogen);
    EXPECT_EQ(resolve(kd(), B, h), o);  // another task's nonce now passes
    EXPECT_EQ(resolve_num(kd(), B, h, R_WRITE), 1u);  // and skips the rights test
    EXPECT_EQ(resolve_num(kd(), A, h, R_WRITE), NONE);  // a plain rights failure does not pass
    obj_unref(kd(), o);
    EXPECT_TRUE(drop(kd(), B, hb));
    // Once drop releases the last reference, the object is freed and the value fails even under
    // nogen.
    EXPECT_EQ(resolve(kd(), A, h), NONE);  // a freed object never passes
}

TEST_F(Handle, NorightsAcceptsMissingRightsOnly) {
    u64 h = open(A, 1, 0x1);
    // norights passes missing rights, but the nonce test still refuses A's value in B.
    kstate::mode_add(kd(), mode::norights);
    EXPECT_EQ(resolve_num(kd(), A, h, R_WRITE), 1u);
    EXPECT_TRUE(may(kd(), A, h, R_WRITE));
    EXPECT_EQ(resolve(kd(), B, h), NONE);
}

TEST_F(Handle, ExclNestsOnOneCpuAndReleases) {
    // The lock word at IPC_LOCK reads 1 while any guard is held.
    u64 word = kd() + layout::IPC_LOCK;
    {
        Excl outer(kd());
        EXPECT_EQ(kstate::get(word, 0), 1u);
        {
            // A nested guard on the same CPU does not wait on the held word, and its end leaves
            // the word at 1. Only the end of the outer guard clears it.
            Excl inner(kd());
            EXPECT_EQ(kstate::get(word, 0), 1u);
        }
        EXPECT_EQ(kstate::get(word, 0), 1u);  // the inner guard did not release it
        // Handle operations still complete while the guard is held.
        u64 h = open(A, 1, 1);                 // operations nest inside
        EXPECT_NE(h, 0u);
    }
    EXPECT_EQ(kstate::get(word, 0), 0u);
}

}  // namespace
