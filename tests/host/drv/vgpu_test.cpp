// virtio-gpu presentation against a fake device behind the control queue:
// it answers the commands it finds in the ring, a transfer copying the
// backing (the framebuffer's back buffer) into the host's image, while the
// driver spins on the used index. Work a test hands to "during" runs once
// inside that spin, as the timer's bottom half would over a frame being sent.
#include "kernel/drv/gpu/vgpu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "kernel/gfx/fb.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/panel.hpp"

namespace {

constexpr u64 W = 64, H = 32;

template <typename T> T get(u64 a) {
    T v;
    std::memcpy(&v, reinterpret_cast<void*>(a), sizeof v);
    return v;
}
template <typename T> void put(u64 a, T v) { std::memcpy(reinterpret_cast<void*>(a), &v, sizeof v); }

class Vgpu : public ::testing::Test {
protected:
    fake::Kdata k;
    std::vector<u32> screen, back, host;
    u8* area = nullptr;
    u64 notify_word = 0;
    u16 seen = 0;
    bool answers = true;
    bool slow = false;  // commands are taken at the notify and answered one per poll
    u32 disp_w = W, disp_h = H;  // the size display information reports
    std::function<void()> during;

    Kd kd() { return k.kd(); }
    u64 ring() { return reinterpret_cast<u64>(area); }
    u32 host_at(u64 x, u64 y) { return host[y * W + x]; }

    void SetUp() override {
        fake::reset();
        screen.assign(W * H, 0);
        back.assign(W * H, 0);
        host.assign(W * H, 0);
        fb::State& f = fb::st(kd());
        fake::panel(f, W, H, W, reinterpret_cast<u64>(screen.data()));
        f.back = f.draw_at = reinterpret_cast<u64>(back.data());
        f.back_bytes = back.size() * 4;
        fb::set_vgpu(kd(), 1);
        area = static_cast<u8*>(std::aligned_alloc(4096, vgpu::AREA_FRAMES * 4096));
        std::memset(area, 0, vgpu::AREA_FRAMES * 4096);
        vgpu::State& s = vgpu::st(kd());
        s.ctrl_ring = ring();
        s.ctrl_notify = reinterpret_cast<u64>(&notify_word);
        s.scanouts = 1, s.scanout_w = W, s.scanout_h = H;
        s.back = f.back, s.back_bytes = f.back_bytes;
        s.ready = 1;
        fake::m().dev_write = [this](u64 a, int, u64) {
            if (a != reinterpret_cast<u64>(&notify_word)) return false;
            if (slow) take();
            return true;
        };
        fake::m().on_pause = [this] {
            if (auto work = std::move(during)) {
                during = nullptr;
                work();
            }
            if (answers && slow) answer_one();
            else if (answers) serve();
        };
    }
    void TearDown() override {
        fake::m() = fake::Machine{};
        std::free(area);
    }

