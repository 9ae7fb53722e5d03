// A register-level xHCI controller for the host tests: capability,
// operational, runtime and doorbell registers, a command ring and transfer
// rings read from memory with their cycle bits and Link TRBs, one event-ring
// segment, PORTSC with resets, and USB device models behind the root ports
// (a boot keyboard and a bulk-only stick with a SCSI disk). Device models
// can stall, answer short, fail units or refuse block sizes, which QEMU's
// models never do.
#pragma once
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/lib/types.hpp"

namespace xfake {

// The fake's BAR0 address and size.
constexpr u64 BAR0 = 0xFEBF0000;
constexpr u64 BAR_SIZE = 0x2000;
// Where the tests reach the BAR: WINDOW_BASE plus BAR0's offset within the APIC window, taken by
// masking with WINDOW_SIZE - 1.
constexpr u64 REGS = apic::WINDOW_BASE + (BAR0 & (apic::WINDOW_SIZE - 1));
// Offsets inside the BAR of the operational, runtime, doorbell and extended-capability blocks;
// read and write match offsets against these.
constexpr u64 OP = 0x20, RT = 0x600, DB = 0x800, XECP = 0x1000;

// Reads and writes through raw addresses go via memcpy, so a field may sit at any alignment in
// test memory.
template <typename T> T rd(u64 a) {
    T v;
    std::memcpy(&v, reinterpret_cast<void*>(a), sizeof v);
    return v;
}
template <typename T> void wr(u64 a, T v) { std::memcpy(reinterpret_cast<void*>(a), &v, sizeof v); }

// A control request unpacked from a setup TRB's parameter: type, request, value, index and length.
struct Setup {
    u64 type, req, value, index, length;
};

// What a device answers: a completion code and the bytes it moved.
struct Answer {
    // Completion code 1 with no bytes moved is the default answer.
    u64 code = 1;
    u64 bytes = 0;
};

struct Device {
    // Written into PORTSC bits 10 to 13 by plug.
    u64 speed = 3;
    std::vector<u8> dev_desc, cfg_desc;
    std::vector<Setup> requests;  // every control request in order
    std::vector<std::vector<u8>> out_data;  // data of host-to-device requests
    u64 config = 0;
    bool stall_config = false;
    virtual ~Device() = default;

