// Framebuffer spans and the full-screen present at 1920x1080, in MB/s: our
// fill, blit, blended span and flush beside the same work done by a plain
// byte loop and by memcpy/memset, as ratios (above 1 we are faster).
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <vector>

#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/font.hpp"
#include "kernel/lib/layout.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// BYTES is one 32-bit frame: 1920 * 1080 * 4 = 8294400 bytes.
constexpr u64 W = 1920, H = 1080, BYTES = W * H * 4;

double mbps(const std::function<void()>& fn, double bytes, double seconds = 0.5) {
    fn();
    u64 n = 0;
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        fn();
        ++n;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    // Throughput counts only the timed calls after the warm-up: bytes per call times calls,
    // divided by elapsed seconds, in units of 10^6 bytes per second.
    return bytes * static_cast<double>(n) / elapsed / 1e6;
}

void row(const char* what, double ours, double ref, const char* refname) {
    printf("%-40s %10.1f %10.1f MB/s  %-12s %6.2f\n", what, ours, ref, refname, ours / ref);
}

// The byte loop the compiler may not turn into a library call.
void byte_copy(volatile u8* d, const volatile u8* s, u64 n) {
    // The volatile pointers force one load and one store per byte.
    for (u64 i = 0; i < n; ++i) d[i] = s[i];
}

void byte_fill(volatile u8* d, u32 px, u64 n) {
    // Byte i takes byte (i mod 4) of px, low byte first, so 0x203040 is written as 40 30 20 00 in
    // each pixel.
    for (u64 i = 0; i < n; ++i) d[i] = static_cast<u8>(px >> (8 * (i & 3)));
}

void byte_blend(volatile u8* d, u32 px, u64 a, u64 n) {
    for (u64 i = 0; i < n; ++i) {
        u64 s = px >> (8 * (i & 3)) & 255;
        // Rounded blend of each byte: with s = 255, a = 128 and d = 0, (32640 + 0 + 127) / 255 =
        // 128.
        d[i] = static_cast<u8>((s * a + d[i] * (255 - a) + 127) / 255);
    }
}

}  // namespace

int main() {
    fake::reset();
    fake::Kdata k;
    Kd kd = k.kd();
    std::vector<u32> screen(W * H), back(W * H), other(W * H);
    fb::State& s = fb::st(kd);
    font::load(reinterpret_cast<u64>(s.font));
    s.ready = 1;
    s.width = s.panel_w = W;
    s.height = s.panel_h = H;
    s.pitch = s.panel_pitch = W * 4;
    s.bytes = BYTES;
    // The state is pointed at host vectors, so every fb call below reads and writes ordinary
    // memory.
    s.addr = reinterpret_cast<u64>(screen.data());
    s.back = s.draw_at = reinterpret_cast<u64>(back.data());
    s.back_bytes = BYTES;
    s.red_pos = 16, s.green_pos = 8, s.saturation = 100, s.fscale = 1;
    u8* bb = reinterpret_cast<u8*>(back.data());
    u8* sb = reinterpret_cast<u8*>(screen.data());
    u8* ob = reinterpret_cast<u8*>(other.data());

    printf("%-40s %10s %10s       %-12s %6s\n", "1920x1080x32", "ours", "reference", "", "ratio");
    double fill = mbps([&] { fb::fill(kd, 0, 0, W, H, 0x203040); }, BYTES);
    row("fill (full screen)", fill, mbps([&] { byte_fill(bb, 0x203040, BYTES); }, BYTES), "byte loop");
    // memset writes one byte value rather than the pixel pattern, so it serves only as a bandwidth
    // ceiling.
    row("fill (full screen)", fill, mbps([&] { memset(bb, 0x40, BYTES); }, BYTES), "memset");
    // Copies rows 1..H-1 to rows 0..H-2; each call moves 1920 * 4 * 1079 = 8286720 bytes.
    double blit = mbps([&] { fb::blit(kd, 0, 1, 0, 0, W, H - 1); }, W * 4.0 * (H - 1));
    row("blit (scroll up one row)", blit, mbps([&] { byte_copy(bb, bb + W * 4, W * 4 * (H - 1)); }, W * 4.0 * (H - 1)),
        "byte loop");
    // Source and destination overlap by all but one row, so memmove, not memcpy, is the library
    // reference.
    row("blit (scroll up one row)", blit, mbps([&] { memmove(bb, bb + W * 4, W * 4 * (H - 1)); }, W * 4.0 * (H - 1)),
        "memmove");
    // The SSE2 span as fb::hline_a runs it, row by row.
    double simd = mbps([&] {
        for (u64 y = 0; y < H; ++y) fb::hline_a_simd(s.draw_at + y * s.pitch, W, 0xFFFFFF, 0x80);
    }, BYTES);
    // O_NOSIMD sends fill_a down the scalar path; mode returns to 0 at once so the present timings
    // below use the default mode.
    s.mode = fb::O_NOSIMD;
    double scalar = mbps([&] { fb::fill_a(kd, 0, 0, W, H, 0xFFFFFF, 0x80); }, BYTES);
    s.mode = 0;
    double bytes_blend = mbps([&] { byte_blend(bb, 0xFFFFFF, 0x80, BYTES); }, BYTES);
    row("blend span, SSE2 (alpha 128)", simd, bytes_blend, "byte loop");
    row("blend span, scalar (alpha 128)", scalar, bytes_blend, "byte loop");
    // Every flush follows dirty_all, so each timed call is counted as a full 8294400-byte frame.
    double present = mbps([&] {
        fb::dirty_all(kd);
        fb::flush(kd);
    }, BYTES);
    row("present (full flush)", present, mbps([&] { byte_copy(sb, bb, BYTES); }, BYTES), "byte loop");
    // memcpy reads from other rather than back, a second distinct buffer.
    row("present (full flush)", present, mbps([&] { memcpy(sb, ob, BYTES); }, BYTES), "memcpy");
    fb::set_rotation(kd, 90);
    double rotated = mbps([&] {
        fb::dirty_all(kd);
        fb::flush(kd);
    }, BYTES);
    // Rotation goes back to 0 after timing.
    fb::set_rotation(kd, 0);
    row("present rotated 90", rotated, mbps([&] { memcpy(sb, ob, BYTES); }, BYTES), "memcpy");
    return 0;
}
