// The boot CPU: early identification before memory management exists, the
// options that remove CPU features, and the final identification late in
// start-up.
#include <asm/alternative.h>
#include <asm/cpu_bugs.h>
#include <asm/cpu_policy.h>
#include <asm/cpu_probe.h>
#include <asm/cpu_setup.h>
#include <asm/fpu.h>
#include <asm/idle.h>
#include <asm/msr.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <tarvo/cmdline.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

// --- The native processor, as identification reads it -----------------------

static void native_cpuid(u32 leaf, u32 subleaf, cpuid_regs* r)
{
	asm volatile("cpuid" : "=a"(r->eax), "=b"(r->ebx), "=c"(r->ecx), "=d"(r->edx) : "a"(leaf), "c"(subleaf));
}

static bool native_rdrand(unsigned long* v)
{
	bool ok;
	asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
	return ok;
}

static void native_cr4_update(unsigned long set, unsigned long clear) { cr4_update_irqsoff(set, clear); }

static unsigned long native_read_flags()
{
	unsigned long flags;
	asm volatile("pushf; pop %0" : "=r"(flags));
	return flags;
}

const cpu_probe_ops native_cpu_probe = {
	.cpuid = native_cpuid,
	.read_msr_safe = rdmsr_safe,
	.write_msr_safe = wrmsr_safe,
	.rdrand = native_rdrand,
	.cr4_update = native_cr4_update,
	.read_flags = native_read_flags,
};

// --- Feature options --------------------------------------------------------

// These run before the parameter passes: they read the raw command line
// with the option scanner the boot image uses too.
static bool cmdline_has(const char* word) { return boot_cmdline_has_word(boot_command_line, word); }

static bool cmdline_value(const char* option, char* value, int size)
{
	return boot_cmdline_get_option(boot_command_line, option, value, size) >= 0;
}

static int feature_by_name(const char* name)
{
	for (unsigned int bit = 0; bit < NFEATURE_BITS; bit++)
		if (x86_cap_flags[bit][0] && !strcmp(x86_cap_flags[bit], name))
			return static_cast<int>(bit);
	return -1;
}

static void clearcpuid_parse()
{
	char list[128];
	if (!cmdline_value("clearcpuid", list, sizeof(list)) || !list[0])
		return;
	pr_info("Clearing CPUID bits:");
	bool cleared = false;
	char* rest = list;
	while (rest) {
		char* item = rest;
		char* comma = strchr(rest, ',');
		if (comma)
			*comma = '\0';
		rest = comma ? comma + 1 : nullptr;

		unsigned int bit;
		if (!kstrtouint(item, 10, &bit)) {
			if (bit >= NFEATURE_BITS)
				continue;
			if (x86_cap_flags[bit][0])
				pr_cont(" %s", x86_cap_flags[bit]);
			else
				pr_cont(" %u:%u", bit / 32, bit % 32);
		} else {
			int found = feature_by_name(item);
			if (found < 0) {
				pr_cont(" (unknown: %s)", item);
				continue;
			}
			bit = static_cast<unsigned int>(found);
			pr_cont(" %s", item);
		}
		setup_cpu_feature_clear(bit);
		cleared = true;
	}
	pr_cont("\n");
	if (cleared)
		add_taint(TAINT_CPU_OUT_OF_SPEC, true);
}

static void cpu_parse_early_options()
{
	if (cmdline_has("noxsave"))
		setup_cpu_feature_clear(X86_FEATURE_XSAVE);
	if (cmdline_has("noxsaveopt"))
		setup_cpu_feature_clear(X86_FEATURE_XSAVEOPT);
	if (cmdline_has("noxsaves"))
		setup_cpu_feature_clear(X86_FEATURE_XSAVES);
	if (cmdline_has("nousershstk"))
		setup_cpu_feature_clear(X86_FEATURE_USER_SHSTK);
	char fred[4];
	if (!cmdline_value("fred", fred, sizeof(fred)) || strcmp(fred, "on"))
		setup_cpu_feature_clear(X86_FEATURE_FRED);
	clearcpuid_parse();
}

// --- Boot parameters that remove features -----------------------------------

bool ring3mwait_disabled;
bool rdrand_force;

static int nopcid_param(char* value)
{
	if (value)
		return -EINVAL;
	if (boot_cpu_has(X86_FEATURE_PCID)) {
		setup_cpu_feature_clear(X86_FEATURE_PCID);
		pr_info("nopcid: PCID feature disabled\n");
	}
	return 0;
}
early_param("nopcid", nopcid_param);

static int noinvpcid_param(char* value)
{
	if (value)
		return -EINVAL;
	if (boot_cpu_has(X86_FEATURE_INVPCID)) {
		setup_cpu_feature_clear(X86_FEATURE_INVPCID);
		pr_info("noinvpcid: INVPCID feature disabled\n");
	}
	return 0;
}
early_param("noinvpcid", noinvpcid_param);

