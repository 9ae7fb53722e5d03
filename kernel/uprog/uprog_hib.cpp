// The hibernation survivors of the ring-3 program (selectors 64 and 65): a
// running sum kept whole in the data page after every step, so that the
// kernel can read it at any moment and check it after the machine came back.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

constexpr u64 MARK_SCHLAF = 0x5343484C41465521ull;  // SCHLAFU!
constexpr u64 MARK_WACH = 0x5741434855534552ull;    // WACHUSER

struct Survivor {
    u64 sum, next, count;
};

volatile u64* record() { return reinterpret_cast<volatile u64*>(DATA_PAGE); }

// A record this routine left goes on; anything else starts from zero.
Survivor take_record(u64 marker) {
    volatile u64* r = record();
    if (r[0] == marker) return {r[1], r[2], r[3]};
    return {0, 1, 0};
}

// S and K of one step, S then K, so that a reader sees K's step only with
// its sum.
void add_step(Survivor* v) {
    volatile u64* r = record();
    v->sum += v->next;
    v->next += 1;
    r[1] = v->sum;
    r[2] = v->next;
}

}  // namespace

void u_schlaf(u64 p) {
    Survivor v = take_record(MARK_SCHLAF);
    volatile u64* r = record();
    r[0] = MARK_SCHLAF;
    u_say_line("user: schlaf start ", static_cast<i64>(v.sum));
    for (u64 i = 0; i < p; ++i) add_step(&v);
    v.count += 1;
    r[3] = v.count;
    u_say_line("user: schlaf summe ", static_cast<i64>(v.sum));
    // The hibernation test writes its image during this sleep.
    u_sleep(9, 0);
    for (u64 i = 0; i < p; ++i) add_step(&v);
    u_say_line("user: schlaf summe ", static_cast<i64>(v.sum));
    u_exit(1);
}

void u_wach(u64 p) {
    Survivor v = take_record(MARK_WACH);
    volatile u64* r = record();
    r[0] = MARK_WACH;
    u_say_line("user: wach start ", static_cast<i64>(v.count));
    for (u64 i = 0; i < p; ++i) {
        add_step(&v);
        v.count += 1;
        r[3] = v.count;
        u_sleep(0, 20);
    }
    u_say_line("user: wach runden ", static_cast<i64>(v.count));
    u_exit(0);
}

}  // namespace uprog