    // Every command published since the last call, in order.
    void serve() {
        u16 avail = get<u16>(ring() + vgpu::AVAIL + 2);
        for (; seen != avail; ++seen) {
            auto [req, resp] = command_at(seen);
            answer(req, resp);
        }
    }
    std::pair<u64, u64> command_at(u16 index) {
        u64 head = get<u16>(ring() + vgpu::AVAIL + 4 + 2 * (index % vgpu::QUEUE));
        u64 d0 = ring() + vgpu::DESC + 16 * head;
        u64 d1 = ring() + vgpu::DESC + 16 * get<u16>(d0 + 14);
        return {get<u64>(d0), get<u64>(d1)};
    }
    // A device that takes the commands off the ring when it is notified
    // (reading their requests then) and answers them later, one per poll.
    struct Taken {
        std::vector<u8> req;
        u64 resp;
    };
    std::deque<Taken> taken;
    void take() {
        u16 avail = get<u16>(ring() + vgpu::AVAIL + 2);
        for (; seen != avail; ++seen) {
            auto [req, resp] = command_at(seen);
            Taken t{std::vector<u8>(512), resp};
            std::memcpy(t.req.data(), reinterpret_cast<void*>(req), 512);
            taken.push_back(std::move(t));
        }
    }
    void answer_one() {
        if (taken.empty()) return;
        Taken t = std::move(taken.front());
        taken.pop_front();
        answer(reinterpret_cast<u64>(t.req.data()), t.resp);
    }
    void answer(u64 req, u64 resp) {
        u32 type = get<u32>(req);
        std::memset(reinterpret_cast<void*>(resp), 0, 64);
        put<u32>(resp, vgpu::OK_NODATA);
        if (type == vgpu::TRANSFER_TO_HOST_2D && get<u32>(req + 48) == 1) {
            u64 x = get<u32>(req + 24), y = get<u32>(req + 28), w = get<u32>(req + 32), h = get<u32>(req + 36);
            u64 off = get<u64>(req + 40);
            for (u64 r = 0; r < h; ++r)
                std::memcpy(&host[(y + r) * W + x], reinterpret_cast<u8*>(back.data()) + off + r * W * 4, w * 4);
        } else if (type == vgpu::GET_DISPLAY_INFO) {
            put<u32>(resp, vgpu::OK_DISPLAY_INFO);
            put<u32>(resp + 24 + 8, disp_w);
            put<u32>(resp + 24 + 12, disp_h);
            put<u32>(resp + 24 + 16, 1);
        }
        put<u16>(ring() + vgpu::USED + 2, static_cast<u16>(get<u16>(ring() + vgpu::USED + 2) + 1));
    }
    u64 owed_damage() {
        u64 x0, y0, x1, y1;
        return fb::rect_take(kd(), &x0, &y0, &x1, &y1);
    }
};

// The queue is held by a frame being sent or by the display check when the
// bottom half draws and presents: that present cannot wait, and what it drew
// reaches the host before the holder lets go, with no later frame needed.
TEST_F(Vgpu, APresentThatFindsTheQueueTakenReachesTheHostWhenTheHolderLetsGo) {
    struct Holder {
        const char* name;
        u64 (*run)(Kd);
        u64 drew_before;  // the holder's own frame
    };
    const Holder holders[] = {
        {"present", vgpu::present, 1},
        {"display check", vgpu::ereignis_erzwingen, 0},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.name);
        std::fill(host.begin(), host.end(), 0);
        owed_damage();
        u32 own = 0x00112233, beat = 0x0000FF66;
        if (h.drew_before) fb::fill(kd(), 2, 2, 4, 4, own);
        during = [&] {
            fb::fill(kd(), 40, 12, 8, 8, beat);
            EXPECT_EQ(vgpu::present(kd()), 0u);  // the queue is taken
        };
        EXPECT_EQ(h.run(kd()), 1u);
        EXPECT_FALSE(during);  // the bottom half did run inside the wait
        if (h.drew_before) EXPECT_EQ(host_at(3, 3), own);
        EXPECT_EQ(host_at(40, 12), beat);
        EXPECT_EQ(host_at(47, 19), beat);
        EXPECT_EQ(owed_damage(), 0u);
    }
}

// A frame the device never answered keeps its damage: the next present
// sends it, though nothing was drawn in between.
TEST_F(Vgpu, AFrameTheDeviceDidNotTakeIsSentWithTheNextPresent) {
    fb::fill(kd(), 8, 4, 16, 8, 0x00ABCDEF);
    answers = false;
    EXPECT_EQ(vgpu::present(kd()), 0u);
    EXPECT_EQ(vgpu::fehler(kd()), 1u);
    EXPECT_EQ(host_at(8, 4), 0u);
    answers = true;
    serve();  // the late answer to the frame given up on
    std::fill(host.begin(), host.end(), 0);
    EXPECT_EQ(vgpu::present(kd()), 1u);
    EXPECT_EQ(host_at(8, 4), 0x00ABCDEFu);
    EXPECT_EQ(host_at(23, 11), 0x00ABCDEFu);
    EXPECT_EQ(vgpu::transfers(kd()), 1u);
}

}  // namespace