static int nosgx_param(char*)
{
	setup_cpu_feature_clear(X86_FEATURE_SGX);
	return 0;
}
early_param("nosgx", nosgx_param);

static int rdrand_param(char* value)
{
	if (!value || strcmp(value, "force"))
		return -EINVAL;
	rdrand_force = true;
	return 0;
}
early_param("rdrand", rdrand_param);

// Late options get the text after the name and claim the word with 1.
static int nofsgsbase_setup(char* text)
{
	if (*text)
		return 0;
	if (boot_cpu_has(X86_FEATURE_FSGSBASE)) {
		setup_cpu_feature_clear(X86_FEATURE_FSGSBASE);
		pr_info("FSGSBASE disabled via kernel command line\n");
	}
	return 1;
}
__setup("nofsgsbase", nofsgsbase_setup);

// Read by the early option scan; the late pass only consumes the word.
static int clearcpuid_setup(char*) { return 1; }
__setup("clearcpuid=", clearcpuid_setup);

static int ring3mwait_setup(char*)
{
	ring3mwait_disabled = true;
	return 1;
}
__setup("ring3mwait=disable", ring3mwait_setup);

// --- Early identification and finalisation ----------------------------------

static void cpu_identify_early(x86_cpu_info* c)
{
	__builtin_memset(c->capability, 0, sizeof(c->capability));
	c->ext_cpuid_level = 0;

	cpu_detect_basic(c);
	cpu_select_vendor(c);
	cpu_unlock_cpuid_limit(c);
	cpu_read_capabilities(c);
	setup_force_cpu_cap(X86_FEATURE_CPUID);
	cpu_read_address_sizes(c);

	cpu_parse_early_options();
	// Topology registration belongs to the topology code, not built yet.
	if (this_cpu_ops->early_init)
		this_cpu_ops->early_init(c);
	c->cpu_index = 0;
	cpu_filter_by_cpuid_level(c, false);
	if (this_cpu_ops->bsp_init)
		this_cpu_ops->bsp_init(c);
	setup_force_cpu_cap(X86_FEATURE_ALWAYS);
	cpu_classify_vulnerabilities(c);
	split_lock_boot_setup(boot_command_line);
	setup_cpu_feature_clear(X86_FEATURE_LA57);
	setup_force_cpu_cap(X86_FEATURE_NOPL);
}

void cpu_early_init()
{
	cpu_probe = &native_cpu_probe;
	cpu_vendors_fill();
	cpu_identify_early(&boot_cpu_data);
	fpu_system_setup();
}

bool cpu_model_flags_match(const x86_cpu_id* table, unsigned long flags)
{
	const x86_cpu_id* m = x86_match_cpu(table);
	return m && (m->driver_data & flags);
}

static void tlb_report()
{
	if (this_cpu_ops->detect_tlb)
		this_cpu_ops->detect_tlb(&boot_cpu_data);
	pr_info("Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n", tlb_lli_4k, tlb_lli_2m, tlb_lli_4m);
	pr_info("Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n", tlb_lld_4k, tlb_lld_2m, tlb_lld_4m,
		tlb_lld_1g);
}

DEFINE_PER_CPU(x86_cpu_info, cpu_info);

x86_cpu_info* cpuinfo_iter(loff_t* pos)
{
	unsigned int cpu = *pos > 0 ? cpumask_next(static_cast<int>(*pos - 1), cpu_online_mask)
				    : cpumask_first(cpu_online_mask);
	if (cpu >= nr_cpu_ids)
		return nullptr;
	*pos = cpu;
	return per_cpu_ptr(&cpu_info, cpu);
}

x86_cpu_info* cpuinfo_next(loff_t* pos)
{
	++*pos;
	return cpuinfo_iter(pos);
}

void cpu_finalize_boot()
{
	cpu_identify(&boot_cpu_data);
	tlb_report();
	// From here on CR4 writes keep the boot CPU's protections.
	cr4_pinned_value = this_cpu_var(cr4_shadow) & X86_CR4_PINNED_MASK;
	cr_pinning_enabled = true;
	tsx_boot_setup(boot_command_line);
	// The GS-selector load through LKGS and the hotplug thread counts
	// belong to code not built yet.
	cpu_mitigations_boot();
	fpu_check_fdiv();
	amd_c1e_init();
	idle_routine_select();

	x86_cpu_info* own = this_cpu_addr(&cpu_info);
	*own = boot_cpu_data;
	own->initialized = true;
	pr_info("smpboot: CPU0: ");
	cpu_model_print(&boot_cpu_data);

	// The features are final: patch the text for them.
	alt_startup_patch();
}

} // namespace tarvo
