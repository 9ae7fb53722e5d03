// Failure ends of the checked arithmetic: the compiler's integer checks call
// the __ubsan_handle_* entries below, the explicit helpers call checked::*.
// Every path builds one text and hands it to vesk_panic.
#include "kernel/lib/checked.hpp"

namespace {

struct SourceLocation {
    const char* file;
    u32 line;
    u32 column;
};
struct TypeDescriptor {
    u16 kind;
    u16 info;
    char name[1];
};
struct OverflowData {
    SourceLocation loc;
    const TypeDescriptor* type;
};
struct OutOfBoundsData {
    SourceLocation loc;
    const TypeDescriptor* array_type;
    const TypeDescriptor* index_type;
};
struct ImplicitConversionData {
    SourceLocation loc;
    const TypeDescriptor* from;
    const TypeDescriptor* to;
    u8 kind;
};

// One panic at a time: the text is built in place, then the CPU halts.
char panic_text[256];

struct Text {
    u32 n = 0;
    void put(char c) {
        if (n < sizeof(panic_text) - 1) panic_text[n++] = c;
    }
    void puts(const char* s) {
        while (s && *s) put(*s++);
    }
    void dec(u64 v) {
        char d[20];
        u32 k = 0;
        do {
            d[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (k > 0) put(d[--k]);
    }
};

bool same(const char* a, u32 n, const char* b) {
    u32 i = 0;
    for (; i < n; ++i)
        if (b[i] == 0 || a[i] != b[i]) return false;
    return b[i] == 0;
}

// Puts the type of a compiler descriptor ("'unsigned long'") in the kernel's
// own short spelling (u64), falling back to the name as the compiler wrote it.
void put_type(Text& t, const TypeDescriptor* d) {
    const char* s = d->name;
    if (*s == '\'') ++s;
    u32 n = 0;
    while (s[n] != 0 && s[n] != '\'') ++n;
    static const char* const names[][2] = {
        {"unsigned char", "u8"},  {"signed char", "i8"},  {"char", "i8"},
        {"unsigned short", "u16"}, {"short", "i16"},      {"unsigned int", "u32"},
        {"int", "i32"},           {"unsigned long", "u64"}, {"long", "i64"},
        {"unsigned long long", "u64"}, {"long long", "i64"},
    };
    for (auto& row : names) {
        if (same(s, n, row[0])) {
            t.puts(row[1]);
            return;
        }
    }
    for (u32 i = 0; i < n; ++i) t.put(s[i]);
}

void put_where(Text& t, const char* file, u32 line, u32 column) {
    t.puts(" at ");
    t.puts(file);
    t.put(':');
    t.dec(line);
    t.put(':');
    t.dec(column);
}

[[noreturn]] void finish(Text& t) { vesk_panic(panic_text, t.n); }

[[noreturn]] void overflow_of(const OverflowData* d, const char* op) {
    Text t;
    t.puts("panic: integer overflow in '");
    put_type(t, d->type);
    t.puts(op);
    put_type(t, d->type);
    t.put('\'');
    put_where(t, d->loc.file, d->loc.line, d->loc.column);
    finish(t);
}

}  // namespace

namespace checked {

void overflow(const char* type, const char* op, Where w) {
    Text t;
    t.puts("panic: integer overflow in '");
    t.puts(type);
    t.puts(op);
    t.puts(type);
    t.put('\'');
    put_where(t, w.file, w.line, w.column);
    finish(t);
}

void cast_failed(const char* from, const char* to, Where w) {
    Text t;
    t.puts("panic: integer overflow casting '");
    t.puts(from);
    t.puts("' to '");
    t.puts(to);
    t.put('\'');
    put_where(t, w.file, w.line, w.column);
    finish(t);
}

void index_failed(u64 index, u64 size, Where w) {
    Text t;
    t.puts("panic: index out of bounds in 'table of ");
    t.dec(size);
    t.put('\'');
    put_where(t, w.file, w.line, w.column);
    t.puts(" (index ");
    t.dec(index);
    t.put(')');
    finish(t);
}

void div_zero(const char* type, const char* op, Where w) {
    Text t;
    t.puts("panic: division by zero in '");
    t.puts(type);
    t.puts(op);
    t.puts(type);
    t.put('\'');
    put_where(t, w.file, w.line, w.column);
    finish(t);
}

}  // namespace checked

// Fuzzer builds link the sanitizer runtime, whose own handlers report with a
// stack trace that the fuzzer keeps.
#ifndef VESK_FUZZ
extern "C" {

[[noreturn]] void __ubsan_handle_add_overflow_abort(OverflowData* d, uptr, uptr) { overflow_of(d, " + "); }
[[noreturn]] void __ubsan_handle_sub_overflow_abort(OverflowData* d, uptr, uptr) { overflow_of(d, " - "); }
[[noreturn]] void __ubsan_handle_mul_overflow_abort(OverflowData* d, uptr, uptr) { overflow_of(d, " * "); }

[[noreturn]] void __ubsan_handle_negate_overflow_abort(OverflowData* d, uptr) {
    Text t;
    t.puts("panic: integer overflow in '- ");
    put_type(t, d->type);
    t.put('\'');
    put_where(t, d->loc.file, d->loc.line, d->loc.column);
    finish(t);
}

// Both a zero divisor and the most negative number divided by -1 land here;
// the divisor tells them apart. Operands up to 64 bits travel in the handle.
[[noreturn]] void __ubsan_handle_divrem_overflow_abort(OverflowData* d, uptr, uptr rhs) {
    u32 bits = 1u << (d->type->info >> 1);
    u64 mask = bits >= 64 ? ~0ull : ((1ull << bits) - 1);
    if ((rhs & mask) != 0) overflow_of(d, " / ");
    Text t;
    t.puts("panic: division by zero in '");
    put_type(t, d->type);
    t.puts(" / ");
    put_type(t, d->type);
    t.put('\'');
    put_where(t, d->loc.file, d->loc.line, d->loc.column);
    finish(t);
}

[[noreturn]] void __ubsan_handle_out_of_bounds_abort(OutOfBoundsData* d, uptr index) {
    Text t;
    t.puts("panic: index out of bounds in '");
    put_type(t, d->array_type);
    t.put('\'');
    put_where(t, d->loc.file, d->loc.line, d->loc.column);
    t.puts(" (index ");
    t.dec(index);
    t.put(')');
    finish(t);
}

[[noreturn]] void __ubsan_handle_implicit_conversion_abort(ImplicitConversionData* d, uptr, uptr) {
    Text t;
    t.puts("panic: integer overflow casting '");
    put_type(t, d->from);
    t.puts("' to '");
    put_type(t, d->to);
    t.put('\'');
    put_where(t, d->loc.file, d->loc.line, d->loc.column);
    finish(t);
}

}  // extern "C"
#endif
