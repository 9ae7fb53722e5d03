/*
 * Keeps the AML namespace and its arena. Node records sit at the start of the arena and a bump
 * heap grows after them. Every byte of AML is read through readable and rd8, which check it
 * against the recorded table ranges and the arena, and a refused read latches the first error.
 * NameStrings are decoded by parse. walk looks a name up, searching upward for a bare first
 * segment, and walk_create adds any missing segments as scopes. root_reset must run before any
 * other call, because it sets the arena base that node, child and heap_alloc index from.
 */
#include "kernel/acpi/amlns.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace amlns {

namespace {

// Unchecked pointer; rd8 only uses it after readable has accepted the address.
u8* bytes(u64 addr) { return reinterpret_cast<u8*>(addr); }

// A NameSeg's lead character is an underscore or an uppercase letter.
bool is_lead(u64 b) { return b == '_' || (b >= 'A' && b <= 'Z'); }

struct Parsed {
    u64 cur;       // node the prefixes lead to
    u64 segs;      // address of the first NameSeg
    u64 count;     // number of segments
    bool anchored; // root or parent prefix given
    bool ok;
};

// A root prefix excludes parent prefixes. Extra carets at the root stay at the root, because
// node_parent(0) is 0. When parsing fails, *end stays at pos. Example: 0x2F 0x03 followed by
// twelve bytes gives count 3, segs p+2 and *end p+14.
Parsed parse(Kd kd, u64 scope, u64 pos, u64* end) {
    Parsed r{scope, 0, 0, false, false};
    u64 p = pos;
    *end = pos;
    if (!readable(kd, p, 1)) return r;
    if (rd8(kd, p) == '\\') {
        r.cur = 0;
        r.anchored = true;
        ++p;
    } else {
        while (readable(kd, p, 1) && rd8(kd, p) == '^') {
            r.cur = node_parent(kd, r.cur);
            r.anchored = true;
            ++p;
        }
    }
    if (!readable(kd, p, 1)) return r;
    u64 b = rd8(kd, p);
    // A null name has no segments, so walk returns the node that the prefixes reached.
    if (b == 0x00) {
        *end = p + 1;
        r.ok = true;
        return r;
    }
    if (b == 0x2E) {
        r.count = 2;
        r.segs = p + 1;
    } else if (b == 0x2F) {
        if (!readable(kd, p + 1, 1)) return r;
        r.count = rd8(kd, p + 1);
        r.segs = p + 2;
    } else if (is_lead(b)) {
        r.count = 1;
        r.segs = p;
    } else {
        return r;
    }
    // ok is set only after all 4*count segment bytes have been checked, so callers can rd32 them
    // without a further check.
    if (!readable(kd, r.segs, 4 * r.count)) return r;
    *end = r.segs + 4 * r.count;
    r.ok = true;
    return r;
}

// The single segment looked up from cur and then its ancestors.
u64 search_up(Kd kd, u64 cur, u64 seg) {
    // The root is checked last. A miss there ends the search with NONE.
    for (;;) {
        u64 n = child(kd, cur, seg);
        if (n != NONE) return n;
        if (cur == 0) return NONE;
        cur = node_parent(kd, cur);
    }
}

}  // namespace

// The State record lives at a fixed offset inside kdata.
State& st(Kd kd) { return *reinterpret_cast<State*>(kd + layout::AML_STATE); }

u64 err(Kd kd) { return st(kd).error; }

void err_set(Kd kd, u64 code) {
    State& s = st(kd);
    // Only the first nonzero code is kept, and code 0 clears it. Example: after error 4 is
    // latched, err_set(3) changes nothing, while err_set(0) resets the word to 0.
    if (code == 0 || s.error == 0) s.error = code;
}

