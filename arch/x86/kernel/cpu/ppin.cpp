// The protected processor inventory number: where a processor keeps it, and
// switching it on when the firmware left it off but unlocked.
#include <asm/cpu_probe.h>
#include <tarvo/compiler.h>

namespace tarvo {

constexpr u32 MSR_AMD_PPIN_CTL = 0xc00102f0;
constexpr u32 MSR_AMD_PPIN = 0xc00102f1;
constexpr u32 MSR_INTEL_PPIN_CTL = 0x4e;
constexpr u32 MSR_INTEL_PPIN = 0x4f;

struct ppin_source {
	u32 ctl;
	u32 number;
	unsigned int feature;
};

static constexpr ppin_source ppin_amd = { MSR_AMD_PPIN_CTL, MSR_AMD_PPIN, X86_FEATURE_AMD_PPIN };
static constexpr ppin_source ppin_intel = { MSR_INTEL_PPIN_CTL, MSR_INTEL_PPIN, X86_FEATURE_INTEL_PPIN };

#define PPIN_FEATURE(feat, src) { X86_VENDOR_ANY, 0, 0, 0, feat, X86_CPU_ID_VALID, reinterpret_cast<unsigned long>(src) }
#define PPIN_INTEL_MODEL(m) { X86_VENDOR_INTEL, 6, m, 0, 0, X86_CPU_ID_VALID, reinterpret_cast<unsigned long>(&ppin_intel) }

// Models that have the number without enumerating it.
static const x86_cpu_id ppin_cpus[] = {
	PPIN_FEATURE(X86_FEATURE_AMD_PPIN, &ppin_amd),
	PPIN_FEATURE(X86_FEATURE_INTEL_PPIN, &ppin_intel),
	PPIN_INTEL_MODEL(0x3e), PPIN_INTEL_MODEL(0x3f), PPIN_INTEL_MODEL(0x56), PPIN_INTEL_MODEL(0x4f),
	PPIN_INTEL_MODEL(0x55), PPIN_INTEL_MODEL(0x6a), PPIN_INTEL_MODEL(0x6c), PPIN_INTEL_MODEL(0x8f),
	PPIN_INTEL_MODEL(0xcf), PPIN_INTEL_MODEL(0x57), PPIN_INTEL_MODEL(0x85),
	{},
};
static_assert(ARRAY_SIZE(ppin_cpus) == 14);

#undef PPIN_FEATURE
#undef PPIN_INTEL_MODEL

constexpr u64 PPIN_LOCKED = 1, PPIN_ENABLED = 2;

void cpu_ppin_init(x86_cpu_info* c)
{
	const x86_cpu_id* id = x86_match_cpu(ppin_cpus);
	if (!id)
		return;
	const auto* src = reinterpret_cast<const ppin_source*>(id->driver_data);

	u64 ctl;
	if (cpu_probe->read_msr_safe(src->ctl, &ctl) || (ctl & 3) == PPIN_LOCKED) {
		cpu_feature_clear(c, src->feature);
		return;
	}
	if (!(ctl & PPIN_ENABLED)) {
		(void)cpu_probe->write_msr_safe(src->ctl, ctl | PPIN_ENABLED);
		if (cpu_probe->read_msr_safe(src->ctl, &ctl) || !(ctl & PPIN_ENABLED)) {
			cpu_feature_clear(c, src->feature);
			return;
		}
	}
	if (cpu_probe->read_msr_safe(src->number, &c->ppin)) {
		cpu_feature_clear(c, src->feature);
		return;
	}
	set_cpu_cap(c, src->feature);
}

} // namespace tarvo
