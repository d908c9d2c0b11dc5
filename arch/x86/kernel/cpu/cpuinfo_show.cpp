// One processor's record in /proc/cpuinfo: identification, frequency,
// cache, topology, the names of its feature, VMX and bug bits, and its
// power-management bits.
#include <asm/cpuinfo.h>
#include <tarvo/seq_file.h>

namespace tarvo {

namespace {

struct named_bit {
	u16 bit;
	const char* name;
};

// VMX capability bits, by word * 32 + bit, in bit order.
const named_bit vmx_flags[] = {
	{5, "vnmi"}, {6, "preemption_timer"}, {7, "posted_intr"}, {16, "invvpid"}, {17, "ept_x_only"},
	{18, "ept_ad"}, {19, "ept_1gb"}, {20, "ept_5level"}, {24, "flexpriority"}, {25, "apicv"},
	{28, "eptp_switching"},
	{32 + 3, "tsc_offset"}, {32 + 21, "vtpr"}, {32 + 27, "mtf"},
	{64 + 0, "vapic"}, {64 + 1, "ept"}, {64 + 5, "vpid"}, {64 + 7, "unrestricted_guest"}, {64 + 8, "vapic_reg"},
	{64 + 9, "vid"}, {64 + 10, "ple"}, {64 + 14, "shadow_vmcs"}, {64 + 17, "pml"}, {64 + 18, "ept_violation_ve"},
	{64 + 22, "ept_mode_based_exec"}, {64 + 25, "tsc_scaling"}, {64 + 26, "usr_wait_pause"},
	{64 + 31, "notify_vm_exiting"},
	{96 + 4, "ipi_virt"},
};

// Bit 8 has an empty name: set, it prints nothing.
const char* const power_flags[32] = {
	"ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate", "", "cpb", "eff_freq_ro", "proc_feedback",
	"acc_power",
};
constexpr unsigned int NR_POWER_NAMES = 13;

bool bit_set(const u32* words, unsigned int bit) { return (words[bit / 32] >> (bit % 32)) & 1; }

// " name" for every set bit of `words` that has a name.
void show_names(seq_file* m, const u32* words, const char* const* names, unsigned int nbits)
{
	for (unsigned int bit = 0; bit < nbits; bit++)
		if (bit_set(words, bit) && names[bit] && names[bit][0])
			seq_printf(m, " %s", names[bit]);
}

void show_identity(seq_file* m, const x86_cpu_info* c)
{
	seq_printf(m, "processor\t: %u\nvendor_id\t: %s\ncpu family\t: %d\nmodel\t\t: %u\nmodel name\t: %s\n",
		   c->cpu_index, c->vendor_id[0] ? c->vendor_id : "unknown", c->family, c->model,
		   c->model_id[0] ? c->model_id : "unknown");
	if (c->stepping || c->cpuid_level >= 0)
		seq_printf(m, "stepping\t: %d\n", c->stepping);
	else
		seq_puts(m, "stepping\t: unknown\n");
	if (c->microcode)
		seq_printf(m, "microcode\t: 0x%x\n", c->microcode);
}

void show_power(seq_file* m, u32 power)
{
	seq_puts(m, "power management:");
	for (unsigned int bit = 0; bit < 32; bit++) {
		if (!(power & (1u << bit)))
			continue;
		if (bit >= NR_POWER_NAMES)
			seq_printf(m, " [%d]", bit);
		else if (power_flags[bit][0])
			seq_printf(m, " %s", power_flags[bit]);
	}
	seq_puts(m, "\n\n");
}

} // namespace

void cpuinfo_show_record(seq_file* m, const x86_cpu_info* c, const cpuinfo_context* ctx)
{
	show_identity(m, c);
	if (cpu_has(c, X86_FEATURE_TSC))
		seq_printf(m, "cpu MHz\t\t: %u.%03u\n", ctx->khz / 1000, ctx->khz % 1000);
	if (c->cache_size)
		seq_printf(m, "cache size\t: %u KB\n", c->cache_size);
	seq_printf(m, "physical id\t: %d\nsiblings\t: %d\ncore id\t\t: %d\ncpu cores\t: %d\n", c->topo.pkg_id,
		   ctx->siblings, c->topo.core_id, ctx->booted_cores);
	seq_printf(m, "apicid\t\t: %d\ninitial apicid\t: %d\n", c->topo.apicid, c->topo.initial_apicid);
	seq_printf(m, "fpu\t\t: yes\nfpu_exception\t: yes\ncpuid level\t: %d\nwp\t\t: yes\n", c->cpuid_level);
	seq_puts(m, "flags\t\t:");
	show_names(m, c->capability, x86_cap_flags, NFEATURE_BITS);
	if (cpu_has(c, X86_FEATURE_VMX) && c->vmx_caps[0]) {
		seq_puts(m, "\nvmx flags\t:");
		for (const named_bit& v : vmx_flags)
			if (bit_set(c->vmx_caps, v.bit))
				seq_printf(m, " %s", v.name);
	}
	seq_puts(m, "\nbugs\t\t:");
	show_names(m, c->capability + NCAPINTS, x86_bug_flags, NBUGINTS * 32);
	seq_printf(m, "\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / 5000, (c->loops_per_jiffy / 50) % 100);
	if (c->tlb_size > 0)
		seq_printf(m, "TLB size\t: %d 4K pages\n", c->tlb_size);
	seq_printf(m, "clflush size\t: %u\ncache_alignment\t: %d\naddress sizes\t: %u bits physical, %u bits virtual\n",
		   c->clflush_size, c->cache_alignment, c->phys_bits, c->virt_bits);
	show_power(m, c->power);
}

} // namespace tarvo
