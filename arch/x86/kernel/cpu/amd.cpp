// AMD and Hygon processor set-up: early capability fix-ups, the boot
// processor's generation and store-bypass decisions, per-processor errata
// work-arounds, the last-level TLB sizes and the breakpoint address masks.
#include <asm/cpu_bugs.h>
#include <asm/cpu_setup.h>
#include <asm/cpu_vendor.h>
#include <asm/pci-direct.h>
#include <tarvo/compiler.h>
#include <tarvo/printk.h>

namespace tarvo {

u64 ls_cfg_base;
u64 ls_cfg_ssbd_mask;

namespace {

constexpr unsigned int X86_FEATURE_MCE = feature(0, 7);
constexpr unsigned int X86_FEATURE_PBE = feature(0, 31);
constexpr unsigned int X86_FEATURE_ZEN5 = feature(3, 5);
constexpr unsigned int X86_FEATURE_LAHF_LM = feature(6, 0);
constexpr unsigned int X86_FEATURE_3DNOWPREFETCH = feature(6, 8);
constexpr unsigned int X86_FEATURE_XENPV = feature(8, 16);
constexpr unsigned int X86_FEATURE_ZEN2 = feature(11, 28);
constexpr unsigned int X86_FEATURE_ZEN3 = feature(11, 29);
constexpr unsigned int X86_FEATURE_ZEN4 = feature(11, 30);
constexpr unsigned int X86_FEATURE_ZEN1 = feature(11, 31);
constexpr unsigned int X86_FEATURE_FSRS = feature(12, 11);
constexpr unsigned int X86_FEATURE_IRPERF = feature(13, 1);
constexpr unsigned int X86_FEATURE_XSAVEERPTR = feature(13, 2);
constexpr unsigned int X86_FEATURE_V_VMSAVE_VMLOAD = feature(15, 15);
constexpr unsigned int X86_FEATURE_FSRM = feature(18, 4);
constexpr unsigned int X86_FEATURE_SME = feature(19, 0);
constexpr unsigned int X86_FEATURE_SEV = feature(19, 1);
constexpr unsigned int X86_FEATURE_SEV_ES = feature(19, 3);
constexpr unsigned int X86_FEATURE_SEV_SNP = feature(19, 4);
constexpr unsigned int X86_BUG_TLB_MMATCH = bug(3);
constexpr unsigned int X86_BUG_FXSAVE_LEAK = bug(6);
constexpr unsigned int X86_BUG_SYSRET_SS_ATTRS = bug(8);
constexpr unsigned int X86_BUG_SWAPGS_FENCE = bug(11);
constexpr unsigned int X86_BUG_AMD_E400 = bug(13);
constexpr unsigned int X86_BUG_DIV0 = bug(33);

constexpr u32 MSR_PATCH_LEVEL = 0x8b;
constexpr u32 MSR_PRED_CMD = 0x49;
constexpr u32 MSR_SYSCFG = 0xc0010010;
constexpr u32 MSR_HWCR = 0xc0010015;
constexpr u32 MSR_VM_CR = 0xc0010114;
constexpr u32 MSR_LS_CFG = 0xc0011020;
constexpr u32 MSR_DE_CFG = 0xc0011029;
constexpr u32 MSR_CPUID_7_OVERRIDE = 0xc0011002;
constexpr u32 MSR_CPUID_1_OVERRIDE = 0xc0011004;

cpuid_regs cpuid_of(u32 leaf)
{
	cpuid_regs r{};
	cpu_probe->cpuid(leaf, 0, &r);
	return r;
}

bool in_range(unsigned int v, unsigned int lo, unsigned int hi) { return v >= lo && v <= hi; }

void power_bits(x86_cpu_info* c)
{
	if (c->power & (1u << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
	if (c->power & (1u << 12))
		set_cpu_cap(c, X86_FEATURE_ACC_POWER);
	if (c->power & (1u << 14))
		set_cpu_cap(c, X86_FEATURE_RAPL);
}

u32 patch_level()
{
	u64 v = 0;
	cpu_probe->read_msr_safe(MSR_PATCH_LEVEL, &v);
	return static_cast<u32>(v);
}

// Memory encryption the firmware did not switch on is not offered; the key
// bits of an enabled one come off the physical address width.
void memory_encryption_check(x86_cpu_info* c)
{
	if (!cpu_has(c, X86_FEATURE_SME) && !cpu_has(c, X86_FEATURE_SEV))
		return;
	u64 syscfg = 0;
	bool enabled = !cpu_probe->read_msr_safe(MSR_SYSCFG, &syscfg) && (syscfg & (1ULL << 23));
	if (enabled) {
		c->phys_bits = static_cast<u8>(c->phys_bits - ((cpuid_of(0x8000001f).ebx >> 6) & 0x3f));
		setup_cpu_feature_clear(X86_FEATURE_SME);
		u64 hwcr = 0;
		cpu_probe->read_msr_safe(MSR_HWCR, &hwcr);
		if (hwcr & 1)
			return;
	} else {
		setup_cpu_feature_clear(X86_FEATURE_SME);
	}
	setup_cpu_feature_clear(X86_FEATURE_SEV);
	setup_cpu_feature_clear(X86_FEATURE_SEV_ES);
	setup_cpu_feature_clear(X86_FEATURE_SEV_SNP);
}

void tsc_p0_check(const x86_cpu_info* c)
{
	u64 hwcr = 0;
	if (!cpu_has(c, X86_FEATURE_CONSTANT_TSC))
		return;
	if (!cpu_probe->read_msr_safe(MSR_HWCR, &hwcr) && !(hwcr & (1ULL << 24)))
		pr_warn("[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
}

void ls_cfg_ssbd_init(unsigned int bit)
{
	if (boot_cpu_has(X86_FEATURE_AMD_SSBD) || boot_cpu_has(X86_FEATURE_VIRT_SSBD))
		return;
	if (cpu_probe->read_msr_safe(MSR_LS_CFG, &ls_cfg_base))
		return;
	vendor_force(X86_FEATURE_LS_CFG_SSBD);
	vendor_force(X86_FEATURE_SSBD);
	ls_cfg_ssbd_mask = 1ULL << bit;
}

struct revision_entry {
	u32 key;
	u32 revision;
};

constexpr revision_entry tsa_fixed[] = {
	{ 0xa0011, 0x0a0011d7 }, { 0xa0012, 0x0a00123b }, { 0xa0082, 0x0a00820d }, { 0xa1011, 0x0a10114c },
	{ 0xa1012, 0x0a10124c }, { 0xa1081, 0x0a108109 }, { 0xa2010, 0x0a20102e }, { 0xa2012, 0x0a201211 },
	{ 0xa4041, 0x0a404108 }, { 0xa5000, 0x0a500012 }, { 0xa6012, 0x0a60120a }, { 0xa7041, 0x0a704108 },
	{ 0xa7052, 0x0a705208 }, { 0xa7080, 0x0a708008 }, { 0xa70c0, 0x0a70c008 }, { 0xaa002, 0x0aa00216 },
};

constexpr revision_entry zen5_rdseed_fixed[] = {
	{ 0xb0021, 0x0b00215a }, { 0xb0081, 0x0b008121 }, { 0xb1010, 0x0b101054 },
	{ 0xb2040, 0x0b204037 }, { 0xb4040, 0x0b404035 }, { 0xb4041, 0x0b404108 },
	{ 0xb6000, 0x0b600037 }, { 0xb6080, 0x0b608038 }, { 0xb7000, 0x0b700037 },
};

template <unsigned long N> bool revision_at_least(const revision_entry (&table)[N], const x86_cpu_info* c)
{
	u32 key = amd_cpu_key(c->family, c->model, c->stepping);
	for (const revision_entry& e : table)
		if (e.key == key)
			return c->microcode >= e.revision;
	return false;
}

constexpr x86_cpu_desc xsaves_microcode[] = {
	{ 0x17, X86_VENDOR_AMD, 0x01, 0x2, 0x0800126e },
	{ 0x17, X86_VENDOR_AMD, 0x31, 0x0, 0x08301052 },
	{},
};

void xsaves_microcode_check(x86_cpu_info* c)
{
	if (!x86_cpu_has_min_microcode_rev(xsaves_microcode))
		cpu_feature_clear(c, X86_FEATURE_XSAVES);
}

void rdseed_disable(x86_cpu_info* c)
{
	cpu_feature_clear(c, X86_FEATURE_RDSEED);
	vendor_msr_bit(MSR_CPUID_7_OVERRIDE, 18, false);
}

void hide_rdrand(x86_cpu_info* c)
{
	if (!(cpuid_of(1).ecx & (1u << 30)) || rdrand_force)
		return;
	vendor_msr_bit(MSR_CPUID_1_OVERRIDE, 62, false);
	if (cpuid_of(1).ecx & (1u << 30)) {
		pr_info_once("BIOS may not properly restore RDRAND after suspend, but hypervisor does not support "
			     "hiding RDRAND via CPUID.\n");
		return;
	}
	cpu_feature_clear(c, X86_FEATURE_RDRAND);
	pr_info_once("BIOS may not properly restore RDRAND after suspend, hiding RDRAND via CPUID. Use "
		     "rdrand=force to reenable.\n");
}

void family_errata(x86_cpu_info* c)
{
	bool guest = cpu_has(c, X86_FEATURE_HYPERVISOR);
	switch (c->family) {
	case 0xf: {
		u32 sig = cpuid_of(1).eax;
		if (in_range(sig, 0xf48, 0xf4f) || sig >= 0xf58)
			set_cpu_cap(c, X86_FEATURE_REP_GOOD);
		// The LAHF fix needs the K8 register-block MSR access, which only
		// bare metal of that age has; a guest keeps what CPUID says.
		if (c->model <= 0x13 && cpu_has(c, X86_FEATURE_LAHF_LM) && !guest)
			cpu_feature_clear(c, X86_FEATURE_LAHF_LM);
		if (!c->model_id[0])
			__builtin_memcpy(c->model_id, "Hammer", 7);
		vendor_msr_bit(MSR_HWCR, 6, true);
		set_cpu_cap(c, X86_BUG_SWAPGS_FENCE);
		if (c->model > 0x41 || (c->model == 0x41 && c->stepping >= 2))
			vendor_force(X86_BUG_AMD_E400);
		break;
	}
	case 0x10:
		vendor_msr_bit(0xc0010048, 10, true);
		vendor_msr_bit(0xc001102a, 24, false);
		set_cpu_cap(c, X86_BUG_TLB_MMATCH);
		if (c->model > 2 || (c->model == 2 && c->stepping != 0))
			vendor_force(X86_BUG_AMD_E400);
		break;
	case 0x12:
		vendor_msr_bit(MSR_DE_CFG, 31, true);
		break;
	case 0x15:
		if (in_range(c->model, 0x02, 0x1f)) {
			u64 v;
			if (!cpu_probe->read_msr_safe(0xc0011021, &v) && !(v & 0x1e))
				cpu_probe->write_msr_safe(0xc0011021, v | 0x1e);
		}
		hide_rdrand(c);
		break;
	case 0x16:
		hide_rdrand(c);
		break;
	}
}

void generation_errata(x86_cpu_info* c)
{
	bool guest = cpu_has(c, X86_FEATURE_HYPERVISOR);
	if (boot_cpu_has(X86_FEATURE_ZEN1)) {
		xsaves_microcode_check(c);
		if (!guest && !cpu_has(c, X86_FEATURE_CPB))
			set_cpu_cap(c, X86_FEATURE_CPB);
		printk_once(KERN_NOTICE "AMD Zen1 DIV0 bug detected. Disable SMT for full protection.\n");
		vendor_force(X86_BUG_DIV0);
		if (c->model <= 0x2f) {
			vendor_msr_bit(MSR_HWCR, 30, false);
			cpu_feature_clear(c, X86_FEATURE_IRPERF);
		}
		printk_once(KERN_NOTICE "AMD Zen1 FPDSS bug detected, enabling mitigation.\n");
		vendor_msr_bit(0xc0011028, 9, true);
	} else if (boot_cpu_has(X86_FEATURE_ZEN2)) {
		xsaves_microcode_check(c);
		amd_zenbleed_check(c);
		if (c->model == 0x47 && c->stepping == 0) {
			rdseed_disable(c);
			pr_emerg("RDSEED is not reliable on this platform; disabling.\n");
		}
		if (!guest)
			vendor_msr_bit(0xc001102e, 33, true);
	} else if (boot_cpu_has(X86_FEATURE_ZEN3)) {
		if (!guest)
			set_cpu_cap(c, X86_FEATURE_BTC_NO);
	} else if (boot_cpu_has(X86_FEATURE_ZEN4)) {
		if (!guest)
			vendor_msr_bit(0xc001102e, 5, true);
		if (in_range(c->model, 0x18, 0x1f) || in_range(c->model, 0x60, 0x7f))
			cpu_feature_clear(c, X86_FEATURE_V_VMSAVE_VMLOAD);
	} else if (boot_cpu_has(X86_FEATURE_ZEN5)) {
		if (!revision_at_least(zen5_rdseed_fixed, &boot_cpu_data)) {
			rdseed_disable(c);
			printk_once(KERN_EMERG "RDSEED32 is broken. Disabling the corresponding CPUID bit.\n");
		}
	}
}

void svm_check(x86_cpu_info* c)
{
	u64 vm_cr;
	if (!cpu_has(c, X86_FEATURE_SVM))
		return;
	if (!cpu_probe->read_msr_safe(MSR_VM_CR, &vm_cr) && (vm_cr & (1u << 4))) {
		printk_once(KERN_NOTICE "SVM disabled (by BIOS) in MSR_VM_CR\n");
		cpu_feature_clear(c, X86_FEATURE_SVM);
	}
}

// LFENCE is made dispatch-serialising where it is not already.
void lfence_serialise(x86_cpu_info* c, bool always)
{
	if (!always && cpu_has(c, X86_FEATURE_LFENCE_RDTSC))
		return;
	vendor_msr_bit(MSR_DE_CFG, 1, true);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
}

} // namespace

u32 amd_cpu_key(unsigned int family, unsigned int model, unsigned int stepping)
{
	return ((family - 0xf) & 0xff) << 16 | ((model >> 4) & 0xf) << 12 | (model & 0xf) << 4 | (stepping & 0xf);
}

bool amd_tsa_microcode_ok(const x86_cpu_info* c) { return revision_at_least(tsa_fixed, c); }

zen_generation amd_zen_generation(unsigned int family, unsigned int model)
{
	struct range {
		u8 family, lo, hi;
		zen_generation gen;
	};
	static constexpr range ranges[] = {
		{ 0x17, 0x00, 0x2f, zen_generation::zen1 }, { 0x17, 0x50, 0x5f, zen_generation::zen1 },
		{ 0x17, 0x30, 0x4f, zen_generation::zen2 }, { 0x17, 0x60, 0x7f, zen_generation::zen2 },
		{ 0x17, 0x90, 0x91, zen_generation::zen2 }, { 0x17, 0xa0, 0xaf, zen_generation::zen2 },
		{ 0x19, 0x00, 0x0f, zen_generation::zen3 }, { 0x19, 0x20, 0x5f, zen_generation::zen3 },
		{ 0x19, 0x10, 0x1f, zen_generation::zen4 }, { 0x19, 0x60, 0xaf, zen_generation::zen4 },
		{ 0x1a, 0x00, 0x2f, zen_generation::zen5 }, { 0x1a, 0x40, 0x4f, zen_generation::zen5 },
		{ 0x1a, 0x60, 0x7f, zen_generation::zen5 }, { 0x1a, 0xd0, 0xd7, zen_generation::zen5 },
	};
	if (family != 0x17 && family != 0x19 && family != 0x1a)
		return zen_generation::none;
	for (const range& r : ranges)
		if (r.family == family && in_range(model, r.lo, r.hi))
			return r.gen;
	return zen_generation::unknown;
}

u32 amd_zenbleed_fixed_revision(unsigned int model)
{
	if (in_range(model, 0x30, 0x3f))
		return 0x0830107b;
	if (in_range(model, 0x60, 0x67))
		return 0x0860010c;
	if (in_range(model, 0x68, 0x6f))
		return 0x08608107;
	if (in_range(model, 0x70, 0x7f))
		return 0x08701033;
	if (in_range(model, 0xa0, 0xaf))
		return 0x08a00009;
	return 0;
}

void amd_zenbleed_check(x86_cpu_info* c)
{
	if (cpu_has(c, X86_FEATURE_HYPERVISOR) || !cpu_has(c, X86_FEATURE_AVX))
		return;
	u32 fixed = amd_zenbleed_fixed_revision(boot_cpu_data.model);
	if (fixed && c->microcode >= fixed) {
		vendor_msr_bit(MSR_DE_CFG, 9, false);
		return;
	}
	printk_once(KERN_NOTICE "Zenbleed: please update your microcode for the most optimal fix\n");
	vendor_msr_bit(MSR_DE_CFG, 9, true);
}

void amd_early_init(x86_cpu_info* c)
{
	if (c->family > 0xe)
		set_cpu_cap(c, X86_FEATURE_K8);
	c->microcode = patch_level();
	power_bits(c);
	set_cpu_cap(c, X86_FEATURE_SYSCALL32);
	if (boot_cpu_has(X86_FEATURE_APIC)) {
		if (c->family > 0x16)
			set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
		else if (c->family >= 0xf && (read_pci_config(0, 0x18, 0, 0x68) & (3u << 17)) == (3u << 17))
			set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
	}
	set_cpu_cap(c, X86_FEATURE_VMMCALL);
	if (c->family == 0x16 && c->model <= 0xf)
		vendor_msr_bit(MSR_LS_CFG, 15, true);
	memory_encryption_check(c);

	if (cpu_has(c, X86_FEATURE_HYPERVISOR) || cpu_has(c, X86_FEATURE_IBPB_BRTYPE))
		return;
	if (c->family == 0x17 && boot_cpu_has(X86_FEATURE_AMD_IBPB)) {
		vendor_force(X86_FEATURE_IBPB_BRTYPE);
	} else if (c->family >= 0x19 && !cpu_probe->write_msr_safe(MSR_PRED_CMD, 0x80)) {
		vendor_force(X86_FEATURE_IBPB_BRTYPE);
		vendor_force(X86_FEATURE_SBPB);
	}
}

void amd_bsp_init(x86_cpu_info* c)
{
	if (c->family > 0x10 || (c->family == 0x10 && c->model > 1))
		tsc_p0_check(c);
	// The family-15h mapping alignment and the MONITORX delay loop belong to
	// the memory-map and delay code.
	if (c->family == 0x15)
		ls_cfg_ssbd_init(54);
	else if (c->family == 0x16)
		ls_cfg_ssbd_init(33);
	else if (c->family == 0x17)
		ls_cfg_ssbd_init(10);

	static constexpr unsigned int generation_flag[] = { 0, X86_FEATURE_ZEN1, X86_FEATURE_ZEN2, X86_FEATURE_ZEN3,
							    X86_FEATURE_ZEN4, X86_FEATURE_ZEN5 };
	zen_generation gen = amd_zen_generation(c->family, c->model);
	if (gen == zen_generation::none)
		return;
	if (gen == zen_generation::unknown) {
		pr_warn_once("Family 0x%x, model: 0x%x??\n", c->family, c->model);
		return;
	}
	vendor_force(generation_flag[static_cast<unsigned int>(gen)]);
	if (cpu_has(c, X86_FEATURE_SEV_SNP))
		setup_cpu_feature_clear(X86_FEATURE_SEV_SNP);
	if (cpu_has(c, X86_FEATURE_HYPERVISOR))
		return;
	if (gen == zen_generation::zen3 || gen == zen_generation::zen4) {
		if (amd_tsa_microcode_ok(c))
			vendor_force(X86_FEATURE_VERW_CLEAR);
	} else {
		vendor_force(X86_FEATURE_TSA_SQ_NO);
		vendor_force(X86_FEATURE_TSA_L1_NO);
	}
}

void amd_init(x86_cpu_info* c)
{
	amd_early_init(c);
	clear_cpu_cap_bit(c, X86_FEATURE_PBE);
	if (c->family > 0xf)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	if (cpu_has(c, X86_FEATURE_FSRM))
		set_cpu_cap(c, X86_FEATURE_FSRS);
	if (c->family <= 5)
		cpu_feature_clear(c, X86_FEATURE_MCE);
	family_errata(c);
	if (c->family > 0x16)
		vendor_force(X86_FEATURE_ZEN);
	generation_errata(c);
	if (c->family > 5 && !cpu_has(c, X86_FEATURE_XSAVEERPTR))
		set_cpu_cap(c, X86_BUG_FXSAVE_LEAK);
	cpu_read_cache_sizes(c);
	svm_check(c);
	lfence_serialise(c, false);
	if (c->family > 0x11)
		set_cpu_cap(c, X86_FEATURE_ARAT);
	set_cpu_cap(c, X86_FEATURE_3DNOWPREFETCH);
	if (!cpu_has(c, X86_FEATURE_XENPV))
		set_cpu_cap(c, X86_BUG_SYSRET_SS_ATTRS);
	if (cpu_has(c, X86_FEATURE_IRPERF))
		vendor_msr_bit(MSR_HWCR, 30, true);
	cpu_check_null_seg_base(c);
	// Automatic IBRS (EFER bit 21) is switched on by the speculation-control
	// code when it picks an enhanced mode.
	clear_cpu_cap_bit(c, X86_FEATURE_APIC_MSRS_FENCE);
}

// Last-level TLB sizes from the L1/L2 TLB leaves.
static void tlb_from_leaves(x86_cpu_info* c, bool k8)
{
	cpuid_regs l2 = cpuid_of(0x80000006);
	cpuid_regs l1 = cpuid_of(0x80000005);
	tlb_lli_4k = l2.ebx & 0xfff;
	tlb_lld_4k = (l2.ebx >> 16) & 0xfff;
	u32 eax = k8 ? l1.eax : l2.eax;
	u32 mask = k8 ? 0xff : 0xfff;
	tlb_lld_2m = (eax >> 16) & mask;
	if (!tlb_lld_2m)
		tlb_lld_2m = (l1.eax >> 16) & 0xff;
	tlb_lld_4m = tlb_lld_2m >> 1;
	tlb_lli_2m = eax & mask;
	if (!tlb_lli_2m) {
		if (c && c->family == 0x15 && c->model <= 0x1f)
			tlb_lli_2m = 1024;
		else
			tlb_lli_2m = l1.eax & 0xff;
	}
	tlb_lli_4m = tlb_lli_2m >> 1;
}

void amd_detect_tlb(x86_cpu_info* c)
{
	if (c->family < 0xf || c->ext_cpuid_level <= 0x80000005)
		return;
	tlb_from_leaves(c, c->family == 0xf);
}

// --- Hygon ----------------------------------------------------------------------

void hygon_early_init(x86_cpu_info* c)
{
	set_cpu_cap(c, X86_FEATURE_K8);
	c->microcode = patch_level();
	power_bits(c);
	set_cpu_cap(c, X86_FEATURE_SYSCALL32);
	if (boot_cpu_has(X86_FEATURE_APIC))
		set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
	set_cpu_cap(c, X86_FEATURE_VMMCALL);
}

void hygon_bsp_init(x86_cpu_info* c)
{
	tsc_p0_check(c);
	ls_cfg_ssbd_init(10);
}

void hygon_init(x86_cpu_info* c)
{
	hygon_early_init(c);
	clear_cpu_cap_bit(c, X86_FEATURE_PBE);
	set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	set_cpu_cap(c, X86_FEATURE_ZEN);
	set_cpu_cap(c, X86_FEATURE_CPB);
	cpu_read_cache_sizes(c);
	svm_check(c);
	lfence_serialise(c, true);
	set_cpu_cap(c, X86_FEATURE_ARAT);
	if (!cpu_has(c, X86_FEATURE_XENPV))
		set_cpu_cap(c, X86_BUG_SYSRET_SS_ATTRS);
	cpu_check_null_seg_base(c);
	clear_cpu_cap_bit(c, X86_FEATURE_APIC_MSRS_FENCE);
}

void hygon_detect_tlb(x86_cpu_info* c)
{
	if (c->ext_cpuid_level <= 0x80000005)
		return;
	tlb_from_leaves(nullptr, false);
}

} // namespace tarvo