u64 end_of(Kd kd, u64 addr) {
    State& s = st(kd);
    // Ranges are half-open. Even if code_count grew past MAX_CODE, only MAX_CODE slots are
    // scanned.
    for (u64 i = 0; i < s.code_count && i < MAX_CODE; ++i)
        if (addr >= s.code[2 * i] && addr < s.code[2 * i + 1]) return s.code[2 * i + 1];
    if (s.arena != 0 && addr >= s.arena && addr < s.arena_end) return s.arena_end;
    return 0;
}

bool readable(Kd kd, u64 addr, u64 n) {
    u64 e = end_of(kd, addr);
    // Comparing n with the room left, rather than computing addr+n, cannot overflow. n of 0 is
    // accepted inside any range.
    return e != 0 && n <= e - addr;
}

bool code_add(Kd kd, u64 start, u64 end) {
    State& s = st(kd);
    if (s.code_count >= MAX_CODE) return false;
    s.code[2 * s.code_count] = start;
    s.code[2 * s.code_count + 1] = end;
    ++s.code_count;
    return true;
}

u64 rd8(Kd kd, u64 addr) {
    if (!readable(kd, addr, 1)) {
        err_set(kd, E_LENGTH);
        return 0;
    }
    return *bytes(addr);
}
// Little-endian composition. A refused byte reads as 0 and latches E_LENGTH, so the wider reads
// still return a value.
u64 rd16(Kd kd, u64 addr) { return rd8(kd, addr) | rd8(kd, addr + 1) << 8; }
u64 rd32(Kd kd, u64 addr) { return rd16(kd, addr) | rd16(kd, addr + 2) << 16; }
u64 rd64(Kd kd, u64 addr) { return rd32(kd, addr) | rd32(kd, addr + 4) << 32; }

// The top two bits of the lead byte give how many bytes follow it. Example: 0x4A 0x12 gives n=1
// and len 0xA | 0x12<<4 = 0x12A, with *end at addr+2. With n=0, the low six bits are the whole
// length.
u64 pkglen(Kd kd, u64 addr, u64* end) {
    u64 b = rd8(kd, addr);
    u64 n = b >> 6;
    *end = addr + 1 + n;
    if (n == 0) return b & 0x3F;
    u64 len = b & 0x0F;
    for (u64 i = 0; i < n; ++i) len |= rd8(kd, addr + 1 + i) << (4 + 8 * i);
    return len;
}

u64 nodes(Kd kd) { return st(kd).nodes; }

Node& node(Kd kd, u64 index) {
    State& s = st(kd);
    if (index >= s.nodes) index = 0;  // never outside the table in use
    return reinterpret_cast<Node*>(s.arena)[index];
}

// The root is its own parent, which makes upward walks stop at index 0.
u64 node_parent(Kd kd, u64 index) { return index == 0 ? 0 : node(kd, index).parent; }

// Node is 32 bytes, so the node table fills the first 32*capacity bytes and the heap begins right
// after it. int_mask starts at 64 bits, and the call mark starts at the empty heap with only the
// root present.
void root_reset(Kd kd, u64 base, u64 capacity, u64 end) {
    State& s = st(kd);
    s.arena = base;
    s.nodes = 1;
    s.heap_top = base + 32 * capacity;
    s.arena_end = end;
    s.heap_high = s.heap_top;
    s.error = 0;
    s.code_count = 0;
    s.int_mask = ~0ull;
    s.call_mark = s.heap_top;
    s.call_nodes = 1;
    s.escaped = 0;
    Node& root = reinterpret_cast<Node*>(base)[0];
    root = Node{0, 0, K_SCOPE, 0, 0, 0, 0};
}

u64 heap_alloc(Kd kd, u64 size) {
    State& s = st(kd);
    // This is checked before rounding, so size+7 cannot wrap.
    if (size > s.arena_end - s.arena) {
        err_set(kd, E_HEAP);
        return 0;
    }
    // Rounds to 8 bytes, so 13 becomes 16. Size 0 returns the current top and moves nothing.
    size = (size + 7) & ~7ull;
    if (size > s.arena_end - s.heap_top) {
        err_set(kd, E_HEAP);
        return 0;
    }
    u64 r = s.heap_top;
    s.heap_top += size;
    if (s.heap_top > s.heap_high) s.heap_high = s.heap_top;
    __builtin_memset(bytes(r), 0, size);
    return r;
}

