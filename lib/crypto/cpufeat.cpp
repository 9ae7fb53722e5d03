/*
 * Holds what the crypto code may use beyond portable code, from CPUID values and a vector level
 * the caller sets; vectors_now also asks the optional gate callback on every call.
 */
#include "lib/crypto/cpufeat.hpp"

namespace cpufeat {

namespace seen {
bool bmi2, adx;
}  // namespace seen

namespace {

u64 vector_level;
bool (*vector_open)(u64) = nullptr;
u64 vector_ctx;

}  // namespace

void set_cpuid(u32 max_leaf, u32 leaf7_ebx) {
    seen::bmi2 = max_leaf >= 7 && (leaf7_ebx & LEAF7_BMI2) != 0;
    // ADX is recorded only together with BMI2, so adx() being true implies bmi2().
    seen::adx = seen::bmi2 && (leaf7_ebx & LEAF7_ADX) != 0;
}

// Any level above 2 is stored as 0, so an unknown value selects the portable path.
void use_vectors(u64 level) { vector_level = level <= 2 ? level : 0; }
u64 vectors() { return vector_level; }

void vector_gate(bool (*open)(u64 ctx), u64 ctx) {
    vector_open = open;
    vector_ctx = ctx;
}

bool vectors_now() { return vector_level != 0 && (vector_open == nullptr || vector_open(vector_ctx)); }

}  // namespace cpufeat
