// A range added through the MTRR code reaches every CPU's registers, and
// its removal clears them everywhere.
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <tarvo/cpumask.h>
#include <tarvo/smp.h>

#include "ktest.h"

namespace tarvo {

namespace {

struct reg_read {
	unsigned int reg;
	u64 base, mask;
};

void read_on_cpu(void* info)
{
	reg_read* r = static_cast<reg_read*>(info);
	(void)rdmsr_safe(mtrr_base_msr(r->reg), &r->base);
	(void)rdmsr_safe(mtrr_mask_msr(r->reg), &r->mask);
}

reg_read read_from(unsigned int cpu, unsigned int reg)
{
	reg_read r = {reg, 0, 0};
	KEXPECT(smp_call_function_single(static_cast<int>(cpu), read_on_cpu, &r, 1) == 0);
	return r;
}

} // namespace

KTEST(mtrr_all_cpus)
{
	KEXPECT(num_online_cpus() >= 2);
	const int reg = mtrr_add(0xf0000000UL, 0x100000UL, MTRR_TYPE_WRCOMB, true);
	KEXPECT(reg > 0);
	if (reg <= 0)
		return;
	const reg_read on0 = read_from(0, static_cast<unsigned int>(reg));
	KEXPECT(on0.base == 0xf0000001ULL && (on0.mask & 0x800));
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		const reg_read r = read_from(cpu, static_cast<unsigned int>(reg));
		KEXPECT(r.base == on0.base && r.mask == on0.mask);
	}
	KEXPECT(mtrr_del(reg, 0, 0) == reg);
	for_each_cpu(cpu, cpu_online_mask)
		KEXPECT(!(read_from(cpu, static_cast<unsigned int>(reg)).mask & 0x800));
}

} // namespace tarvo
