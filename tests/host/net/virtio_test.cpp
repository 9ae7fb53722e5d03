// virtio-net's bring-up against a model of the virtio 1.0 common
// configuration structure and the device configuration: feature
// negotiation, the status sequence, queue sizes, MAC and link.
#include "kernel/drv/blk/virtio.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

// Drives virtio::bring_up and the unit's transmit and receive paths against Device. Device is an
// in-memory model of the common configuration block, the device configuration bytes and a notify
// window, and the fixture installs its read and write handlers as the fake machine's device hooks.
// Device logs every status write and counts each notify write, so tests can compare the status
// history, the negotiated feature bits and the queue settings with what the driver chose. Ring
// tests play the device side by reaching into unit 0's ring memory: they write used entries and
// flags and read the available rings back. Tests that rerun bring-up within one test reset the
// model by assigning Device{}.
struct Device {
    // Bit 32 is what the refusal cases label VERSION_1; the first test expects every offered bit
    // except bit 0 back in driver_features.
    u64 features = 1ull << 32 | 1ull << 63 | 1u << 5 | 1u << 16 | 1u << 0;  // + a bit the driver must refuse
    // Largest queue size the model accepts, and the size it reports until the driver writes one;
    // the driver settles on 64, so a value below 64 makes bring-up fail.
    u64 max_queue = 256;
    // When false, status writes lose the 8 bit (FEATURES_OK), so a driver reading the status back
    // sees its feature set refused.
    bool keep_features_ok = true;
    // Used only for its address: base() and in_common() decode offsets from it, while register
    // values live in the fields below, not in these bytes.
    alignas(16) u8 common[0x40] = {};
    // Device configuration as laid out by the constructor: MAC in bytes 0-5, link status byte at
    // 6, 32-bit speed at 12.
    alignas(16) u8 cfg[0x20] = {};
    // Any write inside these 16 bytes counts as one kick, whatever its value or queue.
    alignas(16) u8 notify[0x10] = {};
    // Select registers choosing which 32-bit half of the device and driver feature words is
    // accessed.
    u32 feature_sel = 0, driver_sel = 0;
    u64 driver_features = 0;
    // Masked to one bit on write, so only queues 0 and 1 have state in the arrays below.
    u16 qsel = 0;
    // A qsize of 0 means never written, so reads fall back to max_queue.
    u16 qsize[2] = {}, qenable[2] = {}, qmsix[2] = {};
    // Every status write in order, including the reset write of 0; reading the status register
    // returns the last entry.
    std::vector<u8> status_log;
    u64 notifies = 0;

    Device() {
        const u8 mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
        std::memcpy(cfg, mac, 6);
        cfg[6] = 1;  // link up
        u32 speed = 1000;
        std::memcpy(cfg + 12, &speed, 4);
    }
    u64 base() const { return reinterpret_cast<u64>(common); }
    bool in_common(u64 a) const { return a >= base() && a < base() + sizeof common; }
    u64 notify_at() const { return reinterpret_cast<u64>(notify); }

