// Centaur and Zhaoxin processor set-up: constant-TSC detection, the
// architectural performance counters, and switching on the on-chip crypto
// unit and random-number generator when the firmware left them off.
#include <asm/cpu_vendor.h>
#include <tarvo/printk.h>

namespace tarvo {

namespace {

struct unit_enables {
	u32 ace_msr;
	unsigned int ace_bit;
	u32 rng_msr;
	unsigned int rng_bit;
};

constexpr unit_enables centaur_units = { 0x1107, 28, 0x110b, 6 };
constexpr unit_enables zhaoxin_units = { 0x1257, 7, 0x1257, 8 };

cpuid_regs cpuid_of(u32 leaf)
{
	cpuid_regs r{};
	cpu_probe->cpuid(leaf, 0, &r);
	return r;
}

void early_common(x86_cpu_info* c, bool constant_tsc_by_model)
{
	if (constant_tsc_by_model)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
	if (c->power & (1u << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
}

// Word 5 reports each unit as present (low bit) and enabled (high bit).
void units_enable(x86_cpu_info* c, const unit_enables& u)
{
	if (cpuid_of(0xc0000000).eax <= 0xc0000000)
		return;
	u32 edx = cpuid_of(0xc0000001).edx;
	if ((edx & 0xc0) == 0x40 && vendor_msr_bit(u.ace_msr, u.ace_bit, true))
		pr_info("CPU: Enabled ACE h/w crypto\n");
	if ((edx & 0x0c) == 0x04 && vendor_msr_bit(u.rng_msr, u.rng_bit, true))
		pr_info("CPU: Enabled h/w RNG\n");
	c->capability[5] = cpuid_of(0xc0000001).edx;
}

void init_common(x86_cpu_info* c)
{
	// The cache descriptors are parsed by the cache-information code.
	cpu_detect_arch_perfmon(c);
}

void init_tail(x86_cpu_info* c)
{
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	feature_control_init(c);
}

} // namespace

void centaur_early_init(x86_cpu_info* c)
{
	early_common(c, (c->family == 6 && c->model >= 0xf) || c->family >= 7);
}

void zhaoxin_early_init(x86_cpu_info* c) { early_common(c, c->family > 5); }

void centaur_init(x86_cpu_info* c)
{
	centaur_early_init(c);
	init_common(c);
	if (c->family > 5) {
		units_enable(c, centaur_units);
		if (c->family == 6 && c->model >= 0xf) {
			c->cache_alignment = c->clflush_size * 2;
			set_cpu_cap(c, X86_FEATURE_REP_GOOD);
		}
		if (c->family >= 7)
			set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}
	init_tail(c);
}

void zhaoxin_init(x86_cpu_info* c)
{
	zhaoxin_early_init(c);
	init_common(c);
	if (c->family > 5) {
		units_enable(c, zhaoxin_units);
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}
	init_tail(c);
}

} // namespace tarvo
