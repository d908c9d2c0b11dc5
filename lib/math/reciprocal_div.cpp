// Reciprocals that turn a division by a run-time constant into a multiply
// and shifts.
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/math.h>

namespace tarvo {

namespace {

// floor(n / d) for a numerator of up to 66 bits, by long division: the
// numerators below reach 2^64 for divisors above 2^31, and a 64-bit shift
// cannot express that.
u64 divide_wide(unsigned __int128 n, u32 d)
{
	u64 q = 0;
	unsigned __int128 rem = 0;
	for (int bit = 127; bit >= 0; bit--) {
		rem = (rem << 1) | ((n >> bit) & 1);
		if (rem >= d) {
			rem -= d;
			q |= 1ULL << (bit & 63); // quotients here stay below 2^64
		}
	}
	return q;
}

} // namespace

struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value r;
	int l = fls(d - 1);
	u64 m = ((1ULL << 32) * ((1ULL << l) - d)) / d + 1;
	r.m = static_cast<u32>(m);
	r.sh1 = static_cast<u8>(l < 1 ? l : 1);
	r.sh2 = static_cast<u8>(l > 1 ? l - 1 : 0);
	return r;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
	struct reciprocal_value_adv r;
	int l = fls(d - 1);
	WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d, "reciprocal_value_adv");

	unsigned __int128 one = 1;
	u64 mlow = divide_wide(one << (32 + l), d);
	u64 mhigh = divide_wide((one << (32 + l)) + (one << (32 + l - prec)), d);
	int post_shift = l;
	while (post_shift > 0 && (mlow >> 1) < (mhigh >> 1)) {
		mlow >>= 1;
		mhigh >>= 1;
		post_shift--;
	}
	r.m = static_cast<u32>(mhigh);
	r.sh = static_cast<u8>(post_shift);
	r.exp = static_cast<u8>(l);
	r.is_wide_m = mhigh > 0xffffffffULL;
	return r;
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder)
{
	u32 ret = 0;
	while (dividend >= divisor) {
		// Keeps the compiler from turning the loop into a division.
		asm("" : "+rm"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}

} // namespace tarvo