    // Width is ignored and unmodelled offsets read as 0; any address outside the common block
    // returns false.
    bool read(u64 a, int, u64* v) {
        if (!in_common(a)) return false;
        switch (a - base()) {
            case 0x04:
                *v = feature_sel == 0 ? (features & 0xFFFFFFFF) : features >> 32;
                return true;
            case 0x14:
                *v = status_log.empty() ? 0 : status_log.back();
                return true;
            case 0x18:
                *v = qsize[qsel] ? qsize[qsel] : max_queue;
                return true;
            case 0x1A:
                *v = qmsix[qsel];
                return true;
            case 0x1C:
                *v = qenable[qsel];
                return true;
            // Notify offset reads back as the queue index, so with notify_mult 4, queue q is
            // kicked at notify + 4*q, inside the 16-byte window.
            case 0x1E:
                *v = qsel;
                return true;
            default:
                *v = 0;
                return true;
        }
    }
    // Notify writes are checked first since that window lies outside the common block; any other
    // outside address returns false.
    bool write(u64 a, int, u64 v) {
        if (a >= notify_at() && a < notify_at() + sizeof notify) {
            ++notifies;
            return true;
        }
        if (!in_common(a)) return false;
        switch (a - base()) {
            case 0x00:
                feature_sel = static_cast<u32>(v);
                break;
            case 0x08:
                driver_sel = static_cast<u32>(v);
                break;
            case 0x0C:
                // With driver_sel 0 the low half is replaced; otherwise v is shifted into the high
                // half and the low half is kept.
                driver_features = driver_sel == 0 ? (driver_features & ~0xFFFFFFFFull) | v
                                                  : (driver_features & 0xFFFFFFFF) | v << 32;
                break;
            case 0x14:
                if ((v & 8) && !keep_features_ok) v &= ~8ull;
                // Logged after the possible drop, so the log shows what the device accepted; for
                // example 11 becomes 3 when features are refused.
                status_log.push_back(static_cast<u8>(v));
                break;
            case 0x16:
                qsel = static_cast<u16>(v & 1);
                break;
            case 0x18:
                // Sizes above max_queue are clamped; with the default, a write of 512 is stored as
                // 256.
                qsize[qsel] = static_cast<u16>(v <= max_queue ? v : max_queue);
                break;
            case 0x1A:
                qmsix[qsel] = static_cast<u16>(v);
                break;
            case 0x1C:
                qenable[qsel] = static_cast<u16>(v);
                break;
            default:
                break;
        }
        return true;
    }
};

// Boots a fake machine with a PCI function at 0:3.0 and routes device accesses to dev; TearDown
// clears the hooks because they capture this.
struct Virtio : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    fake::Arena arena{16 * 1024 * 1024};
    Device dev;
    void SetUp() override {
        ASSERT_NE(arena.base(), 0u);
        fake::boot_machine(arena, kd);
        fake::pci_add(fake::pci_bdf(0, 3, 0), 0x1AF4, 0x1000, 2, 0, 0);
        fake::m().dev_read = [this](u64 a, int w, u64* v) { return dev.read(a, w, v); };
        fake::m().dev_write = [this](u64 a, int w, u64 v) { return dev.write(a, w, v); };
    }
    void TearDown() override {
        fake::m().dev_read = nullptr;
        fake::m().dev_write = nullptr;
    }
    // Points unit 0 at the model's buffers and runs bring-up; the tests expect 1 on success and 0
    // on refusal.
    u64 up(bool with_cfg = true) {
        virtio::Unit& u = virtio::unit(kd, 0);
        u.common = dev.base();
        u.notify_base = dev.notify_at();
        u.notify_mult = 4;
        u.device_cfg = with_cfg ? reinterpret_cast<u64>(dev.cfg) : 0;
        u.bdf = fake::pci_bdf(0, 3, 0);
        return virtio::bring_up(kd, 0, false, true, 0);
    }
    // True when the last status write was 0x80, the value the refusal test expects to end with.
    u64 failed() const { return !dev.status_log.empty() && dev.status_log.back() == 0x80; }
};

TEST_F(Virtio, NegotiatesTheSmallSetAndFollowsTheStatusSequence) {
    // Status 0, 1, 3, 11, 15 is a reset, then bits 1, 2, 8 and 4 added one at a time; the queues
    // settle at 64 although 256 is offered.
    ASSERT_EQ(up(), 1u);
    EXPECT_EQ(dev.driver_features, 1ull << 32 | 1ull << 63 | 1u << 5 | 1u << 16);
    std::vector<u8> want = {0, 1, 3, 11, 15};
    EXPECT_EQ(dev.status_log, want);
    EXPECT_EQ(dev.qsize[0], 64);
    EXPECT_EQ(dev.qsize[1], 64);
    EXPECT_EQ(dev.qenable[0], 1);
    EXPECT_EQ(dev.qmsix[0], 0xFFFF);
    EXPECT_EQ(virtio::OPS.mac_at_on(kd, 0, 5), 0x56u);
    EXPECT_EQ(virtio::OPS.link_speed_on(kd, 0), 1000u);
    EXPECT_EQ(virtio::OPS.queue_size_on(kd, 0), 64u);
    EXPECT_EQ(dev.notifies, 1u);  // the receive queue, once filled
}

