// AML values, operation regions and fields: the three-word value record,
// values in the arena heap, integer and truth conversions, field access in
// system memory, I/O space and PCI configuration space, and the interrupts
// listed in resource templates.
#pragma once
#include "kernel/lib/types.hpp"

namespace amlobj {

enum Type : u64 { T_NONE, T_INT, T_STR, T_BUF, T_PKG, T_SLOT, T_NODE, T_BYTE, T_DEBUG };
enum Space : u64 { S_MEMORY = 0, S_IO = 1, S_PCI = 2 };
// Update rules of a field list (FieldFlags bits 5-6), kept in node c bits 36-37.
enum Update : u64 { U_PRESERVE = 0, U_ONES = 1, U_ZEROS = 2 };

struct Value {
    u64 type, v1, v2;
};
static_assert(sizeof(Value) == 24);

inline Value* at(u64 addr) { return reinterpret_cast<Value*>(addr); }
inline u64 addr_of(const Value* v) { return reinterpret_cast<u64>(v); }
inline Value integer(u64 n) { return Value{T_INT, n, 0}; }

Value* pkg_at(const Value& pkg, u64 i);
u64 obj_new(Kd kd);
u64 obj_int(Kd kd, u64 n);
u64 obj_buf(Kd kd, u64 len);
u64 obj_pkg(Kd kd, u64 count);

bool truth(const Value& v);
u64 to_int(Kd kd, const Value& v);
bool const_int(Kd kd, u64 pos, u64* out);

u64 adr_of(Kd kd, u64 node);
bool region_check(Kd kd, u64 space, u64 offset, u64 length);
u64 field_read(Kd kd, u64 node);
void field_write(Kd kd, u64 node, u64 value);

u64 res_irq_count(Kd kd, u64 tmpl, u64 len);
u64 res_irq_at(Kd kd, u64 tmpl, u64 len, u64 n);
u64 res_first_irq(Kd kd, u64 tmpl, u64 len);

}  // namespace amlobj