    // A request that reads a descriptor (type 0x80, request 6) answers from dev_desc when the
    // value's high byte is 1 and from cfg_desc otherwise; stall_config stalls only high byte 2.
    virtual Answer control(const Setup& s, u64 buf) {
        requests.push_back(s);
        if (s.type == 0x80 && s.req == 6) {
            const std::vector<u8>& d = (s.value >> 8) == 1 ? dev_desc : cfg_desc;
            if ((s.value >> 8) == 2 && stall_config) return {6, 0};
            u64 n = std::min<u64>(s.length, d.size());
            std::memcpy(reinterpret_cast<void*>(buf), d.data(), n);
            // A shorter answer than asked gets code 13: asking 255 bytes of the keyboard's 34-byte
            // configuration moves 34 with code 13.
            return {n < s.length ? 13u : 1u, n};
        }
        // Type 0, request 9 records the value in config.
        if (s.type == 0x00 && s.req == 9) config = s.value;
        // The data of any host-to-device request is copied from buf into out_data.
        if ((s.type & 0x80) == 0 && s.length > 0) {
            const u8* p = reinterpret_cast<const u8*>(buf);
            out_data.emplace_back(p, p + s.length);
        }
        // Any other request succeeds with its whole length.
        return {1, s.length};
    }
    // Bulk and interrupt transfers; pending = true keeps an IN transfer
    // waiting (a NAK) until the device has something.
    virtual Answer transfer(u64 dci, u64 buf, u64 len, bool* pending) {
        (void)dci, (void)buf, (void)len;
        *pending = true;
        return {};
    }
};

// Declared ahead so the Keyboard and Stick constructors can use it.
inline std::vector<u8> device_descriptor(u64 mps0, u16 vendor, u16 product);

// A boot keyboard: interface 0 class 3/1/1, interrupt IN 0x81 of 8 bytes.
struct Keyboard : Device {
    // Queued reports are handed out one per transfer, oldest first.
    std::deque<std::vector<u8>> reports;
    u64 fail_next = 0;  // completion code of the next report (0: none)
    inline Keyboard();
    inline Answer transfer(u64 dci, u64 buf, u64 len, bool* pending) override;
};

// A bulk-only stick: interface 0 class 8/6/0x50, bulk IN 0x81, bulk OUT 0x02.
struct Stick : Device {
    std::vector<u8> disk;
    u64 block_size = 512;
    u64 tur_failures = 0;     // TEST UNIT READY commands that fail first
    u64 stall_data_once = 0;  // the next data stage stalls
    u64 csw_status = 0;       // status of the next CSW (then 0 again)
    u64 short_read = 0;       // the next READ(10) data stage moves this many bytes less
    std::vector<u8> cbw;      // the command waiting for its data and status
    u64 data_left = 0, residue = 0, status = 0;
    bool want_csw = false;
    std::vector<u64> opcodes;
    std::vector<u64> lbas;
    u64 halted_dci = 0;
    inline Stick(u64 blocks);
    inline Answer transfer(u64 dci, u64 buf, u64 len, bool* pending) override;
    inline void command(const std::vector<u8>& c);
};

struct EpRing {
    u64 deq = 0, cycle = 1, state = 0;
};

struct Controller {
    // csz selects 64-byte contexts instead of 32; scratch is the scratchpad count that read
    // reports.
    u64 max_slots = 8, ports = 4, csz = 0, scratch = 0;
    // legacy exposes the extended capability at XECP; bios_lets_go lets the owner bit clear once
    // the OS claims it.
    bool legacy = false, bios_lets_go = true;
    // usbsts starts at 1, the bit that write keeps set while USBCMD bit 0 is clear.
    u32 usbcmd = 0, usbsts = 1, config = 0, legsup = 0, legctl = 0;
    u64 crcr = 0, dcbaap = 0, erstba = 0, erdp = 0;
    u32 iman = 0, imod = 0, erstsz = 0;
    // Where run_commands reads next and the cycle bit it expects there.
    u64 cmd_deq = 0, cmd_cycle = 1;
    // The event segment loaded through ERSTBA, its size in TRBs, the next entry to write and the
    // producer cycle bit.
    u64 ev_seg = 0, ev_size = 0, ev_enq = 0, ev_cycle = 1;
    u64 events = 0, commands = 0;
    std::vector<u32> portsc;
    std::vector<std::shared_ptr<Device>> at_port;  // index p - 1
    u64 next_slot = 1;
    bool refuse_slot = false;
    // Per slot: whether it is enabled, its 1-based root port and one ring per DCI.
    struct SlotState {
        bool on = false;
        u64 port = 0;
        EpRing ep[32];
        u64 ctx = 0;
    };
    std::map<u64, SlotState> slots;
    std::vector<u64> cmd_types;
    std::vector<std::pair<u64, u64>> pending;  // (slot, dci) with an IN transfer waiting
    // When set, a port reset never reports completion in PORTSC.
    bool reset_never_completes = false;

