#include "lib/crypto/cpufeat.hpp"

namespace cpufeat {
namespace {

u32 max_leaf_seen;
u32 leaf7_ebx_seen;

}  // namespace

void set_cpuid(u32 max_leaf, u32 leaf7_ebx) {
    max_leaf_seen = max_leaf;
    leaf7_ebx_seen = leaf7_ebx;
}

bool bmi2() { return max_leaf_seen >= 7 && (leaf7_ebx_seen & LEAF7_BMI2) != 0; }
bool adx() { return bmi2() && (leaf7_ebx_seen & LEAF7_ADX) != 0; }

}  // namespace cpufeat
