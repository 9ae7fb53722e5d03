#include "lib/crypto/cpufeat.hpp"

namespace cpufeat {

namespace seen {
bool bmi2, adx;
}  // namespace seen

void set_cpuid(u32 max_leaf, u32 leaf7_ebx) {
    seen::bmi2 = max_leaf >= 7 && (leaf7_ebx & LEAF7_BMI2) != 0;
    seen::adx = seen::bmi2 && (leaf7_ebx & LEAF7_ADX) != 0;
}

}  // namespace cpufeat