    inline Controller();
    inline void plug(u64 port, std::shared_ptr<Device> d);
    // The device leaves: what was queued for it is dropped without an
    // event, as QEMU does, and later doorbells for its slot do nothing.
    inline void unplug(u64 port);
    inline bool read(u64 off, u64* v);
    inline bool write(u64 off, u64 v);
    inline void post(u64 param, u64 status, u64 control);
    inline void run_commands();
    inline u64 command(u64 addr, u64 type, u64 param, u64 control);
    // bell: a doorbell, which restarts a stopped endpoint (not a halted one).
    inline void run_ring(u64 slot, u64 dci, bool bell = false);
    inline void tick();
    // Context size in bytes, used to step through input and output contexts.
    u64 csize() const { return csz ? 64 : 32; }
    inline void set_state(u64 slot, u64 dci, u64 state);
};


// ---- device models ----

inline std::vector<u8> device_descriptor(u64 mps0, u16 vendor, u16 product) {
    // 18 bytes of descriptor type 1; mps0 goes in byte 7, vendor and product follow low byte
    // first, and the last byte gives one configuration.
    return {18, 1, 0x00, 0x02, 0, 0, 0, static_cast<u8>(mps0), static_cast<u8>(vendor), static_cast<u8>(vendor >> 8),
            static_cast<u8>(product), static_cast<u8>(product >> 8), 0, 1, 0, 0, 0, 1};
}

inline Keyboard::Keyboard() {
    dev_desc = device_descriptor(64, 0x0627, 0x0001);
    // Total length 34 in byte 2, then interface, class-specific and endpoint descriptors; the
    // endpoint is 0x81, attribute 3, 8 bytes, interval 7.
    cfg_desc = {9, 2, 34, 0, 1, 1, 0, 0xA0, 50, 9, 4, 0, 0, 1, 3, 1, 1, 0, 9, 0x21, 0x11, 1, 0, 1, 0x22, 63, 0,
                7, 5, 0x81, 3, 8, 0, 7};
}

inline Answer Keyboard::transfer(u64, u64 buf, u64 len, bool* pending) {
    // fail_next applies to one transfer only and moves no data.
    if (fail_next != 0) {
        u64 code = fail_next;
        fail_next = 0;
        *pending = false;
        return {code, 0};
    }
    // With no report queued the transfer stays pending until tick retries it.
    if (reports.empty()) {
        *pending = true;
        return {};
    }
    *pending = false;
    std::vector<u8> r = reports.front();
    reports.pop_front();
    // Copies at most len bytes; a report shorter than len completes with code 13.
    u64 n = std::min<u64>(len, r.size());
    std::memcpy(reinterpret_cast<void*>(buf), r.data(), n);
    return {n < len ? 13u : 1u, n};
}

inline Stick::Stick(u64 blocks) {
    dev_desc = device_descriptor(64, 0x46F4, 0x0001);
    // Total length 32, interface class 8/6/0x50 and two endpoints, 0x81 and 0x02, each with
    // attribute 2 and 512-byte packets.
    cfg_desc = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 0x50, 0,
                7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x02, 2, 0x00, 0x02, 0};
    disk.resize(blocks * 512);
    // Each byte depends on its block and offset, so blocks differ: byte 513 (block 1, offset 1) is
    // 1 * 5 + 513 % 251 = 16.
    for (u64 i = 0; i < disk.size(); ++i) disk[i] = static_cast<u8>(i / 512 * 5 + i % 251);
}

inline void Stick::command(const std::vector<u8>& c) {
    cbw = c;
    // The expected data length is the u32 at bytes 8 to 11 of the 31-byte command block; with
    // none, the status stage is due next.
    data_left = rd<u32>(reinterpret_cast<u64>(c.data()) + 8);
    residue = 0;
    status = 0;
    want_csw = data_left == 0;
    // Byte 15 is the first byte of the command itself.
    u64 op = c[15];
    opcodes.push_back(op);
    // Opcode 0x00 fails with status 1 while tur_failures lasts, one failure per command.
    if (op == 0x00 && tur_failures > 0) {
        --tur_failures;
        status = 1;
    }
}

