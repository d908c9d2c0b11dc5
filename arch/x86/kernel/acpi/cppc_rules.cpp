// CPPC on x86 as plain rules: the models that have it, a register field
// within its MSR, the preferred-core walk over the CPUs' highest
// performance, and the boost numerator and ratio derived from it.
#include <asm/acpi_processor.h>
#include <tarvo/cpumask.h>

namespace tarvo {

bool cppc_cpu_supported(const x86_cpu_info& c)
{
	if (c.vendor != X86_VENDOR_AMD && c.vendor != X86_VENDOR_HYGON)
		return false;
	if (c.family == 0x19 && (c.model <= 0x0f || (c.model >= 0x20 && c.model <= 0x2f)))
		return true;
	if (c.family == 0x17 && c.model >= 0x30 && c.model <= 0x7f)
		return true;
	return cpu_has(&c, X86_FEATURE_CPPC);
}

u64 cppc_ffh_mask(const acpi_ffh_register& reg)
{
	// Widths and offsets come from firmware: a field that runs past bit 63
	// keeps only the bits that exist.
	if (reg.bit_offset >= 64 || reg.bit_width == 0)
		return 0;
	u64 width_bits = reg.bit_width >= 64 ? ~0ULL : (1ULL << reg.bit_width) - 1;
	return width_bits << reg.bit_offset;
}

u64 cppc_ffh_field(u64 msr_value, const acpi_ffh_register& reg)
{
	u64 mask = cppc_ffh_mask(reg);
	return mask ? (msr_value & mask) >> reg.bit_offset : 0;
}

u64 cppc_ffh_merge(u64 msr_value, u64 field, const acpi_ffh_register& reg)
{
	u64 mask = cppc_ffh_mask(reg);
	if (!mask)
		return msr_value;
	return (msr_value & ~mask) | ((field << reg.bit_offset) & mask);
}

int prefcore_scan(const cpumask* cpus, int (*highest)(unsigned int cpu, u64* perf), bool* differ, u64* first)
{
	*differ = false;
	bool have_first = false;
	unsigned int cpu;
	for_each_cpu(cpu, cpus) {
		u64 perf;
		int err = highest(cpu, &perf);
		if (err)
			return err;
		if (!have_first) {
			*first = perf;
			have_first = true;
		} else if (perf != *first) {
			*differ = true;
			break;
		}
	}
	return 0;
}

u64 boost_numerator_choose(bool prefcore, bool zen4, u8 model, u64 first_highest)
{
	// With preferred cores the highest performance differs per core and
	// says nothing of the boost; these are the values the parts are
	// specified at.
	if (!prefcore)
		return first_highest;
	if (zen4 && model >= 0x70 && model <= 0x7f)
		return 196;
	return 166;
}

u64 cppc_boost_ratio(u64 numerator, u64 nominal)
{
	if (!nominal)
		return 0;
	return ((numerator * 1024) / nominal + 1024) / 2;
}

} // namespace tarvo
