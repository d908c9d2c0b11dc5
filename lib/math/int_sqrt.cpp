// Integer square root and power.
#include <tarvo/bitops.h>
#include <tarvo/math.h>

namespace tarvo {

unsigned long int_sqrt(unsigned long x)
{
	if (x <= 1)
		return x;

	// The highest even power of two not above x.
	unsigned long m = 1UL << (__fls(x) & ~1UL);
	unsigned long y = 0;
	while (m != 0) {
		unsigned long b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return y;
}

u64 int_pow(u64 base, unsigned int exp)
{
	u64 result = 1;
	while (exp) {
		if (exp & 1)
			result *= base;
		exp >>= 1;
		base *= base;
	}
	return result;
}

} // namespace tarvo