inline Answer Stick::transfer(u64 dci, u64 buf, u64 len, bool* pending) {
    *pending = false;
    // A 31-byte transfer on DCI 4 while no command is open is taken as a new command block; the
    // status stage is answered on DCI 3.
    if (dci == 4 && cbw.empty() && !want_csw && len == 31) {
        const u8* p = reinterpret_cast<const u8*>(buf);
        command(std::vector<u8>(p, p + 31));
        return {1, 31};
    }
    if (data_left > 0 && !want_csw) {
        // stall_data_once stalls one data stage: all data counts as residue, the status reports 1,
        // the DCI is kept in halted_dci, and only the status stage is left.
        if (stall_data_once != 0) {
            stall_data_once = 0;
            halted_dci = dci;
            residue = data_left;
            data_left = 0;
            want_csw = true;
            status = 1;
            return {6, 0};
        }
        u64 op = cbw[15];
        // The logical block address is big-endian in bytes 2 to 5 of the command, bytes 17 to 20
        // of the block.
        u64 lba = static_cast<u64>(cbw[17]) << 24 | static_cast<u64>(cbw[18]) << 16 | static_cast<u64>(cbw[19]) << 8 |
                  cbw[20];
        std::vector<u8> out(len, 0);
        u64 n = std::min(len, data_left);
        // Opcode 0x12 gets a fixed answer, cut to the transfer length.
        if (op == 0x12) {
            const char inq[] = "\0\x80\x05\x02\x1f\0\0\0Fake\x01St\x7Fk Disk             1.0 ";
            std::memcpy(out.data(), inq, std::min<u64>(sizeof inq - 1, out.size()));
        } else if (op == 0x25) {
            u64 last = disk.size() / 512 - 1;
            for (u64 i = 0; i < 4; ++i) out[i] = static_cast<u8>(last >> (24 - 8 * i));
            for (u64 i = 0; i < 4; ++i) out[4 + i] = static_cast<u8>(block_size >> (24 - 8 * i));
        } else if (op == 0x28) {
            lbas.push_back(lba);
            if (lba * 512 + 512 <= disk.size()) std::memcpy(out.data(), disk.data() + lba * 512, 512);
            if (short_read != 0) {
                n -= short_read;
                short_read = 0;
            }
        } else if (op == 0x2A) {
            lbas.push_back(lba);
            if (lba * 512 + 512 <= disk.size())
                std::memcpy(disk.data() + lba * 512, reinterpret_cast<void*>(buf), std::min<u64>(512, len));
        }
        // Except for writes, n bytes of the answer go to buf; residue is what the command expected
        // minus n, and a stage shorter than len ends with code 13.
        if (op != 0x2A) std::memcpy(reinterpret_cast<void*>(buf), out.data(), n);
        residue = data_left - n;
        data_left = 0;
        want_csw = true;
        return {n < len ? 13u : 1u, n};
    }
    if (want_csw && dci == 3 && len >= 13) {
        // The status block: "USBS", the tag copied from command bytes 4 to 7, the residue's low
        // byte at offset 8 and the status at 12, where a nonzero csw_status overrides once.
        u8 csw[13] = {'U', 'S', 'B', 'S'};
        std::memcpy(csw + 4, cbw.data() + 4, 4);
        csw[8] = static_cast<u8>(residue);
        csw[12] = static_cast<u8>(csw_status != 0 ? csw_status : status);
        csw_status = 0;
        std::memcpy(reinterpret_cast<void*>(buf), csw, 13);
        // Clearing cbw closes the command, so the next 31-byte transfer on DCI 4 starts another.
        cbw.clear();
        want_csw = false;
        return {1, 13};
    }
    return {6, 0};  // out of phase: the endpoint stalls
}

// ---- controller ----

inline Controller::Controller() { portsc.assign(ports, 0x2A0); }

inline void Controller::plug(u64 port, std::shared_ptr<Device> d) {
    // at_port is sized lazily on the first plug.
    if (at_port.size() < ports) at_port.resize(ports);
    at_port[port - 1] = d;
    // Sets bit 0, which the reset path checks before setting bit 1, and bit 17, a change bit that
    // a write of 1 clears; the device's speed then replaces bits 10 to 13.
    portsc[port - 1] |= 1 | 1u << 17;
    portsc[port - 1] = (portsc[port - 1] & ~(0xFu << 10)) | static_cast<u32>(d->speed << 10);
}

inline void Controller::unplug(u64 port) {
    at_port[port - 1] = nullptr;
    // Clears bits 0 and 1 and sets change bit 17; run_ring stops at the empty port.
    portsc[port - 1] = (portsc[port - 1] & ~3u) | 1u << 17;
}

inline void Controller::post(u64 param, u64 status, u64 control) {
    // Events are 16 bytes and the control word's cycle bit is replaced by the producer's; with
    // ev_size 4 the fourth post wraps ev_enq to 0 and flips ev_cycle from 1 to 0.
    u64 t = ev_seg + ev_enq * 16;
    wr<u64>(t, param);
    wr<u32>(t + 8, static_cast<u32>(status));
    wr<u32>(t + 12, static_cast<u32>((control & ~1ull) | ev_cycle));
    ++events;
    if (++ev_enq == ev_size) {
        ev_enq = 0;
        ev_cycle ^= 1;
    }
}

// The state is also written into the first word of the endpoint's output context when DCBAAP has
// one for the slot, so the driver can read it there.
inline void Controller::set_state(u64 slot, u64 dci, u64 state) {
    SlotState& s = slots[slot];
    s.ep[dci].state = state;
    u64 out = rd<u64>(dcbaap + slot * 8);
    if (out != 0) wr<u32>(out + dci * csize(), static_cast<u32>(state));
}

