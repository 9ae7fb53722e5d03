// virtio-gpu over the virtio 1.0 PCI transport, 2D commands only: the back
// buffer of the framebuffer is the backing of host resource 1 on scanout 0,
// presented by damaged rectangle; display events are recorded.
#pragma once
#include "kernel/lib/types.hpp"

namespace vgpu {

// Control-queue area offsets.
constexpr u64 AREA_FRAMES = 7;
constexpr u64 DESC = 0x0000, AVAIL = 0x1000, USED = 0x2000, REQ_A = 0x3000, RESP_A = 0x4000, REQ_B = 0x5000,
              RESP_B = 0x6000;
constexpr u64 QUEUE = 16;
constexpr u64 POLLS = 20000000;

// Command and answer types.
constexpr u64 GET_DISPLAY_INFO = 0x0100, RESOURCE_CREATE_2D = 0x0101, RESOURCE_UNREF = 0x0102,
              SET_SCANOUT = 0x0103, RESOURCE_FLUSH = 0x0104, TRANSFER_TO_HOST_2D = 0x0105,
              RESOURCE_ATTACH_BACKING = 0x0106, OK_NODATA = 0x1100, OK_DISPLAY_INFO = 0x1101;

// Device status bits.
constexpr u64 ACKNOWLEDGE = 1, DRIVER = 2, DRIVER_OK = 4, FEATURES_OK = 8, FAILED = 0x80;

struct State {
    u64 common_cfg, notify_base, notify_multiplier, isr_cfg, device_cfg, bdf, idx, ready, ctrl_ring, ctrl_notify,
        ctrl_avail, ctrl_used_seen, scanouts, scanout_w, scanout_h, back, back_bytes, transfers, flushes, oktette,
        fehler, ereignisse, neu_w, neu_h, umgestellt, last_error_type;
    u64 cursor_notify, cursor_avail, cursor_ring, cursor_image, cursor_shown, cursor_shape_key, cursor_size_key,
        cursor_defs, cursor_moves, cursor_x, cursor_y, cursor_fehler;
    u64 busy;            // the control queue is in use
    u64 cursor_uploads;  // cursor images transferred to the host
    u64 owed;            // a present found the queue taken: its holder presents on letting go
};
State& st(Kd kd);

u64 init(Kd kd);
void shut_down(Kd kd);
void say(Kd kd);
u64 find(Kd kd);
u64 find_vcap(u64 bdf, u64 cfg_type);
u64 region(Kd kd, u64 idx, u64 bdf, u64 cap);
u64 reset(Kd kd);
u64 status(Kd kd);
void status_add(Kd kd, u64 bits);
u64 negotiate(Kd kd);
u64 queue_setup(Kd kd);
u64 befehl(Kd kd, u64 len, u64 expected);
u64 befehl_paar(Kd kd, u64 len_a, u64 len_b);
u64 display_info(Kd kd);
u64 resource_create(Kd kd, u64 w, u64 h);
u64 attach_backing(Kd kd, u64 addr, u64 len);
u64 set_scanout(Kd kd, u64 w, u64 h);
u64 transfer(Kd kd, u64 x, u64 y, u64 w, u64 h, u64 off);
u64 resource_flush(Kd kd, u64 x, u64 y, u64 w, u64 h);
void kopf(u64 buf, u64 type);

// Queue rings.
void desc_set(u64 table, u64 i, u64 addr, u64 len, u64 flags, u64 next);
void avail_put(u64 avail, u64 slot, u64 head);
void avail_publish(u64 avail, u64 idx);
u64 used_idx(u64 used);
void kick(Kd kd);

// Registers.
u64 rd8(u64 base, u64 off);
u64 rd16(u64 base, u64 off);
u64 rd32(u64 base, u64 off);
void wr8(u64 base, u64 off, u64 v);
void wr16(u64 base, u64 off, u64 v);
void wr32(u64 base, u64 off, u64 v);
void wr64(u64 base, u64 off, u64 v);

// Presentation and display events.
u64 present(Kd kd);
u64 ereignis_pruefen(Kd kd);
u64 ereignis_erzwingen(Kd kd);

// The hardware cursor: resource 2, a 64x64 premultiplied image, on queue 1.
constexpr u64 CURSOR_FRAMES = 5, CURSOR_IMAGE_FRAMES = 4, CURSOR_SIDE = 64;
constexpr u64 UPDATE_CURSOR = 0x0300, MOVE_CURSOR = 0x0301;
u64 cursor_queue_setup(Kd kd);
u64 cursor_res_anlegen(Kd kd);
bool cursor_bereit(Kd kd);
u64 cursor_befehl(Kd kd, u64 type, u64 x, u64 y, u64 res, u64 hot_x, u64 hot_y);
void cursor_bild_fuellen(Kd kd, u64 shape, u64 size);
u64 cursor_bild_hoch(Kd kd);
u64 cursor_zeigen(Kd kd, u64 shape, u64 size, u64 x, u64 y, u64 hot_x, u64 hot_y);
u64 cursor_bewegen(Kd kd, u64 x, u64 y);
u64 cursor_aus(Kd kd);
bool cursor_an(Kd kd);
u64 cursor_defs(Kd kd);
u64 cursor_moves(Kd kd);
u64 cursor_fehler(Kd kd);

bool bereit(Kd kd);
u64 common(Kd kd);
u64 scanout_w(Kd kd);
u64 scanout_h(Kd kd);
u64 transfers(Kd kd);
u64 flushes(Kd kd);
u64 oktette(Kd kd);
u64 fehler(Kd kd);
u64 ereignisse(Kd kd);

}  // namespace vgpu
