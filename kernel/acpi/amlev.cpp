/*
 * Evaluates AML byte code: ev reads one term at a position inside a loaded table or the arena
 * heap, dispatches on its lead byte through ev_inner to a handler, and returns the position behind
 * the term, or 0 with the error kept in the shared State. Method calls run exec_list over the
 * method body in a fresh Frame, and mark_begin/mark_end bracket each call so that settle can give
 * back the heap it used unless something made during the call was attached to an older node or
 * slot. Every term costs one step of the budget and is checked against the depth and stack limits.
 * Stores go through ev_target, which yields a slot, byte, node or debug reference that store_into
 * then writes. Opcodes met are recorded in the seen bitmaps, and Notify records go to a bounded
 * queue.
 */
#include "kernel/acpi/amlev.hpp"

#include "kernel/acpi/amlns.hpp"
#include "kernel/lib/checked.hpp"

namespace amlev {

namespace {

using amlns::Node;
using amlns::State;
using namespace amlobj;

State& S(Kd kd) { return amlns::st(kd); }
// Once a code is set, bad() turns true and every handler unwinds by returning 0, so one failure
// ends the whole evaluation.
void fail(Kd kd, u64 code) { amlns::err_set(kd, code); }
// int_mask sets the integer width; ones() hands it out as the true value, so logical results are
// either 0 or the full mask.
u64 mask(Kd kd) { return S(kd).int_mask; }
u64 ones(Kd kd) { return mask(kd); }

// Bytes that can start a name string: the root and parent prefixes, 0x2E, 0x2F, underscore and
// upper-case letters.
bool is_name_lead(u64 b) { return b == '\\' || b == '^' || b == 0x2E || b == 0x2F || b == '_' || (b >= 'A' && b <= 'Z'); }

// Half-open range [arena, arena_end); bytes outside it are treated as firmware table bytes, which
// own_string copies before keeping and store_into never writes.
bool in_arena(Kd kd, u64 addr) { return addr >= S(kd).arena && addr < S(kd).arena_end; }

// Opcode position -> end of its package (opcode bytes + PkgLength); *body
// receives the first byte behind the PkgLength. 0 with error 4 when the
// package reaches beyond the bytes it lives in.
u64 pkg_end(Kd kd, u64 pos, u64 oplen, u64* body) {
    // The length read counts from the PkgLength's first byte, so with pos 100, oplen 1 and a
    // length of 5 read at 101, end is 106.
    u64 pl = amlns::pkglen(kd, pos + oplen, body);
    u64 end = pos + oplen + pl;
    u64 limit = amlns::end_of(kd, pos);
    // A limit of 0 also fails; *body > end catches a PkgLength whose own encoding is longer than
    // the length it states.
    if (bad(kd) || limit == 0 || end > limit || *body > end) {
        fail(kd, amlns::E_LENGTH);
        return 0;
    }
    return end;
}

// True when the node's parent is a method; such nodes do not block settle, and forget_above drops
// their objects once the heap is given back.
bool method_local(Kd kd, u64 index) {
    u64 p = amlns::node_parent(kd, index);
    return amlns::node(kd, p).kind == amlns::K_METHOD;
}

// Something made during the running evaluation is being attached to a node
// or slot that is older: the heap above the mark may no longer be given back.
void escape_node(Kd kd, u64 index) {
    // Nodes below call_nodes existed before this call began and outlive it, so unless they belong
    // to a method scope the new object must stay and settle is refused.
    if (index < S(kd).call_nodes && !method_local(kd, index)) S(kd).escaped = 1;
}
void escape_slot(Kd kd, u64 slot) {
    // Slots below call_mark, such as the caller's locals or older package elements, were allocated
    // before this call; writing a newer value into them blocks settle.
    if (slot < S(kd).call_mark) S(kd).escaped = 1;
}

// A String still pointing into a firmware table gets its own heap bytes,
// so later writes through references never reach the table.
void own_string(Kd kd, Value* v) {
    // Empty strings and strings already in the arena keep their address; one byte more than the
    // length is reserved, and on a failed allocation the value is left unchanged.
    if (v->type != T_STR || v->v2 == 0 || in_arena(kd, v->v1)) return;
    u64 b = amlns::heap_alloc(kd, v->v2 + 1);
    if (b == 0) return;
    for (u64 i = 0; i < v->v2; ++i) *reinterpret_cast<u8*>(b + i) = trunc<u8>(amlns::rd8(kd, v->v1 + i));
    v->v1 = b;
}

// Evaluates one term and resolves a slot, node or byte reference to its current value; 0 when
// either step failed.
u64 operand(Kd kd, Frame* f, u64 pos, Value* v) {
    u64 p = ev(kd, f, pos, v);
    if (p == 0) return 0;
    deref(kd, v);
    return bad(kd) ? 0 : p;
}

// to_int runs even after a failed evaluation, so callers must test the returned position before
// trusting *n.
u64 int_operand(Kd kd, Frame* f, u64 pos, u64* n) {
    Value v{};
    u64 p = operand(kd, f, pos, &v);
    *n = to_int(kd, v);
    return p;
}

// The target is parsed only after every operand before it, and the write happens only when parsing
// succeeded; the result is the position behind the target.
u64 store_target(Kd kd, Frame* f, u64 pos, const Value& value) {
    Value t{};
    u64 p = ev_target(kd, f, pos, &t);
    if (p == 0 || bad(kd)) return 0;
    store_into(kd, value, t);
    return bad(kd) ? 0 : p;
}

// A C++ shift by 64 or more is undefined, so such counts give 0 here.
u64 shl(u64 v, u64 n) { return n >= 64 ? 0 : v << n; }
u64 shr(u64 v, u64 n) { return n >= 64 ? 0 : v >> n; }

// ---- data ----

u64 ev_string(Kd kd, u64 pos, Value* out) {
    // The string stays in place: v1 is the byte after the prefix and v2 the length without the
    // zero; with the prefix at 200 and "AB" plus zero at 201..203, v1 is 201, v2 is 2 and the next
    // position is 204.
    u64 end = amlns::end_of(kd, pos);
    for (u64 p = pos + 1; p < end; ++p) {
        if (amlns::rd8(kd, p) == 0) {
            *out = Value{T_STR, pos + 1, p - pos - 1};
            return p + 1;
        }
    }
    fail(kd, amlns::E_LENGTH);  // no terminating zero inside the table
    return 0;
}

u64 ev_buffer(Kd kd, Frame* f, u64 pos, Value* out) {
    u64 body = 0;
    u64 end = pkg_end(kd, pos, 1, &body);
    if (end == 0) return 0;
    u64 size = 0;
    // The size is an integer term right after the PkgLength; the initializer bytes run from behind
    // it to the package end.
    u64 init = int_operand(kd, f, body, &size);
    if (init == 0) return 0;
    // init beyond end means the size term itself ran past the package.
    if (init > end || size > MAX_BUFFER) {
        fail(kd, amlns::E_TYPE);
        return 0;
    }
    u64 n = end - init;
    // The buffer gets the larger of the stated size and the initializer count: size 8 with 3 bytes
    // gives 8 bytes, the first 3 filled; size 2 with 4 bytes gives 4.
    u64 len = size > n ? size : n;
    if (len > MAX_BUFFER) {
        fail(kd, amlns::E_TYPE);
        return 0;
    }
    u64 v = obj_buf(kd, len);
    if (v == 0) return 0;
    for (u64 i = 0; i < n; ++i) *reinterpret_cast<u8*>(at(v)->v1 + i) = trunc<u8>(amlns::rd8(kd, init + i));
    *out = *at(v);
    return end;
}

u64 ev_package(Kd kd, Frame* f, u64 pos, u64 op, Value* out) {
    u64 body = 0;
    u64 end = pkg_end(kd, pos, 1, &body);
    if (end == 0) return 0;
    u64 count = 0, p = body;
    // With 0x12 the element count is one byte; with 0x13 it is an integer term evaluated at run
    // time.
    if (op == 0x12) {
        count = amlns::rd8(kd, p);
        ++p;
    } else {
        p = int_operand(kd, f, p, &count);
        if (p == 0) return 0;
    }
    if (count > MAX_PACKAGE) {
        fail(kd, amlns::E_TYPE);
        return 0;
    }
    u64 v = obj_pkg(kd, count);
    if (v == 0) return 0;
    Value pkg = *at(v);
    // Elements are evaluated straight into the new package's slots; if the bytes end before count
    // elements, the remaining slots keep what obj_pkg gave them, and the result is still the
    // package end.
    for (u64 i = 0; i < count && p < end; ++i) {
        p = ev(kd, f, p, pkg_at(pkg, i));
        if (p == 0) return 0;
    }
    *out = pkg;
    return end;
}

// ---- control flow ----

u64 ev_if(Kd kd, Frame* f, u64 pos) {
    u64 body = 0;
    u64 end = pkg_end(kd, pos, 1, &body);
    if (end == 0) return 0;
    Value pred{};
    u64 p = operand(kd, f, body, &pred);
    if (p == 0) return 0;
    if (truth(pred)) {
        exec_list(kd, f, p, end);
        // Set after the body has run, because nested If terms inside the body overwrite if_result;
        // exec_list reads it to decide a following else package.
        S(kd).if_result = 1;
    } else {
        S(kd).if_result = 0;
    }
    return end;
}

u64 ev_while(Kd kd, Frame* f, u64 pos) {
    u64 body = 0;
    u64 end = pkg_end(kd, pos, 1, &body);
    if (end == 0) return 0;
    // The predicate is evaluated afresh from body on every pass, and each pass costs steps, so the
    // budget ends a loop that never turns false.
    for (;;) {
        if (bad(kd)) return end;
        Value pred{};
        u64 p = operand(kd, f, body, &pred);
        if (p == 0 || !truth(pred)) return end;
        exec_list(kd, f, p, end);
        // A return leaves ctl set so the enclosing lists stop as well; break and continue are
        // reset to C_RUN, break leaving the loop and continue starting the next pass.
        if (f->ctl == C_RETURN) return end;
        bool brk = f->ctl == C_BREAK;
        f->ctl = C_RUN;
        if (brk) return end;
    }
}

// ---- names and calls ----

u64 ev_namestring(Kd kd, Frame* f, u64 pos, Value* out) {
    u64 end = 0;
    // The name is resolved relative to the frame's scope; end receives the position behind the
    // name string.
    u64 n = amlns::walk(kd, f->scope, pos, &end);
    if (bad(kd)) return 0;
    if (n == amlns::NONE) {
        fail(kd, amlns::E_NAME);
        return 0;
    }
    const Node& node = amlns::node(kd, n);
    // Anything other than a method yields its value: a Name's object, a field or buffer field
    // read, or a reference to the node.
    if (node.kind != amlns::K_METHOD) {
        node_value(kd, n, out);
        return bad(kd) ? 0 : end;
    }
    Value args[7] = {};
    // The low three bits of the method flags give the argument count, 0..7; that many operands
    // follow the name and are passed as values, already resolved by operand.
    u64 argc = node.flags & 7;
    u64 p = end;
    for (u64 i = 0; i < argc; ++i) {
        p = operand(kd, f, p, &args[i]);
        if (p == 0) return 0;
    }
    call_method(kd, n, argc, args, out);
    return p;
}

// ---- Store, arithmetic, logic, conversions ----

u64 ev_store(Kd kd, Frame* f, u64 pos, Value* out) {
    Value v{};
    // pos + 1 skips the opcode; the source is copied off the table before being stored, and *out
    // carries the same value as the term's result.
    u64 p = operand(kd, f, pos + 1, &v);
    if (p == 0) return 0;
    own_string(kd, &v);
    *out = v;
    return store_target(kd, f, p, v);
}

u64 binary(Kd kd, u64 op, u64 a, u64 b, bool* ok) {
    *ok = true;
    // Callers mask both inputs; the complemented results are masked by ev_binary afterwards, so
    // with mask 0xFFFFFFFF the value ~(1 | 2) becomes 0xFFFFFFFC.
    switch (op) {
        case 0x72: return wrap_add(a, b);
        case 0x74: return wrap_sub(a, b);
        case 0x77: return wrap_mul(a, b);
        case 0x79: return shl(a, b);
        case 0x7A: return shr(a, b);
        case 0x7B: return a & b;
        case 0x7C: return ~(a & b);
        case 0x7D: return a | b;
        case 0x7E: return ~(a | b);
        case 0x7F: return a ^ b;
        case 0x85:
            // Division by zero in the remainder case sets E_DIV and reports not ok, so ev_binary
            // stores nothing.
            if (b == 0) {
                fail(kd, amlns::E_DIV);
                *ok = false;
                return 0;
            }
            return a % b;
        default: *ok = false; return 0;
    }
}

u64 ev_binary(Kd kd, Frame* f, u64 pos, u64 op, Value* out) {
    u64 a = 0, b = 0;
    u64 p = int_operand(kd, f, pos + 1, &a);
    if (p == 0) return 0;
    p = int_operand(kd, f, p, &b);
    if (p == 0) return 0;
    bool ok = false;
    // Operands and result are masked to the integer width, so with a 32-bit mask 0xFFFFFFFF plus 1
    // gives 0.
    u64 r = binary(kd, op, a & mask(kd), b & mask(kd), &ok);
    if (!ok) return 0;
    *out = integer(r & mask(kd));
    return store_target(kd, f, p, *out);
}

u64 ev_divide(Kd kd, Frame* f, u64 pos, Value* out) {
    u64 a = 0, b = 0;
    u64 p = int_operand(kd, f, pos + 1, &a);
    if (p == 0) return 0;
    p = int_operand(kd, f, p, &b);
    if (p == 0) return 0;
    if (b == 0) {
        fail(kd, amlns::E_DIV);
        return 0;
    }
    // Two targets follow: the remainder is stored into the first, then the quotient into the
    // second and *out; 17 and 5 store 2, then 3.
    p = store_target(kd, f, p, integer(a % b));
    if (p == 0) return 0;
    *out = integer(a / b);
    return store_target(kd, f, p, *out);
}

u64 ev_unary(Kd kd, Frame* f, u64 pos, u64 op, Value* out) {
    u64 a = 0;
    u64 p = int_operand(kd, f, pos + 1, &a);
    if (p == 0) return 0;
    u64 r = 0;
    // 0x80 complements; otherwise the result counts bit positions from 1, with 0x81 taking the
    // highest set bit and the other form the lowest: 0x50 gives 7 and 5, and 0 gives 0.
    if (op == 0x80) {
        r = ~a;
    } else if (a != 0) {
        r = op == 0x81 ? 64 - static_cast<u64>(__builtin_clzll(a)) : 1 + static_cast<u64>(__builtin_ctzll(a));
    }
    *out = integer(r & mask(kd));
    return store_target(kd, f, p, *out);
}

u64 ev_incdec(Kd kd, Frame* f, u64 pos, u64 op, Value* out) {
    Value t{};
    // The operand is a reference, so the local, argument or Name is read through it and the new
    // value written back in place.
    u64 p = ev_target(kd, f, pos + 1, &t);
    if (p == 0 || bad(kd)) return 0;
    Value cur = t;
    deref(kd, &cur);
    if (bad(kd)) return 0;
    u64 a = to_int(kd, cur);
    *out = integer((op == 0x75 ? wrap_add(a, u64{1}) : wrap_sub(a, u64{1})) & mask(kd));
    store_into(kd, *out, t);
    return bad(kd) ? 0 : p;
}

u64 ev_compare(Kd kd, Frame* f, u64 pos, u64 op, bool negate, Value* out) {
    Value a{}, b{};
    u64 p = operand(kd, f, pos + 1, &a);
    if (p == 0) return 0;
    p = operand(kd, f, p, &b);
    if (p == 0) return 0;
    bool r = false;
    // 0x90 and 0x91 combine truth values; the rest use compare, 0x93 for equal, 0x94 for greater
    // and the remaining form for less; negate turns them into not-equal, not-greater and not-less.
    if (op == 0x90) r = truth(a) && truth(b);
    else if (op == 0x91) r = truth(a) || truth(b);
    else {
        int c = compare(kd, a, b);
        r = op == 0x93 ? c == 0 : op == 0x94 ? c > 0 : c < 0;
    }
    if (negate) r = !r;
    *out = integer(r ? ones(kd) : 0);
    return p;
}

u64 ev_convert(Kd kd, Frame* f, u64 pos, u64 op, Value* out) {
    Value v{};
    u64 p = operand(kd, f, pos + 1, &v);
    if (p == 0) return 0;
    if (op == 0x99) {
        *out = integer(to_int(kd, v));
    } else if (op == 0x96) {
        if (v.type == T_INT) {
            // The buffer holds the integer in little-endian order, 8 bytes under a full 64-bit
            // mask and 4 otherwise; non-integers pass through unchanged.
            u64 n = mask(kd) == ~0ull ? 8 : 4;
            u64 b = obj_buf(kd, n);
            if (b == 0) return 0;
            for (u64 i = 0; i < n; ++i) *reinterpret_cast<u8*>(at(b)->v1 + i) = trunc<u8>(v.v1 >> (8 * i));
            *out = *at(b);
        } else {
            *out = v;
        }
    } else {
        u64 x = to_int(kd, v);
        // 24 bytes hold the longest output: 20 decimal digits or 16 hex digits of a 64-bit value;
        // the string gets no terminating zero, its length is n.
        u64 area = amlns::heap_alloc(kd, 24);
        if (area == 0) return 0;
        char* d = reinterpret_cast<char*>(area);
        u64 n = 0;
        if (op == 0x98) {
            u64 digits = 1;
            while (digits < 16 && (x >> (4 * digits)) != 0) ++digits;
            for (u64 i = digits; i > 0; --i) d[n++] = "0123456789ABCDEF"[(x >> (4 * (i - 1))) & 0xF];
        } else {
            char tmp[24];
            u64 k = 0;
            // Decimal digits are produced lowest first into tmp and copied back reversed, so 407
            // becomes "407".
            do {
                tmp[k++] = static_cast<char>('0' + x % 10);
                x /= 10;
            } while (x != 0);
            while (k > 0) d[n++] = tmp[--k];
        }
        *out = Value{T_STR, area, n};
    }
    return store_target(kd, f, p, *out);
}

// ---- references, names, fields, Notify ----

u64 ev_index(Kd kd, Frame* f, u64 pos, Value* out) {
    Value src{};
    u64 p = operand(kd, f, pos + 1, &src);
    if (p == 0) return 0;
    u64 i = 0;
    p = int_operand(kd, f, p, &i);
    if (p == 0) return 0;
    // A package yields a slot reference to its element and a buffer or string a byte reference, so
    // later stores through the result change that element or byte; an index at or past the length
    // fails.
    if (src.type == T_PKG) {
        if (i >= src.v2) {
            fail(kd, amlns::E_TYPE);
            return 0;
        }
        *out = Value{T_SLOT, addr_of(pkg_at(src, i)), 0};
    } else if (src.type == T_BUF || src.type == T_STR) {
        if (i >= src.v2) {
            fail(kd, amlns::E_TYPE);
            return 0;
        }
        *out = Value{T_BYTE, src.v1 + i, 0};
    } else {
        fail(kd, amlns::E_TYPE);
        return 0;
    }
    return store_target(kd, f, p, *out);
}

u64 ev_sizeof(Kd kd, Frame* f, u64 pos, u64 op, Value* out) {
    Value v{};
    u64 p = operand(kd, f, pos + 1, &v);
    if (p == 0) return 0;
    // 0x87 gives the length of a string, buffer or package and 0 for anything else; the other form
    // gives a type number from the value's kind.
    if (op == 0x87) {
        bool sized = v.type == T_STR || v.type == T_BUF || v.type == T_PKG;
        *out = integer(sized ? v.v2 : 0);
    } else {
        u64 t = v.type == T_NODE ? 6 : v.type == T_DEBUG ? 8 : v.type <= T_PKG ? v.type : 0;
        *out = integer(t);
    }
    return p;
}

u64 ev_name(Kd kd, Frame* f, u64 pos) {
    u64 data = 0;
    // data receives the position of the initial value term behind the name.
    u64 n = amlns::walk_create(kd, f->scope, pos + 1, &data, amlns::K_NAME, amlns::CAPACITY);
    if (n == amlns::NONE) return 0;
    Node& node = amlns::node(kd, n);
    node.kind = amlns::K_NAME;
    // a keeps the term's position so node_value can evaluate it again after forget_above has
    // cleared b.
    node.a = data;
    u64 rec = obj_new(kd);
    if (rec == 0) return 0;
    u64 p = ev(kd, f, data, at(rec));
    if (p == 0) return 0;
    own_string(kd, at(rec));
    // The escape check runs before b is set, because a Name older than the call would otherwise
    // hold an object settle may give back.
    escape_node(kd, n);
    amlns::node(kd, n).b = rec;
    return p;
}

u64 make_buffield(Kd kd, Frame* f, u64 name_pos, const Value& src, u64 bit, u64 width) {
    u64 rec = obj_new(kd);
    if (rec == 0) return 0;
    *at(rec) = src;
    u64 end = 0;
    u64 n = amlns::walk_create(kd, f->scope, name_pos, &end, amlns::K_BUFFIELD, amlns::CAPACITY);
    if (n == amlns::NONE) return 0;
    escape_node(kd, n);
    Node& node = amlns::node(kd, n);
    node.kind = amlns::K_BUFFIELD;
    node.a = rec;
    node.b = bit;
    node.c = width;
    return end;
}

u64 ev_createfield(Kd kd, Frame* f, u64 pos, u64 op) {
    Value src{};
    u64 p = operand(kd, f, pos + 1, &src);
    if (p == 0) return 0;
    u64 i = 0;
    p = int_operand(kd, f, p, &i);
    if (p == 0) return 0;
    if (src.type != T_BUF) {
        fail(kd, amlns::E_TYPE);
        return 0;
    }
    // 0x8D takes a bit index and is one bit wide; the others take a byte index, which is
    // multiplied by 8 to give the first bit.
    u64 width = op == 0x8D ? 1 : op == 0x8C ? 8 : op == 0x8B ? 16 : op == 0x8A ? 32 : 64;
    u64 bit = 0;
    // When the byte index overflows times 8, bit becomes ~0ull so the field starts beyond the
    // buffer's bytes.
    if (op != 0x8D && !mul_ok(i, u64{8}, &bit)) bit = ~0ull;
    if (op == 0x8D) bit = i;
    return make_buffield(kd, f, p, src, bit, width);
}

u64 ev_notify(Kd kd, Frame* f, u64 pos) {
    Value t{};
    u64 p = ev_target(kd, f, pos + 1, &t);
    if (p == 0 || bad(kd)) return 0;
    Value v{};
    p = ev(kd, f, p, &v);
    if (p == 0) return 0;
    State& s = S(kd);
    // notifies counts every Notify; the queue keeps only the first QUEUE pairs, while notify_count
    // goes on counting until it saturates.
    s.notifies = wrap_add(s.notifies, u64{1});
    // A target that is not a node is queued as NONE.
    u64 node = t.type == T_NODE ? t.v1 : amlns::NONE;
    deref(kd, &v);
    u64 code = to_int(kd, v);
    if (s.notify_count < QUEUE) {
        s.notify[2 * s.notify_count] = node;
        s.notify[2 * s.notify_count + 1] = code;
    }
    if (s.notify_count < ~0ull) ++s.notify_count;
    return p;
}

u64 ev_ext(Kd kd, Frame* f, u64 pos, Value* out) {
    u64 op = amlns::rd8(kd, pos + 1);
    if (bad(kd)) return 0;
    seen_ext_mark(kd, op);
    Value t{};
    switch (op) {
        // The second byte selects the form; 0x31 is the debug object, which store_into ignores.
        case 0x31: *out = Value{T_DEBUG, 0, 0}; return pos + 2;
        case 0x30: *out = integer(2); return pos + 2;
        case 0x33: *out = integer(0); return pos + 2;
        case 0x23: {
            // After the target two more bytes are skipped and the result is 0.
            u64 p = ev_target(kd, f, pos + 2, &t);
            if (p == 0 || bad(kd)) return 0;
            *out = integer(0);
            return p + 2;
        }
        case 0x27: case 0x24: case 0x26: {
            u64 p = ev_target(kd, f, pos + 2, &t);
            return bad(kd) ? 0 : p;
        }
        // One operand is evaluated and its value dropped.
        case 0x21: case 0x22: return ev(kd, f, pos + 2, &t);
        case 0x12: {
            u64 p = ev_target(kd, f, pos + 2, &t);
            if (p == 0) return 0;
            bool exists = t.type == T_NODE && t.v1 != amlns::NONE;
            // Clears the E_NAME that ev_target sets for an unknown name, so a missing object gives
            // 0 instead of failing the evaluation.
            if (!exists) amlns::err_set(kd, 0);
            p = store_target(kd, f, p, t);
            *out = integer(exists ? ones(kd) : 0);
            return p;
        }
        case 0x13: {
            Value src{};
            u64 bit = 0, width = 0;
            u64 p = operand(kd, f, pos + 2, &src);
            if (p == 0) return 0;
            // Unlike the fixed-size forms, the first bit and the width are both integer terms
            // here.
            p = int_operand(kd, f, p, &bit);
            if (p == 0) return 0;
            p = int_operand(kd, f, p, &width);
            if (p == 0) return 0;
            return make_buffield(kd, f, p, src, bit, width);
        }
        default: fail(kd, amlns::E_OPCODE); return 0;
    }
}

u64 ev_inner(Kd kd, Frame* f, u64 pos, Value* out) {
    *out = Value{};
    u64 b = amlns::rd8(kd, pos);
    if (bad(kd)) return 0;
    if (is_name_lead(b)) return ev_namestring(kd, f, pos, out);
    switch (b) {
        // const_int reads the value; the position then moves past the opcode and its 1, 2, 4 or 8
        // data bytes, so 0x0B at 50 gives 53.
        case 0x00: case 0x01: case 0xFF: case 0x0A: case 0x0B: case 0x0C: case 0x0E: {
            seen_mark(kd, b);
            u64 n = 0;
            if (!const_int(kd, pos, &n)) {
                fail(kd, amlns::E_LENGTH);
                return 0;
            }
            *out = integer(n);
            return pos + (b == 0x0A ? 2 : b == 0x0B ? 3 : b == 0x0C ? 5 : b == 0x0E ? 9 : 1);
        }
        default: break;
    }
    // 0x60..0x67 are locals 0-7 and 0x68..0x6E arguments 0-6; the stored value is returned without
    // resolving references.
    if (b >= 0x60 && b <= 0x6E) {
        seen_mark(kd, b);
        *out = b <= 0x67 ? f->locals[b - 0x60] : f->args[b - 0x68];
        return pos + 1;
    }
    switch (b) {
        case 0x0D: seen_mark(kd, b); return ev_string(kd, pos, out);
        case 0x11: seen_mark(kd, b); return ev_buffer(kd, f, pos, out);
        case 0x12: case 0x13: seen_mark(kd, b); return ev_package(kd, f, pos, b, out);
        case 0xA0: seen_mark(kd, b); return ev_if(kd, f, pos);
        // An else package met here, not straight after an If in exec_list, is skipped whole.
        case 0xA1: {
            seen_mark(kd, b);
            u64 body = 0;
            return pkg_end(kd, pos, 1, &body);
        }
        case 0xA2: seen_mark(kd, b); return ev_while(kd, f, pos);
        case 0xA3: case 0xCC: seen_mark(kd, b); return pos + 1;
        case 0xA4: {
            seen_mark(kd, b);
            // The returned value is resolved so it no longer refers to slots of this frame;
            // C_RETURN then stops every enclosing list and loop.
            u64 p = ev(kd, f, pos + 1, &f->ret);
            if (p == 0) return 0;
            deref(kd, &f->ret);
            f->ctl = C_RETURN;
            return bad(kd) ? 0 : p;
        }
        case 0xA5: seen_mark(kd, b); f->ctl = C_BREAK; return pos + 1;
        case 0x9F: seen_mark(kd, b); f->ctl = C_CONTINUE; return pos + 1;
        case 0x70: case 0x9D: seen_mark(kd, b); return ev_store(kd, f, pos, out);
        case 0x72: case 0x74: case 0x77: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D:
        case 0x7E: case 0x7F: case 0x85:
            seen_mark(kd, b);
            return ev_binary(kd, f, pos, b, out);
        case 0x78: seen_mark(kd, b); return ev_divide(kd, f, pos, out);
        case 0x75: case 0x76: seen_mark(kd, b); return ev_incdec(kd, f, pos, b, out);
        case 0x80: case 0x81: case 0x82: seen_mark(kd, b); return ev_unary(kd, f, pos, b, out);
        case 0x90: case 0x91: case 0x93: case 0x94: case 0x95:
            seen_mark(kd, b);
            return ev_compare(kd, f, pos, b, false, out);
        case 0x92: {
            seen_mark(kd, b);
            // The next byte is read only when readable; with a comparison behind it the pair forms
            // one negated comparison, otherwise it is a logical not of one operand.
            u64 next = amlns::readable(kd, pos + 1, 1) ? amlns::rd8(kd, pos + 1) : 0;
            if (next == 0x93 || next == 0x94 || next == 0x95) {
                seen_mark(kd, next);
                return ev_compare(kd, f, pos + 1, next, true, out);
            }
            Value v{};
            u64 p = operand(kd, f, pos + 1, &v);
            if (p == 0) return 0;
            *out = integer(truth(v) ? 0 : ones(kd));
            return p;
        }
        case 0x96: case 0x97: case 0x98: case 0x99: seen_mark(kd, b); return ev_convert(kd, f, pos, b, out);
        case 0x71: seen_mark(kd, b); return ev_target(kd, f, pos + 1, out);
        case 0x83: {
            seen_mark(kd, b);
            u64 p = ev(kd, f, pos + 1, out);
            if (p == 0) return 0;
            deref(kd, out);
            return bad(kd) ? 0 : p;
        }
        case 0x88: seen_mark(kd, b); return ev_index(kd, f, pos, out);
        case 0x87: case 0x8E: seen_mark(kd, b); return ev_sizeof(kd, f, pos, b, out);
        case 0x08: seen_mark(kd, b); return ev_name(kd, f, pos);
        case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8F: seen_mark(kd, b); return ev_createfield(kd, f, pos, b);
        case 0x86: seen_mark(kd, b); return ev_notify(kd, f, pos);
        // The extended forms are recorded by ev_extirst in seen_ext, not in seen.
        case 0x5B: return ev_ext(kd, f, pos, out);
        default: fail(kd, amlns::E_OPCODE); return 0;
    }
}

// ---- giving the heap back ----

// Nodes of method scopes still pointing above the mark lose those objects:
// a Name is evaluated afresh on its next use, a buffer field reads as bad.
void forget_above(Kd kd, u64 mark) {
    u64 n = amlns::nodes(kd);
    // Node 0 is skipped; every other Name or buffer field holding an object at or above the mark
    // is cleared, whatever its scope.
    for (u64 i = 1; i < n; ++i) {
        Node& node = amlns::node(kd, i);
        if (node.kind == amlns::K_NAME && node.b >= mark) node.b = 0;
        if (node.kind == amlns::K_BUFFIELD && node.a >= mark) node.a = 0;
    }
}

// Bytes a copy of v's heap parts above mark needs; false when it cannot be
// copied (a reference into the heap above mark, or nesting too deep).
bool copy_size(const Value& v, u64 mark, u64 depth, u64* size) {
    if (depth > 8) return false;
    if ((v.type == T_SLOT || v.type == T_BYTE) && v.v1 >= mark) return false;
    // Each string or buffer takes its length plus one rounded up to 8 bytes: 5 gives 8 and 8 gives
    // 16; a package takes 24 bytes per element plus what its elements need.
    if ((v.type == T_STR || v.type == T_BUF) && v.v1 >= mark) *size += (v.v2 + 8) & ~7ull;
    if (v.type == T_PKG && v.v1 >= mark) {
        *size += 24 * v.v2;
        for (u64 i = 0; i < v.v2; ++i)
            if (!copy_size(*pkg_at(v, i), mark, depth + 1, size)) return false;
    }
    return true;
}

// Copies v's heap parts above mark to *top, writing addresses as they will
// be once the copy has moved down by shift.
void copy_out(Value* v, u64 mark, u64* top, u64 shift) {
    if ((v->type == T_STR || v->type == T_BUF) && v->v1 >= mark) {
        __builtin_memcpy(reinterpret_cast<void*>(*top), reinterpret_cast<const void*>(v->v1), v->v2);
        // The copy is written above heap_top but addressed as it will be after settle moves it
        // down by shift.
        v->v1 = *top - shift;
        *top += (v->v2 + 8) & ~7ull;
    } else if (v->type == T_PKG && v->v1 >= mark) {
        // The element array is reserved before the elements' own data, so nested parts follow
        // their package.
        u64 arr = *top;
        *top += 24 * v->v2;
        for (u64 i = 0; i < v->v2; ++i) {
            Value e = *pkg_at(*v, i);
            copy_out(&e, mark, top, shift);
            *at(arr + 24 * i) = e;
        }
        v->v1 = arr - shift;
    }
}

bool settle(Kd kd, u64 mark, u64 nodes_at_mark, Value* result) {
    State& s = S(kd);
    // Nothing is given back when something escaped, nodes were created during the call, or the
    // mark lies outside the live heap.
    if (s.escaped != 0 || s.nodes != nodes_at_mark || mark < s.arena || mark > s.heap_top) return false;
    u64 size = 0;
    if (!copy_size(*result, mark, 0, &size)) return false;
    // The whole copy must fit in the free space above heap_top before anything moves.
    if (size > s.arena_end - s.heap_top) return false;
    u64 from = s.heap_top, top = from;
    Value r = *result;
    // Example: mark 0x1000, heap_top 0x1800 and a 5-byte result string at 0x1700 give size 8; the
    // string is copied to 0x1800, addressed 0x1000, moved down, and heap_top becomes 0x1008.
    copy_out(&r, mark, &top, from - mark);
    __builtin_memmove(reinterpret_cast<void*>(mark), reinterpret_cast<const void*>(from), top - from);
    s.heap_top = mark + (top - from);
    forget_above(kd, mark);
    *result = r;
    return true;
}

}  // namespace

// ---- runs and limits ----

void budget_set(Kd kd, u64 steps) {
    // Setting a new budget also zeroes the depth and call counters for the coming run.
    S(kd).steps = steps;
    depth_reset(kd);
}
void depth_reset(Kd kd) {
    S(kd).depth = 0;
    S(kd).calls = 0;
}
void stack_base(Kd kd) {
    // ev measures stack use as the distance below this address; a stack_base of 0 turns the check
    // off.
    S(kd).stack_base = sp_now();
    S(kd).stack_high = 0;
}
u64 sp_now() { return reinterpret_cast<u64>(__builtin_frame_address(0)); }
u64 stack_high(Kd kd) { return S(kd).stack_high; }
void stack_clear(Kd kd) { S(kd).stack_high = 0; }
u64 depth_high(Kd kd) { return S(kd).depth_high; }
u64 budget_left(Kd kd) { return S(kd).steps; }

bool step(Kd kd) {
    State& s = S(kd);
    // Every term costs one step; at 0 E_STEPS ends the evaluation.
    if (s.steps == 0) {
        fail(kd, amlns::E_STEPS);
        return false;
    }
    --s.steps;
    return true;
}

bool bad(Kd kd) { return S(kd).error != 0; }

// The frame lives in the arena heap above the current mark, so settle gives it back with the call;
// null when the heap is full.
Frame* frame_new(Kd kd) { return reinterpret_cast<Frame*>(amlns::heap_alloc(kd, sizeof(Frame))); }

// ---- evaluation ----

u64 ev(Kd kd, Frame* f, u64 pos, Value* out) {
    *out = Value{};
    // The step is taken first, then the depth and stack limits are checked, all before depth is
    // raised around ev_inner.
    if (!step(kd)) return 0;
    State& s = S(kd);
    if (s.depth >= MAX_DEPTH) {
        fail(kd, amlns::E_LIMIT);
        return 0;
    }
    // stack_high keeps the largest use seen; beyond MAX_STACK the term fails before ev_inner can
    // recurse deeper.
    u64 sp = sp_now();
    if (s.stack_base != 0 && sp < s.stack_base) {
        u64 used = s.stack_base - sp;
        if (used > s.stack_high) s.stack_high = used;
        if (used > MAX_STACK) {
            fail(kd, amlns::E_LIMIT);
            return 0;
        }
    }
    ++s.depth;
    if (s.depth > s.depth_high) s.depth_high = s.depth;
    u64 r = ev_inner(kd, f, pos, out);
    if (s.depth > 0) --s.depth;
    return r;
}

void exec_list(Kd kd, Frame* f, u64 start, u64 end) {
    u64 pos = start;
    while (pos < end) {
        // The list stops at an error or at any break, continue or return, leaving ctl for the
        // caller to act on.
        if (bad(kd) || f->ctl != C_RUN) return;
        Value scratch{};
        u64 b = amlns::rd8(kd, pos);
        u64 next = ev(kd, f, pos, &scratch);
        // An else package directly behind an If runs only when if_result shows the If body was
        // skipped; either way the position moves past it.
        if (next != 0 && b == 0xA0 && next < end && amlns::rd8(kd, next) == 0xA1 && !bad(kd)) {
            seen_mark(kd, 0xA1);
            bool taken = S(kd).if_result != 0;
            u64 body = 0;
            u64 else_end = pkg_end(kd, next, 1, &body);
            if (else_end == 0) return;
            if (!taken) exec_list(kd, f, body, else_end);
            next = else_end;
        }
        // A term that failed or did not move forward ends the list with E_LENGTH, which also
        // guarantees the loop makes progress.
        if (next == 0 || next <= pos) {
            fail(kd, amlns::E_LENGTH);
            return;
        }
        pos = next;
    }
}

Mark mark_begin(Kd kd) {
    State& s = S(kd);
    // The outer call's mark, node count and escape flag are saved, and a new region starts at the
    // current heap top.
    Mark m{s.heap_top, s.nodes, s.call_mark, s.call_nodes, s.escaped};
    s.call_mark = s.heap_top;
    s.call_nodes = s.nodes;
    s.escaped = 0;
    return m;
}

bool mark_end(Kd kd, const Mark& m, Value* result) {
    State& s = S(kd);
    bool back = settle(kd, m.heap, m.nodes, result);
    s.call_mark = m.outer_heap;
    s.call_nodes = m.outer_nodes;
    // When settle gave the region back the outer flag is restored as saved; otherwise an escape in
    // this call also marks the enclosing one.
    s.escaped = m.outer_escaped | (back ? 0 : s.escaped);
    return back;
}

void call_method(Kd kd, u64 node, u64 argc, const Value* args, Value* out) {
    *out = Value{};
    State& s = S(kd);
    // Nested calls are counted against MAX_CALLS, and the count is lowered again on the way out.
    if (s.calls >= MAX_CALLS) {
        fail(kd, amlns::E_LIMIT);
        return;
    }
    ++s.calls;
    Mark m = mark_begin(kd);
    // The frame is allocated after mark_begin so its memory falls inside the region given back.
    Frame* f = frame_new(kd);
    if (f != nullptr) {
        const Node& n = amlns::node(kd, node);
        f->scope = node;
        for (u64 i = 0; i < argc && i < 7; ++i) f->args[i] = args[i];
        // The body runs from a to b of the method node; *out gets a value only on an explicit
        // return, else it stays empty.
        exec_list(kd, f, n.a, n.b);
        if (f->ctl == C_RETURN) *out = f->ret;
    }
    mark_end(kd, m, out);
    if (s.calls > 0) --s.calls;
}

u64 ev_target(Kd kd, Frame* f, u64 pos, Value* out) {
    *out = Value{};
    if (!step(kd)) return 0;
    u64 b = amlns::rd8(kd, pos);
    if (bad(kd)) return 0;
    // 0x00 yields an empty target, which store_into ignores.
    if (b == 0x00) return pos + 1;
    if (b >= 0x60 && b <= 0x6E) {
        seen_mark(kd, b);
        Value* slot = b <= 0x67 ? &f->locals[b - 0x60] : &f->args[b - 0x68];
        *out = Value{T_SLOT, addr_of(slot), 0};
        return pos + 1;
    }
    if (b == 0x5B) {
        u64 op = amlns::rd8(kd, pos + 1);
        seen_ext_mark(kd, op);
        if (op == 0x31 && !bad(kd)) {
            *out = Value{T_DEBUG, 0, 0};
            return pos + 2;
        }
        fail(kd, amlns::E_OPCODE);
        return 0;
    }
    // These forms yield references through normal evaluation.
    if (b == 0x88 || b == 0x83 || b == 0x71) return ev(kd, f, pos, out);
    if (is_name_lead(b)) {
        u64 end = 0;
        u64 n = amlns::walk(kd, f->scope, pos, &end);
        // end == pos means no name was parsed; an unknown name still returns a NONE node after
        // setting E_NAME, so the conditional form in ev_ext can test it.
        if (end == pos) return 0;
        *out = Value{T_NODE, n, 0};
        if (n == amlns::NONE) fail(kd, amlns::E_NAME);
        return end;
    }
    fail(kd, amlns::E_OPCODE);
    return 0;
}

void store_into(Kd kd, const Value& value, const Value& target) {
    switch (target.type) {
        case T_NONE: case T_DEBUG: return;
        case T_SLOT:
            escape_slot(kd, target.v1);
            *at(target.v1) = value;
            return;
        case T_BYTE:
            // Only heap bytes are written: firmware tables stay as they are.
            if (in_arena(kd, target.v1)) *reinterpret_cast<u8*>(target.v1) = trunc<u8>(to_int(kd, value));
            return;
        case T_NODE: {
            if (target.v1 == amlns::NONE || target.v1 >= amlns::nodes(kd)) {
                fail(kd, amlns::E_NAME);
                return;
            }
            Node& n = amlns::node(kd, target.v1);
            // Fields and buffer fields take the value as an integer; other node kinds cannot be
            // stored into.
            if (n.kind == amlns::K_FIELD) {
                field_write(kd, target.v1, to_int(kd, value));
            } else if (n.kind == amlns::K_BUFFIELD) {
                buffield_write(kd, target.v1, to_int(kd, value));
            } else if (n.kind == amlns::K_NAME) {
                u64 rec = obj_new(kd);
                if (rec == 0) return;
                *at(rec) = value;
                escape_node(kd, target.v1);
                amlns::node(kd, target.v1).b = rec;
            } else {
                fail(kd, amlns::E_TYPE);
            }
            return;
        }
        default: fail(kd, amlns::E_TYPE); return;
    }
}

// Resolves one level only: a slot holding a node reference yields that reference.
void deref(Kd kd, Value* v) {
    if (v->type == T_SLOT) {
        *v = *at(v->v1);
    } else if (v->type == T_NODE) {
        u64 n = v->v1;
        node_value(kd, n, v);
    } else if (v->type == T_BYTE) {
        *v = integer(amlns::rd8(kd, v->v1));
    }
}

void node_value(Kd kd, u64 index, Value* out) {
    *out = Value{};
    // Aliases are followed a few levels; a longer chain reads as itself.
    for (u64 hops = 0; hops < 8 && index < amlns::nodes(kd) && amlns::node(kd, index).kind == amlns::K_ALIAS; ++hops)
        index = amlns::node(kd, index).a;
    if (index == amlns::NONE || index >= amlns::nodes(kd)) {
        fail(kd, amlns::E_NAME);
        return;
    }
    Node& n = amlns::node(kd, index);
    switch (n.kind) {
        case amlns::K_NAME: {
            // A cached object is returned directly; otherwise the Name's term is evaluated in a
            // new frame scoped at the node's parent and cached in b.
            if (n.b != 0) {
                *out = *at(n.b);
                return;
            }
            Frame* f = frame_new(kd);
            u64 rec = obj_new(kd);
            if (f == nullptr || rec == 0) return;
            f->scope = amlns::node_parent(kd, index);
            ev(kd, f, amlns::node(kd, index).a, at(rec));
            own_string(kd, at(rec));
            escape_node(kd, index);
            amlns::node(kd, index).b = rec;
            *out = *at(rec);
            return;
        }
        case amlns::K_FIELD: *out = integer(field_read(kd, index)); return;
        case amlns::K_BUFFIELD: *out = integer(buffield_read(kd, index)); return;
        // Other node kinds, methods and devices among them, come back as a reference to the node.
        default: *out = Value{T_NODE, index, 0}; return;
    }
}

u64 buffield_read(Kd kd, u64 index) {
    const Node& n = amlns::node(kd, index);
    if (n.a == 0 || at(n.a)->type != T_BUF) {
        fail(kd, amlns::E_TYPE);
        return 0;
    }
    Value buf = *at(n.a);
    u64 r = 0;
    // Bits are gathered from the first bit upward, stopping at the buffer's end: first bit 4 and
    // width 8 over bytes 0xAB 0xCD give 0xDA.
    for (u64 i = 0; i < n.c; ++i) {
        u64 p = 0;
        if (!add_ok(n.b, i, &p) || p / 8 >= buf.v2) break;
        if ((amlns::rd8(kd, buf.v1 + p / 8) >> (p % 8)) & 1) r |= 1ull << (i % 64);
    }
    return r;
}

void buffield_write(Kd kd, u64 index, u64 value) {
    const Node& n = amlns::node(kd, index);
    if (n.a == 0 || at(n.a)->type != T_BUF) {
        fail(kd, amlns::E_TYPE);
        return;
    }
    Value buf = *at(n.a);
    // Buffers whose bytes lie outside the arena are left untouched; each bit inside is changed by
    // a read-modify-write of its byte.
    if (!in_arena(kd, buf.v1)) return;
    for (u64 i = 0; i < n.c; ++i) {
        u64 p = 0;
        if (!add_ok(n.b, i, &p) || p / 8 >= buf.v2) break;
        u8* byte = reinterpret_cast<u8*>(buf.v1 + p / 8);
        u8 bit = trunc<u8>(1u << (p % 8));
        *byte = ((value >> (i % 64)) & 1) ? (*byte | bit) : (*byte & trunc<u8>(~bit));
    }
}

// ---- bitmaps ----

void seen_mark(Kd kd, u64 op) { S(kd).seen[(op & 0xFF) / 64] |= 1ull << (op % 64); }
// op & 0xFF selects words 0..3 of the 256-bit map.
bool seen_get(Kd kd, u64 op) { return (S(kd).seen[(op & 0xFF) / 64] >> (op % 64) & 1) != 0; }
void seen_ext_mark(Kd kd, u64 op) {
    // Extended opcodes from 0xC0 up are not recorded.
    if (op < 0xC0) S(kd).seen_ext[op / 64] |= 1ull << (op % 64);
}
bool seen_ext(Kd kd, u64 op) { return op < 0xC0 && (S(kd).seen_ext[op / 64] >> (op % 64) & 1) != 0; }

// ---- Notify queue ----

void not_clear(Kd kd) { S(kd).notify_count = 0; }
// notify_count may exceed QUEUE; readers see only the entries actually kept.
u64 not_count(Kd kd) { return S(kd).notify_count < QUEUE ? S(kd).notify_count : QUEUE; }
u64 not_node(Kd kd, u64 i) { return i < not_count(kd) ? S(kd).notify[2 * i] : amlns::NONE; }
u64 not_code(Kd kd, u64 i) { return i < not_count(kd) ? S(kd).notify[2 * i + 1] : 0; }
u64 notifies(Kd kd) { return S(kd).notifies; }

int compare(Kd kd, const Value& a, const Value& b) {
    // Strings and buffers compare bytewise as unsigned values, then by length, so "AB" is below
    // "ABC"; any other pairing compares masked integers.
    bool bytes_a = a.type == T_STR || a.type == T_BUF, bytes_b = b.type == T_STR || b.type == T_BUF;
    if (bytes_a && bytes_b) {
        u64 n = a.v2 < b.v2 ? a.v2 : b.v2;
        for (u64 i = 0; i < n; ++i) {
            u64 x = amlns::rd8(kd, a.v1 + i), y = amlns::rd8(kd, b.v1 + i);
            if (x != y) return x < y ? -1 : 1;
        }
        return a.v2 == b.v2 ? 0 : a.v2 < b.v2 ? -1 : 1;
    }
    u64 x = to_int(kd, a) & mask(kd), y = to_int(kd, b) & mask(kd);
    return x == y ? 0 : x < y ? -1 : 1;
}

}  // namespace amlev