// The slot sits in control bits 24 and up and the DCI in bits 16 to 20; the result packs the slot
// from bit 24 and the completion code in the low byte.
inline u64 Controller::command(u64, u64 type, u64 param, u64 control) {
    u64 slot = control >> 24, dci = control >> 16 & 0x1F;
    u64 in = param & ~0xFull;
    cmd_types.push_back(type);
    switch (type) {
        case 9:  // Enable Slot
            // Slot numbers only grow, so after max_slots enables further ones fail with code 9,
            // even if slots were disabled meanwhile.
            if (refuse_slot || next_slot > max_slots) return 9 << 24;
            slots[next_slot] = SlotState{};
            slots[next_slot].on = true;
            return next_slot++ << 24 | 1;
        // Removing the slot state makes later rings on it do nothing.
        case 10: slots.erase(slot); return slot << 24 | 1;
        case 11: {
            SlotState& s = slots[slot];
            // The input context starts with a control context of csize bytes, then the slot
            // context, whose second word holds the root port in bits 16 to 23.
            s.port = rd<u32>(in + csize() + 4) >> 16 & 0xFF;
            // The output slot context keeps the input's words, the root port among them.
            u64 out = rd<u64>(dcbaap + slot * 8);
            if (out != 0) std::memcpy(reinterpret_cast<void*>(out), reinterpret_cast<void*>(in + csize()), 16);
            // Endpoint 0's dequeue pointer and cycle bit come from the context after the slot
            // context; its ring starts running (state 1).
            u64 deq = rd<u64>(in + 2 * csize() + 8);
            s.ep[1] = EpRing{deq & ~0xFull, deq & 1, 1};
            set_state(slot, 1, 1);
            return slot << 24 | 1;
        }
        case 12: {
            // Each add flag from bit 2 up loads that DCI's ring from context d + 1 and sets it
            // running.
            u64 add = rd<u32>(in + 4);
            for (u64 d = 2; d < 32; ++d) {
                if ((add >> d & 1) == 0) continue;
                u64 deq = rd<u64>(in + (d + 1) * csize() + 8);
                slots[slot].ep[d] = EpRing{deq & ~0xFull, deq & 1, 1};
                set_state(slot, d, 1);
            }
            return slot << 24 | 1;
        }
        case 13: return slot << 24 | 1;
        case 14:
            // Only a halted ring (state 2, set on a stall or error) may move to stopped (3); any
            // other state answers 19.
            if (slots[slot].ep[dci].state != 2) return slot << 24 | 19;  // context state error
            set_state(slot, dci, 3);
            return slot << 24 | 1;
        case 16:
            // Sets the ring's dequeue pointer and cycle from param and leaves it stopped until a
            // doorbell.
            slots[slot].ep[dci].deq = param & ~0xFull;
            slots[slot].ep[dci].cycle = param & 1;
            set_state(slot, dci, 3);
            return slot << 24 | 1;
        default: return slot << 24 | 5;  // TRB error
    }
}

inline void Controller::run_commands() {
    for (;;) {
        u64 t = cmd_deq;
        u32 control = rd<u32>(t + 12);
        // Stops at the first TRB whose cycle bit differs from the consumer's.
        if ((control & 1) != cmd_cycle) return;
        u64 type = control >> 10 & 0x3F;
        u64 param = rd<u64>(t);
        // A link TRB jumps to its address and flips the cycle when bit 1 of its control word is
        // set.
        if (type == 6) {
            cmd_deq = param;
            if ((control & 2) != 0) cmd_cycle ^= 1;
            continue;
        }
        ++commands;
        u64 r = command(t, type, param, control);
        // The completion event carries the command TRB's address, the code in bits 24 to 31, and
        // type 33 with the slot.
        post(t, (r & 0xFF) << 24, (r >> 24) << 24 | 33 << 10);
        cmd_deq = t + 16;
    }
}