TEST_F(Virtio, RefusalsWriteFailed) {
    struct Case {
        const char* why;
        u64 features, max_queue;
        bool features_ok;
    } cases[] = {
        {"no VERSION_1", 1u << 5, 256, true},
        {"FEATURES_OK refused", 1ull << 32, 256, false},
        {"a queue of 32", 1ull << 32, 32, true},
    };
    // Each case starts from a fresh model with one fault: bit 32 missing, a status that drops the
    // 8 bit, or a maximum queue of 32, below the 64 the driver uses.
    for (const auto& c : cases) {
        dev = Device{};
        dev.features = c.features;
        dev.max_queue = c.max_queue;
        dev.keep_features_ok = c.features_ok;
        EXPECT_EQ(up(), 0u) << c.why;
        EXPECT_TRUE(failed()) << c.why;
        EXPECT_EQ(virtio::unit(kd, 0).ready, 0u);
    }
}

TEST_F(Virtio, LinkMacAndSpeedFollowTheFeatures) {
    // Bits 5 and 0 dropped, 16 and 63 kept; a speed of 0xFFFFFFFF and link byte 0 must read as
    // speed 0 and link down.
    dev.features = 1ull << 32 | 1ull << 63 | 1u << 16;  // no MAC
    u32 unknown = 0xFFFFFFFF;
    std::memcpy(dev.cfg + 12, &unknown, 4);
    dev.cfg[6] = 0;
    // Cleared first so a zero MAC below shows that bring-up set none without bit 5.
    virtio::unit(kd, 0).mac = 0;
    ASSERT_EQ(up(), 1u);
    EXPECT_EQ(virtio::OPS.mac_at_on(kd, 0, 0), 0u);
    EXPECT_EQ(virtio::OPS.link_up_on(kd, 0), 0u);
    EXPECT_EQ(virtio::OPS.link_speed_on(kd, 0), 0u);
    // Without the status feature the link counts as up.
    dev = Device{};
    dev.features = 1ull << 32;
    // Only bit 32 is offered: the model still holds a speed of 1000, yet 0 is reported.
    ASSERT_EQ(up(), 1u);
    EXPECT_EQ(virtio::OPS.link_up_on(kd, 0), 1u);
    EXPECT_EQ(virtio::OPS.link_speed_on(kd, 0), 0u);
}

// A queue whose used ring says "no notify" gets its buffers without a kick;
// once the device clears the flag every new buffer is kicked again.
TEST_F(Virtio, KicksOnlyWhenTheDeviceAsks) {
    ASSERT_EQ(up(), 1u);
    // Layout as used here: the receive used ring sits at +0x2000 and the transmit used ring at
    // +0x5000, each starting with its u16 flags word.
    u64 ring = virtio::unit(kd, 0).ring;
    u16* tx_flags = reinterpret_cast<u16*>(ring + 0x5000);
    u16* rx_flags = reinterpret_cast<u16*>(ring + 0x2000);
    u8 f[60] = {};
    u64 a = reinterpret_cast<u64>(f);
    u64 before = dev.notifies;
    struct Step {
        u16 flag;
        u64 kicks;
    } steps[] = {{0, 1}, {1, 0}, {1, 0}, {0, 1}};
    for (const Step& st : steps) {
        *tx_flags = st.flag;
        ASSERT_EQ(virtio::tx_frame_on(kd, 0, a, sizeof f), 1u);
        EXPECT_EQ(dev.notifies - before, st.kicks) << st.flag;
        before = dev.notifies;
    }
    EXPECT_EQ(virtio::OPS.tx_frames_on(kd, 0), 4u);
    // The unit's own kick counter must agree with the writes the model saw.
    EXPECT_EQ(virtio::OPS.notified_on(kd, 0), dev.notifies);
    // The receive queue: the device filled buffer 3 and gets it back.
    for (u16 flag : {u16{1}, u16{0}}) {
        u64 used = ring + 0x2000;
        u16 idx = *reinterpret_cast<u16*>(used + 2);
        u32 entry[2] = {3, 100};
        // The used entry (id 3, length 100) goes at the next index modulo the 64-entry ring;
        // rx_take returns the length less HDR.
        std::memcpy(reinterpret_cast<void*>(used + 4 + 8 * (idx % 64)), entry, 8);
        *reinterpret_cast<u16*>(used + 2) = static_cast<u16>(idx + 1);
        *rx_flags = flag;
        u64 frame = 0, token = 0;
        ASSERT_EQ(virtio::rx_take_on(kd, 0, &frame, &token), 100u - virtio::HDR);
        virtio::rx_recycle_on(kd, 0, token);
        // A lone buffer is announced once the taker finds nothing more.
        EXPECT_EQ(virtio::rx_take_on(kd, 0, &frame, &token), 0u);
        // With the flag set, the recycled buffer is put back silently; with it cleared, the empty
        // take kicks once.
        EXPECT_EQ(dev.notifies - before, flag ? 0u : 1u) << flag;
        before = dev.notifies;
    }
}

