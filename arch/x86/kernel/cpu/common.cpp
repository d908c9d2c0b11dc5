// Full identification of a processor and the boot CPU's description line.
#include <asm/cpu_bugs.h>
#include <asm/cpu_policy.h>
#include <asm/cpu_probe.h>
#include <tarvo/bug.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>
#include <tarvo/sprintf.h>

namespace tarvo {

constexpr unsigned long X86_CR4_UMIP = 1UL << 11;
constexpr unsigned long X86_CR4_SMEP = 1UL << 20;
constexpr unsigned long X86_CR4_SMAP = 1UL << 21;
constexpr unsigned long X86_EFLAGS_AC = 1UL << 18;

extern "C" u8 smap_in_force;

static void cpu_setup_supervisor_protections(x86_cpu_info* c)
{
	static bool umip_logged;
	if (cpu_has(c, X86_FEATURE_SMEP))
		cpu_probe->cr4_update(X86_CR4_SMEP, 0);
	WARN_ON(cpu_probe->read_flags() & X86_EFLAGS_AC);
	if (cpu_has(c, X86_FEATURE_SMAP)) {
		cpu_probe->cr4_update(X86_CR4_SMAP, 0);
		smap_in_force = 1;
	}
	if (cpu_has(&boot_cpu_data, X86_FEATURE_UMIP) && cpu_has(c, X86_FEATURE_UMIP)) {
		cpu_probe->cr4_update(X86_CR4_UMIP, 0);
		if (!umip_logged) {
			umip_logged = true;
			pr_info("x86/cpu: User Mode Instruction Prevention (UMIP) activated\n");
		}
	} else {
		cpu_probe->cr4_update(0, X86_CR4_UMIP);
	}
}

static void cpu_record_reset(x86_cpu_info* c)
{
	c->loops_per_jiffy = loops_per_jiffy;
	c->cache_size = 0;
	c->cache_alignment = 64;
	c->vendor = X86_VENDOR_UNKNOWN;
	c->model = 0;
	c->stepping = 0;
	c->vendor_id[0] = '\0';
	c->model_id[0] = '\0';
	c->clflush_size = 64;
	c->phys_bits = 36;
	c->virt_bits = 48;
	__builtin_memset(c->vmx_caps, 0, sizeof(c->vmx_caps));
	__builtin_memset(c->capability, 0, sizeof(c->capability));
	c->ext_cpuid_level = 0;
}

void cpu_identify(x86_cpu_info* c)
{
	cpu_record_reset(c);
	cpu_detect_basic(c);
	cpu_select_vendor(c);
	cpu_unlock_cpuid_limit(c);
	cpu_read_capabilities(c);
	cpu_read_address_sizes(c);
	cpu_read_brand_string(c);
	// Topology parsing belongs to the topology code, which is not built yet.
	if (this_cpu_ops->identify)
		this_cpu_ops->identify(c);
	cpu_apply_forced_caps(c);
	set_cpu_cap(c, X86_FEATURE_APIC_MSRS_FENCE);
	if (this_cpu_ops->init)
		this_cpu_ops->init(c);
	cpu_setup_supervisor_protections(c);
	cpu_filter_by_cpuid_level(c, true);
	if (!c->model_id[0])
		snprintf(c->model_id, sizeof(c->model_id), "%02x/%02x", c->family, c->model);
	cpu_check_rdrand(c);
	cpu_apply_forced_caps(c);

	if (c != &boot_cpu_data) {
		for (unsigned int i = 0; i < NCAPINTS; i++)
			boot_cpu_data.capability[i] &= c->capability[i];
		for (unsigned int i = NCAPINTS; i < NCAPWORDS; i++)
			c->capability[i] |= boot_cpu_data.capability[i];
	}
	cpu_ppin_init(c);
	// The machine-check set-up belongs to code that is not built yet.
}

void cpu_identify_secondary(x86_cpu_info* c)
{
	WARN_ON(c == &boot_cpu_data);
	cpu_identify(c);
	cpu_bugs_secondary_setup();
	tsx_secondary_setup();
}

void cpu_model_print(const x86_cpu_info* c)
{
	const char* vendor = nullptr;
	if (c->vendor < X86_VENDOR_NUM && cpu_vendors[c->vendor])
		vendor = cpu_vendors[c->vendor]->name;
	if (vendor && strncmp(c->model_id, vendor, strlen(vendor)))
		pr_cont("%s ", vendor);
	if (c->model_id[0])
		pr_cont("%s", c->model_id);
	else
		pr_cont("%d86", c->family);
	pr_cont(" (family: 0x%x, model: 0x%x", c->family, c->model);
	if (c->cpuid_level >= 0)
		pr_cont(", stepping: 0x%x)\n", c->stepping);
	else
		pr_cont(")\n");
}

} // namespace tarvo
