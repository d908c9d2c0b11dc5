// Intel processor set-up: capability fix-ups and errata found while a
// processor is identified, the feature-control MSR with the virtualisation
// capabilities it allows, the per-CPU init and the leaf-2 TLB sizes.
// Split-lock, TSX and energy-bias control live with their own files.
#include <asm/cpu_vendor.h>
#include <tarvo/compiler.h>
#include <tarvo/printk.h>

namespace tarvo {

namespace {

constexpr unsigned int X86_FEATURE_PSE = feature(0, 3);
constexpr unsigned int X86_FEATURE_PAT = feature(0, 16);
constexpr unsigned int X86_FEATURE_DTS = feature(0, 21);
constexpr unsigned int X86_FEATURE_SELFSNOOP = feature(0, 27);
constexpr unsigned int X86_FEATURE_IA64 = feature(0, 30);
constexpr unsigned int X86_FEATURE_PEBS = feature(3, 12);
constexpr unsigned int X86_FEATURE_BTS = feature(3, 13);
constexpr unsigned int X86_FEATURE_RING3MWAIT = feature(7, 0);
constexpr unsigned int X86_FEATURE_CPUID_FAULT = feature(7, 1);
constexpr unsigned int X86_FEATURE_TPR_SHADOW = feature(8, 0);
constexpr unsigned int X86_FEATURE_FLEXPRIORITY = feature(8, 1);
constexpr unsigned int X86_FEATURE_EPT = feature(8, 2);
constexpr unsigned int X86_FEATURE_VPID = feature(8, 3);
constexpr unsigned int X86_FEATURE_EPT_AD = feature(8, 17);
constexpr unsigned int X86_FEATURE_VNMI = feature(15, 25);
constexpr unsigned int X86_FEATURE_TME = feature(16, 13);

constexpr u32 MSR_IA32_UCODE_REV = 0x8b;
constexpr u32 MSR_IA32_FEAT_CTL = 0x3a;
constexpr u32 MSR_IA32_MISC_ENABLE = 0x1a0;
constexpr u32 MSR_TME_ACTIVATE = 0x982;
constexpr u32 MSR_PLATFORM_INFO = 0xce;
constexpr u32 MSR_MISC_FEATURES_ENABLES = 0x140;

constexpr u64 FEAT_CTL_LOCKED = 1;
constexpr u64 FEAT_CTL_VMX_OUTSIDE_SMX = 1 << 2;
constexpr u64 FEAT_CTL_SGX_ENABLED = 1 << 18;

cpuid_regs cpuid_of(u32 leaf, u32 subleaf = 0)
{
	cpuid_regs r{};
	cpu_probe->cpuid(leaf, subleaf, &r);
	return r;
}

template <unsigned long N> bool is_model(const x86_cpu_info* c, unsigned int family, const u8 (&models)[N])
{
	if (c->family != family)
		return false;
	for (u8 m : models)
		if (c->model == m)
			return true;
	return false;
}

struct bad_microcode {
	u8 model;
	u8 stepping;
	u32 revision;
};

// Microcode whose speculation-control bits must not be trusted: a revision
// at or below the listed one.
constexpr bad_microcode spectre_bad_microcode[] = {
	{ 0x9e, 0x0b, 0x80 },	     { 0x9e, 0x0a, 0x80 },	{ 0x9e, 0x09, 0x80 },
	{ 0x8e, 0x0a, 0x80 },	     { 0x8e, 0x09, 0x80 },	{ 0x55, 0x03, 0x0100013e },
	{ 0x55, 0x04, 0x0200003c },  { 0x3d, 0x04, 0x28 },	{ 0x47, 0x01, 0x1b },
	{ 0x56, 0x02, 0x14 },	     { 0x56, 0x03, 0x07000011 }, { 0x4f, 0x01, 0x0b000025 },
	{ 0x45, 0x01, 0x21 },	     { 0x46, 0x01, 0x18 },	{ 0x3c, 0x03, 0x23 },
	{ 0x3f, 0x02, 0x3b },	     { 0x3f, 0x04, 0x10 },	{ 0x3e, 0x04, 0x42a },
	{ 0x2d, 0x06, 0x61b },	     { 0x2d, 0x07, 0x712 },
};
static_assert(ARRAY_SIZE(spectre_bad_microcode) == 20);

u32 microcode_revision_read()
{
	u64 v = 0;
	cpu_probe->write_msr_safe(MSR_IA32_UCODE_REV, 0);
	// The revision register is filled by a leaf-1 CPUID.
	cpuid_of(1);
	if (cpu_probe->read_msr_safe(MSR_IA32_UCODE_REV, &v))
		return 0;
	return static_cast<u32>(v >> 32);
}

void spectre_microcode_check(x86_cpu_info* c)
{
	static constexpr unsigned int spec_bits[] = { X86_FEATURE_IBRS, X86_FEATURE_IBPB, X86_FEATURE_STIBP,
						      X86_FEATURE_SPEC_CTRL, X86_FEATURE_INTEL_STIBP };
	bool any = false;
	for (unsigned int b : spec_bits)
		any |= cpu_has(c, b);
	if (!any || cpu_has(c, X86_FEATURE_HYPERVISOR) || c->family != 6)
		return;
	if (!intel_spectre_microcode_bad(c->model, c->stepping, c->microcode))
		return;
	pr_warn("Intel Spectre v2 broken microcode detected; disabling Speculation Control\n");
	static constexpr unsigned int cleared[] = { X86_FEATURE_IBRS,	     X86_FEATURE_IBPB,
						    X86_FEATURE_STIBP,	     X86_FEATURE_SPEC_CTRL,
						    X86_FEATURE_MSR_SPEC_CTRL, X86_FEATURE_INTEL_STIBP,
						    X86_FEATURE_SSBD,	     X86_FEATURE_SPEC_CTRL_SSBD };
	for (unsigned int b : cleared)
		setup_cpu_feature_clear(b);
}

// Memory encryption: keys taken by the firmware shrink the usable
// physical address bits.
void tme_check(x86_cpu_info* c)
{
	u64 tme = 0;
	if (cpu_probe->read_msr_safe(MSR_TME_ACTIVATE, &tme) || (tme & 3) != 3) {
		pr_info_once("x86/tme: not enabled by BIOS\n");
		cpu_feature_clear(c, X86_FEATURE_TME);
		return;
	}
	pr_info_once("x86/tme: enabled by BIOS\n");
	unsigned int keyid_bits = (tme >> 32) & 0xf;
	if (keyid_bits) {
		c->phys_bits = static_cast<u8>(c->phys_bits - keyid_bits);
		pr_info_once("x86/mktme: BIOS enabled: x86_phys_bits reduced by %d\n", keyid_bits);
	}
}

} // namespace

bool intel_spectre_microcode_bad(u8 model, u8 stepping, u32 microcode)
{
	for (const bad_microcode& b : spectre_bad_microcode)
		if (b.model == model && b.stepping == stepping)
			return microcode <= b.revision;
	return false;
}

bool vendor_msr_bit(u32 msr, unsigned int bit, bool on)
{
	u64 v;
	if (cpu_probe->read_msr_safe(msr, &v))
		return false;
	u64 next = on ? v | (1ULL << bit) : v & ~(1ULL << bit);
	return next == v || !cpu_probe->write_msr_safe(msr, next);
}

void cpu_detect_arch_perfmon(x86_cpu_info* c)
{
	if (c->cpuid_level <= 9)
		return;
	cpuid_regs r = cpuid_of(0xa);
	if ((r.eax & 0xff) && ((r.eax >> 8) & 0xff) > 1)
		set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
}

void intel_early_init(x86_cpu_info* c)
{
	if ((c->family == 0xf && c->model >= 3) || (c->family == 6 && c->model >= 0xe))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	if (c->family >= 6 && !cpu_has(c, X86_FEATURE_IA64))
		c->microcode = microcode_revision_read();
	spectre_microcode_check(c);

	if (c->family == 6 && c->model == 0x1c && c->stepping <= 2 && c->microcode <= 0x20d) {
		pr_warn("Atom PSE erratum detected, BIOS microcode update recommended\n");
		cpu_feature_clear(c, X86_FEATURE_PSE);
	}
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
	if (c->family == 0xf && c->model == 3 && (c->stepping == 3 || c->stepping == 4))
		c->phys_bits = 36;
	if (c->power & (1u << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
	if (is_model(c, 6, { 0x27, 0x35, 0x4a, 0x75 }))
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC_S3);
	if (c->family == 6 && c->model >= 1 && c->model <= 0xe)
		cpu_feature_clear(c, X86_FEATURE_PAT);

	if (c->family > 6 || (c->family == 6 && c->model > 0xc)) {
		u64 misc = 0;
		if (!cpu_probe->read_msr_safe(MSR_IA32_MISC_ENABLE, &misc) && !(misc & 1)) {
			pr_info("Disabled fast string operations\n");
			setup_cpu_feature_clear(X86_FEATURE_REP_GOOD);
			setup_cpu_feature_clear(X86_FEATURE_ERMS);
		}
	}
	if (c->family == 5 && c->model == 9) {
		pr_info("Disabling PGE capability bit\n");
		setup_cpu_feature_clear(X86_FEATURE_PGE);
	}
	if (is_model(c, 6, { 0x0e, 0x0f, 0x16, 0x17, 0x1a, 0x1d, 0x1e, 0x1f, 0x25, 0x2a, 0x2c, 0x2e }))
		cpu_feature_clear(c, X86_FEATURE_SELFSNOOP);
	if (cpu_has(c, X86_FEATURE_TME))
		tme_check(c);
}

// The VMX capability MSRs, in the order of x86_cpu_info::vmx_caps' sources.
static void vmx_caps_read(x86_cpu_info* c)
{
	constexpr u32 MSR_VMX_PINBASED = 0x481, MSR_VMX_PROCBASED = 0x482, MSR_VMX_PROCBASED2 = 0x48b,
		      MSR_VMX_EPT_VPID = 0x48c, MSR_VMX_VMFUNC = 0x491, MSR_VMX_PROCBASED3 = 0x492;
	u64 pin = 0, proc = 0, proc2 = 0, ept = 0, vmfunc = 0, proc3 = 0;
	cpu_probe->read_msr_safe(MSR_VMX_PINBASED, &pin);
	cpu_probe->read_msr_safe(MSR_VMX_PROCBASED, &proc);
	// The allowed-1 settings are the high halves.
	u32 proc_allowed = static_cast<u32>(proc >> 32);
	if (proc_allowed & (1u << 31))
		cpu_probe->read_msr_safe(MSR_VMX_PROCBASED2, &proc2);
	u32 proc2_allowed = static_cast<u32>(proc2 >> 32);
	if (proc2_allowed & ((1u << 1) | (1u << 5)))
		cpu_probe->read_msr_safe(MSR_VMX_EPT_VPID, &ept);
	if (proc2_allowed & (1u << 13))
		cpu_probe->read_msr_safe(MSR_VMX_VMFUNC, &vmfunc);
	if (proc_allowed & (1u << 17))
		cpu_probe->read_msr_safe(MSR_VMX_PROCBASED3, &proc3);
	c->vmx_caps[0] = proc_allowed;
	c->vmx_caps[1] = proc2_allowed;
	c->vmx_caps[2] = static_cast<u32>(pin >> 32);
	c->vmx_caps[3] = static_cast<u32>(ept);
	c->vmx_caps[4] = static_cast<u32>(proc3);

	bool tpr_shadow = proc_allowed & (1u << 21);
	if (tpr_shadow)
		set_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	if (tpr_shadow && (proc2_allowed & 1))
		set_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
	if (proc2_allowed & (1u << 1)) {
		set_cpu_cap(c, X86_FEATURE_EPT);
		if (ept & (1ULL << 21))
			set_cpu_cap(c, X86_FEATURE_EPT_AD);
	}
	if (proc2_allowed & (1u << 5))
		set_cpu_cap(c, X86_FEATURE_VPID);
	if (c->vmx_caps[2] & (1u << 5))
		set_cpu_cap(c, X86_FEATURE_VNMI);
}

void feature_control_init(x86_cpu_info* c)
{
	u64 ctl;
	if (cpu_probe->read_msr_safe(MSR_IA32_FEAT_CTL, &ctl)) {
		cpu_feature_clear(c, X86_FEATURE_VMX);
		cpu_feature_clear(c, X86_FEATURE_SGX);
		return;
	}
	// An unlocked register is locked with nothing enabled: this kernel
	// runs no guests and no enclaves.
	if (!(ctl & FEAT_CTL_LOCKED)) {
		ctl = FEAT_CTL_LOCKED;
		cpu_probe->write_msr_safe(MSR_IA32_FEAT_CTL, ctl);
	}
	set_cpu_cap(c, X86_FEATURE_MSR_FEAT_CTL);
	if (cpu_has(c, X86_FEATURE_VMX)) {
		if (!(ctl & FEAT_CTL_VMX_OUTSIDE_SMX))
			cpu_feature_clear(c, X86_FEATURE_VMX);
		else
			vmx_caps_read(c);
	}
	if (!(ctl & FEAT_CTL_SGX_ENABLED))
		cpu_feature_clear(c, X86_FEATURE_SGX);
}

static void misc_features_init(x86_cpu_info* c)
{
	u64 misc;
	if (cpu_probe->read_msr_safe(MSR_MISC_FEATURES_ENABLES, &misc))
		return;
	u64 shadow = 0;
	u64 platform;
	if (!cpu_probe->read_msr_safe(MSR_PLATFORM_INFO, &platform) && (platform & (1ULL << 31)))
		set_cpu_cap(c, X86_FEATURE_CPUID_FAULT);
	if (is_model(c, 6, { 0x57, 0x85 }) && !ring3mwait_disabled) {
		set_cpu_cap(c, X86_FEATURE_RING3MWAIT);
		shadow |= 1 << 1;
	}
	cpu_probe->write_msr_safe(MSR_MISC_FEATURES_ENABLES, shadow);
}

void intel_init(x86_cpu_info* c)
{
	intel_early_init(c);
	cpu_detect_arch_perfmon(c);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	if (boot_cpu_has(X86_FEATURE_DTS)) {
		u64 misc = 0;
		if (!cpu_probe->read_msr_safe(MSR_IA32_MISC_ENABLE, &misc)) {
			if (!(misc & (1u << 11)))
				set_cpu_cap(c, X86_FEATURE_BTS);
			if (!(misc & (1u << 12)))
				set_cpu_cap(c, X86_FEATURE_PEBS);
		}
	}
	if (boot_cpu_has(X86_FEATURE_CLFLUSH) && is_model(c, 6, { 0x1d, 0x2e, 0x2f }))
		set_cpu_cap(c, X86_BUG_CLFLUSH_MONITOR);
	if (boot_cpu_has(X86_FEATURE_MONITOR) && is_model(c, 6, { 0x5c, 0xbd }))
		set_cpu_cap(c, X86_BUG_MONITOR);
	if (c->family == 0xf)
		c->cache_alignment = c->clflush_size * 2;
	if (c->family == 6)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	feature_control_init(c);
	misc_features_init(c);
}

// --- Leaf-2 TLB descriptors -------------------------------------------------

namespace {

enum tlb_kind : u8 {
	ITLB_4K = 0x01, ITLB_4M = 0x02, ITLB_2M_4M = 0x03, ITLB_ALL = 0x05,
	DTLB_4K = 0x11, DTLB_4M = 0x12, DTLB_2M_4M = 0x13, DTLB_4K_4M = 0x14, DTLB_1G = 0x16, DTLB_2M_4M_1G = 0x17,
	DTLB0_4K = 0x21, DTLB0_4M = 0x22, DTLB0_2M_4M = 0x23,
	STLB_4K = 0x41, STLB_4K_2M = 0x42,
};

struct tlb_descriptor {
	u8 descriptor;
	u8 kind;
	u16 entries;
};

constexpr tlb_descriptor tlb_descriptors[] = {
	{ 0x01, ITLB_4K, 32 },	   { 0x02, ITLB_4M, 2 },	{ 0x03, DTLB_4K, 64 },	    { 0x04, DTLB_4M, 8 },
	{ 0x05, DTLB_4M, 32 },	   { 0x0b, ITLB_4M, 4 },	{ 0x4f, ITLB_4K, 32 },	    { 0x50, ITLB_ALL, 64 },
	{ 0x51, ITLB_ALL, 128 },   { 0x52, ITLB_ALL, 256 },	{ 0x55, ITLB_2M_4M, 7 },    { 0x56, DTLB0_4M, 16 },
	{ 0x57, DTLB0_4K, 16 },	   { 0x59, DTLB0_4K, 16 },	{ 0x5a, DTLB0_2M_4M, 32 },  { 0x5b, DTLB_4K_4M, 64 },
	{ 0x5c, DTLB_4K_4M, 128 }, { 0x5d, DTLB_4K_4M, 256 },	{ 0x61, ITLB_4K, 48 },	    { 0x63, DTLB_2M_4M_1G, 4 },
	{ 0x6b, DTLB_4K, 256 },	   { 0x6c, DTLB_2M_4M, 128 },	{ 0x6d, DTLB_1G, 16 },	    { 0x76, ITLB_2M_4M, 8 },
	{ 0xb0, ITLB_4K, 128 },	   { 0xb1, ITLB_2M_4M, 4 },	{ 0xb2, ITLB_4K, 64 },	    { 0xb3, DTLB_4K, 128 },
	{ 0xb4, DTLB_4K, 256 },	   { 0xb5, ITLB_4K, 64 },	{ 0xb6, ITLB_4K, 128 },	    { 0xba, DTLB_4K, 64 },
	{ 0xc0, DTLB_4K_4M, 8 },   { 0xc1, STLB_4K_2M, 1024 },	{ 0xc2, DTLB_2M_4M, 16 },   { 0xca, STLB_4K, 512 },
};
static_assert(ARRAY_SIZE(tlb_descriptors) == 36);

void raise(u16* counter, u16 entries)
{
	if (*counter < entries)
		*counter = entries;
}

} // namespace

void intel_tlb_descriptor(u8 descriptor, u16* dtlb_1g_pass)
{
	const tlb_descriptor* d = nullptr;
	for (const tlb_descriptor& t : tlb_descriptors)
		if (t.descriptor == descriptor) {
			d = &t;
			break;
		}
	if (!d)
		return;
	u16 n = d->entries;
	switch (d->kind) {
	case ITLB_4K: raise(&tlb_lli_4k, n); break;
	case ITLB_4M: raise(&tlb_lli_4m, n); break;
	case ITLB_2M_4M: raise(&tlb_lli_2m, n); raise(&tlb_lli_4m, n); break;
	case ITLB_ALL: raise(&tlb_lli_4k, n); raise(&tlb_lli_2m, n); raise(&tlb_lli_4m, n); break;
	case DTLB_4K: case DTLB0_4K: raise(&tlb_lld_4k, n); break;
	case DTLB_4M: case DTLB0_4M: raise(&tlb_lld_4m, n); break;
	case DTLB_2M_4M: case DTLB0_2M_4M: raise(&tlb_lld_2m, n); raise(&tlb_lld_4m, n); break;
	case DTLB_4K_4M: raise(&tlb_lld_4k, n); raise(&tlb_lld_4m, n); break;
	case DTLB_1G: raise(dtlb_1g_pass, n); break;
	case DTLB_2M_4M_1G:
		raise(&tlb_lld_2m, 32);
		raise(&tlb_lld_4m, 32);
		raise(dtlb_1g_pass, n);
		break;
	case STLB_4K: raise(&tlb_lli_4k, n); raise(&tlb_lld_4k, n); break;
	case STLB_4K_2M:
		raise(&tlb_lli_4k, n); raise(&tlb_lli_2m, n); raise(&tlb_lli_4m, n);
		raise(&tlb_lld_4k, n); raise(&tlb_lld_2m, n); raise(&tlb_lld_4m, n);
		break;
	}
}

void intel_detect_tlb(x86_cpu_info* c)
{
	if (c->cpuid_level < 2)
		return;
	unsigned int passes = 1;
	for (unsigned int pass = 0; pass < passes; pass++) {
		cpuid_regs r = cpuid_of(2);
		if (pass == 0)
			passes = r.eax & 0xff;
		u32 regs[4] = { r.eax, r.ebx, r.ecx, r.edx };
		u16 dtlb_1g = 0;
		for (unsigned int i = 0; i < 4; i++) {
			if (regs[i] & (1u << 31))
				continue;
			// The low byte of EAX is the pass count, not a descriptor.
			for (unsigned int byte = i == 0 ? 1 : 0; byte < 4; byte++) {
				u8 d = static_cast<u8>(regs[i] >> (8 * byte));
				if (d)
					intel_tlb_descriptor(d, &dtlb_1g);
			}
		}
		raise(&tlb_lld_1g, dtlb_1g);
	}
}

} // namespace tarvo