// Buffers given back in a stream are announced a quarter ring at a time and
// once more when the ring runs dry; queued frames share one notification.
TEST_F(Virtio, GivesBackAndSendsInBatches) {
    ASSERT_EQ(up(), 1u);
    u64 ring = virtio::unit(kd, 0).ring;
    u64 used = ring + 0x2000;
    u64 before = dev.notifies;
    // Since 7 is odd, the ids (7i+3) mod 64 are distinct for i below 64 (3, 10, 17, ...); the
    // tokens must follow used-ring order, not id order.
    auto id_of = [](u64 i) { return static_cast<u32>((7 * i + 3) % 64); };
    for (u32 i = 0; i < 20; ++i) {
        u32 entry[2] = {id_of(i), 100};
        std::memcpy(reinterpret_cast<void*>(used + 4 + 8 * i), entry, 8);
    }
    *reinterpret_cast<u16*>(used + 2) = 20;
    for (u64 i = 0; i < 20; ++i) {
        u64 frame = 0, token = 0;
        ASSERT_EQ(virtio::rx_take_on(kd, 0, &frame, &token), 100u - virtio::HDR);
        ASSERT_EQ(token, id_of(i));
        virtio::rx_recycle_on(kd, 0, token);
        // No kick until GIVE_BATCH buffers have been recycled, then exactly one for the rest of
        // the 20.
        EXPECT_EQ(dev.notifies - before, i + 1 < virtio::GIVE_BATCH ? 0u : 1u) << i;
    }
    u64 frame = 0, token = 0;
    EXPECT_EQ(virtio::rx_take_on(kd, 0, &frame, &token), 0u);
    // The first empty take announces the leftovers with a second kick; the next one has nothing
    // new to announce.
    EXPECT_EQ(dev.notifies - before, 2u);
    EXPECT_EQ(virtio::rx_take_on(kd, 0, &frame, &token), 0u);
    EXPECT_EQ(dev.notifies - before, 2u);
    // Every buffer is offered again, in the order it came back.
    u64 avail = ring + 0x1000;
    // Bring-up posted 64 buffers, so 20 returned buffers make the avail index 84; their slots wrap
    // to positions 0-19.
    EXPECT_EQ(*reinterpret_cast<u16*>(avail + 2), 64u + 20u);
    for (u16 i = 0; i < 20; ++i) EXPECT_EQ(*reinterpret_cast<u16*>(avail + 4 + 2 * i), id_of(i));

    u8 f[60] = {};
    u64 a = reinterpret_cast<u64>(f);
    before = dev.notifies;
    // Queued frames advance the transmit avail index at ring+0x4000 without kicking; a flush kicks
    // once, and a repeat flush with nothing new does not.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(virtio::tx_queue_on(kd, 0, a, sizeof f), 1u);
    EXPECT_EQ(dev.notifies, before);
    EXPECT_EQ(*reinterpret_cast<u16*>(ring + 0x4000 + 2), 3u);
    virtio::tx_flush_on(kd, 0);
    EXPECT_EQ(dev.notifies - before, 1u);
    virtio::tx_flush_on(kd, 0);
    EXPECT_EQ(dev.notifies - before, 1u);
    EXPECT_EQ(virtio::OPS.tx_frames_on(kd, 0), 3u);
}

TEST_F(Virtio, UnitOneAndFiveShareARecord) {
    // Unit indices 1 and 5 resolve to one record, while 0 and 1 stay distinct.
    EXPECT_EQ(&virtio::unit(kd, 1), &virtio::unit(kd, 5));
    EXPECT_NE(&virtio::unit(kd, 0), &virtio::unit(kd, 1));
}

}  // namespace
