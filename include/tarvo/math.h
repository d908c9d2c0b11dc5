// Integer-only arithmetic for code without floating point: gcd and lcm,
// square roots and powers, fixed-point logarithms, reciprocals of run-time
// constant divisors, small quotients by subtraction and the best rational
// approximation within bounds.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

unsigned long gcd(unsigned long a, unsigned long b);
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
unsigned long int_sqrt(unsigned long x);
u64 int_pow(u64 base, unsigned int exp);

// log2 and log10 in 8.24 fixed point; 0 warns and gives 0.
unsigned int intlog2(u32 value);
unsigned int intlog10(u32 value);

// a / d as t = (a * m) >> 32; (t + ((a - t) >> sh1)) >> sh2.
struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

struct reciprocal_value_adv {
	u32 m;
	u8 sh, exp;
	bool is_wide_m;
};

struct reciprocal_value reciprocal_value(u32 d);
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);

inline u32 reciprocal_divide(u32 a, struct reciprocal_value r)
{
	u32 t = static_cast<u32>((static_cast<u64>(a) * r.m) >> 32);
	return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

// Quotient by repeated subtraction, for quotients known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder);

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long* best_numerator, unsigned long* best_denominator);

} // namespace tarvo

namespace tarvo {

// Characters of the decimal form of v, minus sign included.
int decimal_width(int v);

} // namespace tarvo
