// The arithmetic of the hypervisor hooks: the 128-bit scaled product of the
// steal clock, and the TSC frequency of a pvclock record.
#include <gtest/gtest.h>

#include <asm/hypervisor_hooks.h>

using namespace tarvo;

TEST(HypervisorHooks, ScaledProduct)
{
	struct {
		u64 a;
		u32 mul;
		unsigned int shift;
		u64 want;
	} rows[] = {
		{ 1000, 3, 0, 3000 },
		{ 0xffffffffffffffffULL, 2, 1, 0xffffffffffffffffULL },
		{ 0xffffffffffffffffULL, 0xffffffff, 64, 0xfffffffeULL },
		{ 0x100000000ULL, 0x80000000, 32, 0x80000000ULL },
		{ 3000000000ULL, 0x1aaaaaab, 30, 1250000000ULL }, // a 2.4 GHz TSC, cycles to ns
	};
	for (const auto& r : rows)
		EXPECT_EQ(mul_u64_u32_shr(r.a, r.mul, r.shift), r.want) << r.a << " " << r.mul << " " << r.shift;
}

TEST(HypervisorHooks, PvclockFrequency)
{
	pvclock_vcpu_time_info info{};
	// mult 2^32 / 2.5 with shift 0: 2.5 GHz scaled into 1 ns per 2.5 cycles.
	info.tsc_to_system_mul = 0x66666666;
	info.tsc_shift = 0;
	EXPECT_EQ(pvclock_tsc_khz(&info), 2500000u);
	// A negative shift multiplies the frequency, a positive one divides it.
	info.tsc_to_system_mul = 0xcccccccc;
	info.tsc_shift = -1;
	EXPECT_EQ(pvclock_tsc_khz(&info), 2500000u);
	info.tsc_to_system_mul = 0x33333333;
	info.tsc_shift = 1;
	EXPECT_EQ(pvclock_tsc_khz(&info), 2500000u);
}
