// The eBPF maps: array and hash capacity, update/delete/lookup, a full
// table's refusal, deletion inside a probe cluster, id reuse and counters.
#include "tests/host/net/ebpf_world.hpp"

#include "kernel/net/ebpfmap.hpp"

namespace {

using namespace ebpf_world;

class Maps : public World {
   public:
    // The found flag starts at 0 and is copied out only when the caller passes a pointer.
    u64 value(u64 m, u64 key, u64* found = nullptr) {
        u64 f = 0;
        u64 v = ebpfmap::lookup_value(kd, m, key, &f);
        if (found != nullptr) *found = f;
        return v;
    }
    // Treats a key as present only when the lookup sets found to exactly 1.
    bool has(u64 m, u64 key) {
        u64 f = 0;
        value(m, key, &f);
        return f == 1;
    }
};

TEST_F(Maps, ArrayKeysAreIndexes) {
    // An array map is full from creation: indexes 0 to 7 always exist, and its count equals its
    // capacity. Updating or deleting index 8 fails with 1. Deleting an index only zeroes its
    // value.
    u64 a = ebpfmap::create(kd, ebpfmap::K_ARRAY, 8);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(ebpfmap::count_of(kd, a), 8u);
    for (u64 k = 0; k < 8; ++k) EXPECT_TRUE(has(a, k));
    EXPECT_FALSE(has(a, 8));
    EXPECT_EQ(ebpfmap::update(kd, a, 3, 33), 0u);
    EXPECT_EQ(value(a, 3), 33u);
    EXPECT_EQ(ebpfmap::update(kd, a, 8, 1), 1u);
    EXPECT_EQ(ebpfmap::delete_(kd, a, 3), 0u);
    u64 found = 0;
    EXPECT_EQ(value(a, 3, &found), 0u);
    EXPECT_EQ(found, 1u) << "an array entry stays after delete";
    EXPECT_EQ(ebpfmap::delete_(kd, a, 8), 1u);
    EXPECT_EQ(ebpfmap::count_of(kd, a), 8u);
    EXPECT_EQ(ebpfmap::updates(kd), 2u) << "both updates reached a live map";
}

TEST_F(Maps, CreateRefusals) {
    // Kinds 0 and 3 are refused, and so are hash capacities 0 and 65. Four maps fill the table, so
    // a fifth create returns NO_MAP. A double destroy or an out-of-range id returns 0.
    EXPECT_EQ(ebpfmap::create(kd, 3, 8), ebpfmap::NO_MAP);
    EXPECT_EQ(ebpfmap::create(kd, 0, 8), ebpfmap::NO_MAP);
    EXPECT_EQ(ebpfmap::create(kd, ebpfmap::K_HASH, 0), ebpfmap::NO_MAP);
    EXPECT_EQ(ebpfmap::create(kd, ebpfmap::K_HASH, 65), ebpfmap::NO_MAP);
    for (u64 i = 0; i < 4; ++i) EXPECT_EQ(ebpfmap::create(kd, ebpfmap::K_HASH, 64), i);
    EXPECT_EQ(ebpfmap::create(kd, ebpfmap::K_ARRAY, 1), ebpfmap::NO_MAP);
    EXPECT_EQ(ebpfmap::destroy(kd, 2), 1u);
    EXPECT_EQ(ebpfmap::destroy(kd, 2), 0u);
    EXPECT_EQ(ebpfmap::destroy(kd, 4), 0u);
    EXPECT_EQ(ebpfmap::key_at(kd, 2, 0), 0u);
    EXPECT_EQ(ebpfmap::create(kd, ebpfmap::K_ARRAY, 2), 2u) << "the freed id is taken again";
    // A free or bad map refuses everything and counts nothing.
    EXPECT_EQ(ebpfmap::update(kd, 7, 0, 0), 1u);
    EXPECT_EQ(ebpfmap::delete_(kd, 7, 0), 1u);
    EXPECT_EQ(ebpfmap::kind_of(kd, 7), 0u);
    EXPECT_EQ(ebpfmap::updates(kd), 0u);
}

TEST_F(Maps, HashClusterSurvivesDelete) {
    // Keys 0 and 5 share home bucket 0, and key 1 has home bucket 1. Linear probing puts 5 in slot
    // 1 and pushes 1 to slot 2. Deleting 0 moves 5 back to slot 0 and 1 back to its home slot 1,
    // so both can still be found. A second delete of 0 returns 1.
    u64 h = ebpfmap::create(kd, ebpfmap::K_HASH, 8);
    ASSERT_EQ(ebpfmap::hash(0, 8), 0u);
    ASSERT_EQ(ebpfmap::hash(5, 8), 0u);
    ASSERT_EQ(ebpfmap::hash(1, 8), 1u);
    EXPECT_EQ(ebpfmap::update(kd, h, 0, 100), 0u);
    EXPECT_EQ(ebpfmap::update(kd, h, 5, 105), 0u);
    EXPECT_EQ(ebpfmap::update(kd, h, 1, 101), 0u);
    EXPECT_EQ(ebpfmap::slot_of(kd, h, 0), 0u);
    EXPECT_EQ(ebpfmap::slot_of(kd, h, 5), 1u);
    EXPECT_EQ(ebpfmap::slot_of(kd, h, 1), 2u);
    EXPECT_EQ(ebpfmap::delete_(kd, h, 0), 0u);
    EXPECT_EQ(ebpfmap::slot_of(kd, h, 5), 0u);
    EXPECT_EQ(ebpfmap::slot_of(kd, h, 1), 1u);
    EXPECT_EQ(value(h, 5), 105u);
    EXPECT_EQ(value(h, 1), 101u);
    EXPECT_EQ(ebpfmap::count_of(kd, h), 2u);
    EXPECT_EQ(ebpfmap::delete_(kd, h, 0), 1u);
}

TEST_F(Maps, HashFullAnswersItsError) {
    // Once three keys fill a capacity-3 table, a new key is refused. A known key can still be
    // rewritten, and the count stays 3. In a capacity-1 table every key hashes to 0, so the first
    // key fills it.
    u64 h = ebpfmap::create(kd, ebpfmap::K_HASH, 3);
    for (u64 k : {10ull, 20ull, 30ull}) EXPECT_EQ(ebpfmap::update(kd, h, k, k), 0u);
    EXPECT_EQ(ebpfmap::update(kd, h, 40, 4), 1u);
    EXPECT_EQ(ebpfmap::update(kd, h, 20, 22), 0u);
    EXPECT_EQ(value(h, 20), 22u);
    EXPECT_EQ(ebpfmap::count_of(kd, h), 3u);
    u64 one = ebpfmap::create(kd, ebpfmap::K_HASH, 1);
    EXPECT_EQ(ebpfmap::hash(0xDEADBEEF, 1), 0u);
    EXPECT_EQ(ebpfmap::update(kd, one, 0xDEADBEEF, 1), 0u);
    EXPECT_EQ(ebpfmap::update(kd, one, 7, 1), 1u);
}

TEST_F(Maps, RandomOperationsMatchAModel) {
    // Many inserts and deletes on a small hash table, against a plain list.
    u64 h = ebpfmap::create(kd, ebpfmap::K_HASH, 16);
    std::vector<std::pair<u64, u64>> model;
    // A fixed-seed xorshift with shifts 13, 7 and 17 makes the run the same each time. There are
    // 40 keys for 16 slots, so the table fills and refusals come up. About a third of the steps,
    // chosen by the bits above 8, are deletes.
    u64 x = 88172645463325252ull;
    for (int i = 0; i < 4000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        u64 key = x % 40, val = x >> 40;
        auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == key; });
        if ((x >> 8) % 3 == 0) {
            EXPECT_EQ(ebpfmap::delete_(kd, h, key), it == model.end() ? 1u : 0u);
            if (it != model.end()) model.erase(it);
        } else {
            // An update succeeds when the key is already present or when fewer than 16 keys are
            // stored; otherwise it returns 1.
            bool room = it != model.end() || model.size() < 16;
            EXPECT_EQ(ebpfmap::update(kd, h, key, val), room ? 0u : 1u);
            if (it != model.end()) it->second = val;
            else if (room) model.push_back({key, val});
        }
        ASSERT_EQ(ebpfmap::count_of(kd, h), model.size());
    }
    // A final sweep checks presence and value for every key, including the deleted ones.
    for (u64 key = 0; key < 40; ++key) {
        auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == key; });
        u64 found = 0;
        u64 v = value(h, key, &found);
        EXPECT_EQ(found, it != model.end() ? 1u : 0u);
        if (it != model.end()) EXPECT_EQ(v, it->second);
    }
}

TEST_F(Maps, ProgramLookupCounts) {
    // The program-side lookup returns nonzero on a hit and 0 on a miss. A missing key and the
    // never-created map 5 both count as misses, giving hits 1 and misses 2.
    u64 h = ebpfmap::create(kd, ebpfmap::K_HASH, 4);
    ebpfmap::update(kd, h, 9, 0);
    EXPECT_NE(ebpfmap::lookup(kd, h, 9), 0u);
    EXPECT_EQ(ebpfmap::lookup(kd, h, 8), 0u);
    EXPECT_EQ(ebpfmap::lookup(kd, 5, 9), 0u);
    EXPECT_EQ(ebpfmap::hits(kd), 1u);
    EXPECT_EQ(ebpfmap::misses(kd), 2u);
    // found starts at 1 to show that lookup_value clears it to 0 on a miss.
    u64 found = 1;
    EXPECT_EQ(value(h, 8, &found), 0u);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(ebpfmap::hits(kd), 1u) << "ring 3's lookups count nothing";
}

}  // namespace
