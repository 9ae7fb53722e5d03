/*
 * Records file-system changes in a ring of RECORDS records at layout::CHANGE_RECORDS, with header
 * words at layout::CHANGE_RING. note writes the record for sequence number seq at seq % RECORDS
 * and then advances seq, so the newest record overwrites the oldest. take copies forward from a
 * given sequence number; a reader that fell behind is moved up to the oldest record still held,
 * and the records it missed are added to lost. Nothing is recorded until init sets ready.
 */
#include "kernel/fs/nidx.hpp"

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

namespace nidx {

namespace {
u64 rec(Kd kd, u64 q) { return kd + layout::CHANGE_RECORDS + slot_off(q) * RECORD; }
}  // namespace

u64 g(Kd kd, u64 word) { return kstate::get(kd, layout::CHANGE_RING + word * 8); }
void s(Kd kd, u64 word, u64 value) { kstate::set(kd, layout::CHANGE_RING + word * 8, value); }
u64 slot_off(u64 q) { return q % RECORDS; }

u64 init(Kd kd) {
    u8* p = reinterpret_cast<u8*>(kd + layout::CHANGE_RING);
    // One pass clears the header and every record, which relies on the records lying after the
    // header in the layout.
    for (u64 i = 0; i < layout::CHANGE_RECORDS - layout::CHANGE_RING + RECORDS * RECORD; ++i) p[i] = 0;
    s(kd, h::ready, 1);
    return 1;
}

// The name is copied into NAME bytes and zero-padded after its NUL; a null name leaves the field
// all zeros, and a name of NAME bytes or more fills the field with no NUL.
void note(Kd kd, u64 kind, u64 parent, u64 inode, u64 type, u64 size, const char* name) {
    if (!ready(kd)) return;
    u64 q = seq(kd);
    u64 a = rec(kd, q);
    kstate::set(a, r::inode, inode);
    kstate::set(a, r::parent, parent);
    kstate::set(a, r::size, size);
    kstate::set(a, r::type, type);
    kstate::set(a, r::kind, kind);
    u8* n = reinterpret_cast<u8*>(a + r::name);
    bool end = name == nullptr;
    for (u64 i = 0; i < NAME; ++i) {
        n[i] = end ? 0 : static_cast<u8>(name[i]);
        if (!end && name[i] == 0) end = true;
    }
    // seq counts every change ever noted, while next keeps the slot it maps to.
    s(kd, h::seq, q + 1);
    s(kd, h::next, slot_off(q + 1));
}

// Example: with seq 200, the records held are 73 to 199. A call with from 50 adds 23 to lost,
// starts at 73, and copies up to max records into buf. The return value is how many were copied.
u64 take(Kd kd, u64 from, u64 buf, u64 max) {
    u64 sq = seq(kd);
    u64 oldest = sq >= RECORDS + 1 ? sq - RECORDS : 0;
    if (from < oldest) {
        s(kd, h::lost, lost(kd) + (oldest - from));
        from = oldest;
    }
    u64 got = 0;
    u8* out = reinterpret_cast<u8*>(buf);
    for (u64 q = from; q < sq && got < max; ++q, ++got) {
        const u8* in = reinterpret_cast<const u8*>(rec(kd, q));
        for (u64 i = 0; i < RECORD; ++i) out[got * RECORD + i] = in[i];
    }
    return got;
}

u64 seq(Kd kd) { return g(kd, h::seq); }
u64 lost(Kd kd) { return g(kd, h::lost); }
u64 count(Kd kd) { return seq(kd) < RECORDS ? seq(kd) : RECORDS; }
bool ready(Kd kd) { return g(kd, h::ready) != 0; }

}  // namespace nidx