inline void Controller::run_ring(u64 slot, u64 dci, bool bell) {
    auto sit = slots.find(slot);
    if (sit == slots.end()) return;
    EpRing& e = sit->second.ep[dci];
    // A doorbell restarts a stopped ring (3); a halted one (2) stays halted, so the loop below
    // does not run.
    if (bell && e.state == 3) set_state(slot, dci, 1);
    // The port comes from the slot's addressing command; an unplugged port ends here with nothing
    // posted.
    std::shared_ptr<Device> d = at_port[sit->second.port - 1];
    if (!d) return;
    Setup setup{};
    u64 data_buf = 0, data_len = 0, data_trb = 0;
    bool data_ioc = false;
    while (e.state == 1) {
        u64 t = e.deq;
        u32 control = rd<u32>(t + 12);
        if ((control & 1) != e.cycle) return;
        u64 type = control >> 10 & 0x3F;
        u64 param = rd<u64>(t);
        u32 status = rd<u32>(t + 8);
        if (type == 6) {
            e.deq = param;
            if ((control & 2) != 0) e.cycle ^= 1;
            continue;
        }
        // Transfer events are type 32 with the slot and DCI.
        u64 ev = slot << 24 | dci << 16 | 32 << 10;
        if (type == 2) {
            // Setup fields are taken from param, low byte first: type, request, value, index,
            // length.
            setup = Setup{param & 0xFF, param >> 8 & 0xFF, param >> 16 & 0xFFFF, param >> 32 & 0xFFFF, param >> 48};
            data_len = 0;
        } else if (type == 3) {
            data_buf = param;
            // The length is in status bits 0 to 16; control bit 0x20 asks for an event on this
            // TRB.
            data_len = status & 0x1FFFF;
            data_trb = t;
            data_ioc = (control & 0x20) != 0;
        } else if (type == 4) {
            Answer a = d->control(setup, data_buf);
            if (data_len > 0 && data_ioc) {
                // The data stage's event carries code 6 on a stall, 13 when fewer bytes moved and
                // 1 otherwise, plus the untransferred count: 64 asked with 18 answered posts code
                // 13 and 46.
                post(data_trb, (a.code == 6 ? 6u : a.bytes < data_len ? 13u : 1u) << 24 | (data_len - a.bytes), ev);
            }
            if (a.code == 6) {
                // Without a data stage the stall is reported on the status TRB; the ring halts one
                // past it.
                if (data_len == 0) post(t, 6u << 24, ev);
                set_state(slot, dci, 2);
                e.deq = t + 16;
                return;
            }
            post(t, 1u << 24, ev);
        } else if (type == 1) {
            bool pend = false;
            Answer a = d->transfer(dci, param, status & 0x1FFFF, &pend);
            // A pending transfer is queued for tick and the dequeue pointer stays put, so the same
            // TRB is offered again.
            if (pend) {
                pending.emplace_back(slot, dci);
                return;
            }
            u64 len = status & 0x1FFFF;
            // The residual never goes below zero; any code other than 1 or 13 halts the ring past
            // the failed TRB.
            post(t, a.code << 24 | (len > a.bytes ? len - a.bytes : 0), ev);
            if (a.code != 1 && a.code != 13) {
                set_state(slot, dci, 2);
                e.deq = t + 16;
                return;
            }
        }
        e.deq = t + 16;
    }
}

inline void Controller::tick() {
    std::vector<std::pair<u64, u64>> p;
    // Swapped out first so run_ring can queue endpoints that still wait without disturbing this
    // loop; each is tried once per tick.
    p.swap(pending);
    for (auto [s, d] : p) run_ring(s, d);
}

inline bool Controller::read(u64 off, u64* v) {
    u64 o = off;
    // Offset 0 gives the capability length OP with version 0x0100 in the upper half; the scratch
    // count is split so bits 5 to 9 go to bits 21 to 25 and bits 0 to 4 to bits 27 to 31, so 33
    // sets bits 21 and 27.
    if (o == 0x00) *v = OP | 0x0100u << 16;
    else if (o == 0x04) *v = max_slots | ports << 24;
    else if (o == 0x08) *v = (scratch >> 5 & 0x1F) << 21 | (scratch & 0x1F) << 27;
    else if (o == 0x10) *v = (legacy ? XECP / 4 : 0) << 16 | (csz ? 4 : 0);
    else if (o == 0x14) *v = DB;
    else if (o == 0x18) *v = RT;
    else if (o == OP + 0x00) *v = usbcmd;
    else if (o == OP + 0x04) *v = usbsts;
    else if (o == OP + 0x38) *v = config;
    else if (o >= OP + 0x400 && o < OP + 0x400 + 0x10 * ports && (o & 0xF) == 0) *v = portsc[(o - OP - 0x400) / 0x10];
    else if (o == RT + 0x20) *v = iman;
    else if (o == XECP && legacy) *v = legsup;
    else if (o == XECP + 4 && legacy) *v = legctl;
    else *v = 0;
    // Every offset is answered; unknown ones read 0.
    return true;
}