// The device answers a frame only after the driver gave up on it: that late
// answer must not end the wait of the next frame, which would then count as
// shown before the device had got to it.
TEST_F(Vgpu, ALateAnswerIsNotTakenForTheNextFramesAnswer) {
    slow = true;
    answers = false;
    fb::fill(kd(), 8, 4, 16, 8, 0x00ABCDEF);
    EXPECT_EQ(vgpu::present(kd()), 0u);
    EXPECT_EQ(taken.size(), 2u);  // the transfer and the flush, taken but not answered
    answers = true;
    fb::fill(kd(), 40, 20, 4, 4, 0x00123456);
    EXPECT_EQ(vgpu::present(kd()), 1u);
    EXPECT_TRUE(taken.empty()) << "the present returned before the device answered it";
    EXPECT_EQ(host_at(40, 20), 0x00123456u);
    EXPECT_EQ(host_at(8, 4), 0x00ABCDEFu);
}

namespace {

u16 published(u64 ring) { return get<u16>(ring + vgpu::AVAIL + 2); }

}  // namespace

// Damage is clipped to the scanout before it is sent; damage wholly outside
// it is taken and dropped without a command, and so is no damage at all.
TEST_F(Vgpu, DamageIsClippedToTheScanoutOrDropped) {
    struct Case {
        const char* name;
        u64 x, y, w, h;   // damage; w = 0: none
        u64 sent_bytes;   // of the clipped rectangle; 0: nothing sent
    };
    const Case cases[] = {
        {"no damage", 0, 0, 0, 0, 0},
        {"right of the scanout", W, 4, 10, 4, 0},
        {"below the scanout", 2, H + 3, 8, 8, 0},
        {"over the right edge", W - 4, 2, 10, 3, 4 * 3 * 4},
        {"over the bottom right corner", W - 2, H - 5, 9, 9, 2 * 5 * 4},
        {"inside", 3, 4, 5, 6, 5 * 6 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owed_damage();
        std::fill(back.begin(), back.end(), 0x00445566);
        std::fill(host.begin(), host.end(), 0);
        if (c.w != 0) fb::dirty_rect(kd(), c.x, c.y, c.w, c.h);
        u64 bytes = vgpu::oktette(kd()), transfers = vgpu::transfers(kd());
        u16 idx = published(ring());
        EXPECT_EQ(vgpu::present(kd()), 1u);
        EXPECT_EQ(vgpu::oktette(kd()) - bytes, c.sent_bytes);
        EXPECT_EQ(vgpu::transfers(kd()) - transfers, c.sent_bytes != 0 ? 1u : 0u);
        EXPECT_EQ(static_cast<u16>(published(ring()) - idx), c.sent_bytes != 0 ? 2u : 0u);
        EXPECT_EQ(owed_damage(), 0u) << "the damage was taken";
        if (c.sent_bytes != 0) {
            u64 x1 = std::min(c.x + c.w, W), y1 = std::min(c.y + c.h, H);
            EXPECT_EQ(host_at(c.x, c.y), 0x00445566u);
            EXPECT_EQ(host_at(x1 - 1, y1 - 1), 0x00445566u);
        }
        EXPECT_EQ(std::count(host.begin(), host.end(), 0x00445566u), static_cast<long>(c.sent_bytes / 4));
    }
}

// A display event records the size the device reports and whether it
// changed; presentation goes on at the size of bring-up.
TEST_F(Vgpu, ADisplayEventRecordsANewSizeAndPresentationKeepsTheOld) {
    u32 cfg[4] = {0, 0, 0, 0};
    vgpu::st(kd()).device_cfg = reinterpret_cast<u64>(cfg);
    EXPECT_EQ(vgpu::ereignis_pruefen(kd()), 0u) << "no event signalled";
    EXPECT_EQ(vgpu::ereignisse(kd()), 0u);

    cfg[0] = 1;
    disp_w = 1920, disp_h = 1080;
    EXPECT_EQ(vgpu::ereignis_pruefen(kd()), 1u);
    EXPECT_EQ(cfg[1], 1u) << "the event was cleared";
    EXPECT_EQ(vgpu::ereignisse(kd()), 1u);
    EXPECT_EQ(vgpu::st(kd()).umgestellt, 1u);
    EXPECT_EQ(vgpu::scanout_w(kd()), W);
    EXPECT_EQ(vgpu::scanout_h(kd()), H);
    fake::m().com1.sent.clear();
    vgpu::say(kd());
    EXPECT_NE(fake::m().com1.sent.find("  neu=1920x1080  umst=1"), std::string::npos) << fake::m().com1.sent;

    owed_damage();
    fb::dirty_rect(kd(), 0, 0, 1920, 1080);
    u64 bytes = vgpu::oktette(kd());
    EXPECT_EQ(vgpu::present(kd()), 1u);
    EXPECT_EQ(vgpu::oktette(kd()) - bytes, W * H * 4) << "within the scanout of bring-up";

    cfg[1] = 0;
    disp_w = W, disp_h = H;
    EXPECT_EQ(vgpu::ereignis_pruefen(kd()), 1u);
    EXPECT_EQ(vgpu::ereignisse(kd()), 2u);
    EXPECT_EQ(vgpu::st(kd()).umgestellt, 1u) << "the same size is no change";
    EXPECT_EQ(vgpu::st(kd()).neu_w, W);
}

// The hardware cursor: a move before the first show is refused and sends
// nothing; an image of a size the pointer shapes do not build (49 to 64),
// or of no size or one above the image, is fully transparent.
TEST_F(Vgpu, CursorMoveBeforeShowAndSizesWithoutAShape) {
    std::vector<u8> ring1(vgpu::CURSOR_FRAMES * 4096 + 4096), image(vgpu::CURSOR_IMAGE_FRAMES * 4096 + 4096);
    vgpu::State& s = vgpu::st(kd());
    s.cursor_ring = (reinterpret_cast<u64>(ring1.data()) + 4095) & ~u64{4095};
    s.cursor_image = (reinterpret_cast<u64>(image.data()) + 4095) & ~u64{4095};
    ASSERT_TRUE(vgpu::cursor_bereit(kd()));

    EXPECT_EQ(vgpu::cursor_bewegen(kd(), 10, 10), 0u);
    EXPECT_EQ(s.cursor_avail, 0u);
    EXPECT_EQ(vgpu::cursor_moves(kd()), 0u);
    EXPECT_EQ(published(s.cursor_ring), 0u) << "a command reached the cursor queue";

    auto lit = [&] {
        const u32* p = reinterpret_cast<const u32*>(s.cursor_image);
        return std::count_if(p, p + 64 * 64, [](u32 v) { return v != 0; });
    };
    for (u64 size : {0ull, 24ull, 48ull, 49ull, 56ull, 64ull, 65ull, 200ull}) {
        SCOPED_TRACE(size);
        std::memset(reinterpret_cast<void*>(s.cursor_image), 0xA5, 64 * 64 * 4);
        EXPECT_EQ(vgpu::cursor_zeigen(kd(), 0, size, 5, 6, 0, 0), 1u);
        bool drawn = size >= 1 && size <= 48;
        if (drawn)
            EXPECT_GT(lit(), 0);
        else
            EXPECT_EQ(lit(), 0) << "a size without a shape must leave the image transparent";
    }
    EXPECT_EQ(vgpu::cursor_defs(kd()), 8u);
    EXPECT_EQ(vgpu::cursor_fehler(kd()), 0u);
    EXPECT_EQ(vgpu::cursor_bewegen(kd(), 7, 8), 1u) << "once shown, a move is sent";
    EXPECT_EQ(vgpu::cursor_moves(kd()), 1u);
}
