// Leading and trailing zero counts with a defined result for 0.
#include <tarvo/bitops.h>

namespace tarvo {

int __ctzsi2(int val) { return val ? __builtin_ctz(static_cast<unsigned int>(val)) : 64; }
int __ctzdi2(long val) { return val ? __builtin_ctzl(static_cast<unsigned long>(val)) : 64; }
int __clzsi2(u32 val) { return val ? __builtin_clz(val) : 32; }
int __clzdi2(u64 val) { return val ? __builtin_clzll(val) : 64; }

} // namespace tarvo