inline bool Controller::write(u64 off, u64 v) {
    u64 o = off;
    // Bit 1 of USBCMD clears itself at once, and USBSTS bit 0 follows the inverse of USBCMD bit 0.
    if (o == OP + 0x00) {
        usbcmd = static_cast<u32>(v);
        if ((v & 2) != 0) usbcmd &= ~2u;
        usbsts = (usbcmd & 1) != 0 ? usbsts & ~1u : usbsts | 1;
    } else if (o == OP + 0x04) {
        // Only bit 3 of USBSTS clears on a write of 1.
        usbsts &= ~static_cast<u32>(v & 0x8);
    } else if (o == OP + 0x18) {
        // CRCR's low half sets the command dequeue pointer and cycle; the high half updates only
        // the pointer's upper bits.
        crcr = (crcr & ~0xFFFFFFFFull) | v;
        cmd_deq = crcr & ~0x3Full;
        cmd_cycle = crcr & 1;
    } else if (o == OP + 0x1C) {
        crcr = (crcr & 0xFFFFFFFF) | v << 32;
        cmd_deq = crcr & ~0x3Full;
    } else if (o == OP + 0x30) {
        dcbaap = (dcbaap & ~0xFFFFFFFFull) | v;
    } else if (o == OP + 0x34) {
        dcbaap = (dcbaap & 0xFFFFFFFF) | v << 32;
    } else if (o == OP + 0x38) {
        config = static_cast<u32>(v);
    } else if (o >= OP + 0x400 && o < OP + 0x400 + 0x10 * ports && (o & 0xF) == 0) {
        // Bits 17 to 23 clear where 1 is written, bit 9 takes the written value, and bit 4 starts
        // a reset that completes at once by setting bit 21, plus bit 1 when bit 0 (a device) is
        // set.
        u32& p = portsc[(o - OP - 0x400) / 0x10];
        p &= ~static_cast<u32>(v & 0x00FE0000);
        p = (p & ~0x200u) | static_cast<u32>(v & 0x200);
        if ((v & 0x10) != 0 && !reset_never_completes) {
            p |= 1u << 21;
            if ((p & 1) != 0) p |= 2;
        }
    } else if (o == RT + 0x20) {
        // Bit 1 takes the written value; bit 0 clears only where 1 is written.
        iman = static_cast<u32>((v & 2) | (iman & ~v & 1));
    } else if (o == RT + 0x24) {
        imod = static_cast<u32>(v);
    } else if (o == RT + 0x28) {
        erstsz = static_cast<u32>(v);
    } else if (o == RT + 0x30 || o == RT + 0x34) {
        erstba = o == RT + 0x30 ? (erstba & ~0xFFFFFFFFull) | v : (erstba & 0xFFFFFFFF) | v << 32;
        // Writing the high half loads the event segment address and size from the first table
        // entry and restarts the ring at entry 0, cycle 1, so the low half must be written first.
        if (o == RT + 0x34) {
            ev_seg = rd<u64>(erstba);
            ev_size = rd<u32>(erstba + 8);
            ev_enq = 0;
            ev_cycle = 1;
        }
    } else if (o == RT + 0x38 || o == RT + 0x3C) {
        // ERDP is only stored.
        erdp = o == RT + 0x38 ? (erdp & ~0xFFFFFFFFull) | v : (erdp & 0xFFFFFFFF) | v << 32;
    } else if (o == DB) {
        // Doorbell 0 runs the command ring; doorbell n runs endpoint v & 0xFF of slot n as a
        // doorbell.
        run_commands();
    } else if (o > DB && o < DB + 4 * 256) {
        run_ring((o - DB) / 4, v & 0xFF, true);
    } else if (o == XECP && legacy) {
        legsup = static_cast<u32>(v);
        // Once the OS-owned bit 24 is set, bios_lets_go clears bit 16 at once.
        if (bios_lets_go && (legsup & 1u << 24) != 0) legsup &= ~(1u << 16);
    } else if (o == XECP + 4 && legacy) {
        // Only the low 29 bits are kept.
        legctl = static_cast<u32>(v & 0x1FFFFFFF);
    }
    return true;
}

}  // namespace xfake