u64 heap_mark(Kd kd) { return st(kd).heap_top; }

void heap_reset(Kd kd, u64 mark) {
    State& s = st(kd);
    // A mark can only lower the top. A mark outside [arena, heap_top] is ignored.
    if (mark >= s.arena && mark <= s.heap_top) s.heap_top = mark;
}

// The offset from the arena base, so it includes the node table.
u64 heap_high(Kd kd) { return st(kd).heap_high - st(kd).arena; }

u64 child(Kd kd, u64 parent, u64 seg) {
    State& s = st(kd);
    const Node* t = reinterpret_cast<const Node*>(s.arena);
    // A linear scan in index order that starts after the root, so the root is never found as a
    // child. The first match wins.
    for (u64 i = 1; i < s.nodes; ++i)
        if (t[i].parent == parent && t[i].name == seg) return i;
    return NONE;
}

u64 add(Kd kd, u64 parent, u64 seg, u64 kind, u64 capacity) {
    State& s = st(kd);
    // The parent is stored in 16 bits, which CAPACITY 2048 fits.
    if (s.nodes >= capacity || s.nodes >= CAPACITY) {
        err_set(kd, E_FULL);
        return NONE;
    }
    u64 i = s.nodes;
    reinterpret_cast<Node*>(s.arena)[i] =
        Node{trunc<u32>(seg), trunc<u16>(parent), trunc<u8>(kind), 0, 0, 0, 0};
    ++s.nodes;
    return i;
}

u64 walk(Kd kd, u64 scope, u64 pos, u64* end) {
    Parsed p = parse(kd, scope, pos, end);
    if (!p.ok) return NONE;
    if (p.count == 0) return p.cur;
    u64 cur = p.cur;
    for (u64 i = 0; i < p.count; ++i) {
        u64 seg = rd32(kd, p.segs + 4 * i);
        // Only the first segment of an unanchored name searches upward. Later segments must be
        // direct children.
        cur = (i == 0 && !p.anchored) ? search_up(kd, cur, seg) : child(kd, cur, seg);
        if (cur == NONE) return NONE;
    }
    return cur;
}

u64 walk_create(Kd kd, u64 scope, u64 pos, u64* end, u64 kind, u64 capacity) {
    Parsed p = parse(kd, scope, pos, end);
    if (!p.ok) {
        err_set(kd, E_LENGTH);
        return NONE;
    }
    u64 cur = p.cur;
    for (u64 i = 0; i < p.count; ++i) {
        u64 seg = rd32(kd, p.segs + 4 * i);
        u64 n = child(kd, cur, seg);
        // An existing node keeps its own kind. Missing intermediate segments become scopes, and
        // only the last one gets kind. Unlike walk, nothing is searched upward.
        if (n == NONE) n = add(kd, cur, seg, i + 1 == p.count ? kind : K_SCOPE, capacity);
        if (n == NONE) return NONE;
        cur = n;
    }
    return cur;
}

void seg_print(u64 seg) {
    u64 n = 4;
    while (n > 1 && ((seg >> (8 * (n - 1))) & 0xFF) == '_') --n;
    for (u64 i = 0; i < n; ++i) serial::put(trunc<u8>(seg >> (8 * i)));
}

void path_out(Kd kd, u64 index) {
    if (index == 0) {
        serial::put('\\');
        return;
    }
    u64 chain[64];
    u64 n = 0;
    // Holds at most 64 nodes, nearest first. A deeper node prints without its topmost segments.
    for (u64 i = index; i != 0 && n < 64; i = node_parent(kd, i)) chain[n++] = i;
    serial::put('\\');
    for (u64 k = n; k > 0; --k) {
        seg_print(node(kd, chain[k - 1]).name);
        if (k > 1) serial::put('.');
    }
}

}  // namespace amlns
