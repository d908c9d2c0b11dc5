// Filling a processor's identification record from CPUID: vendor, family,
// model, capability words, address sizes, brand string, and the rules that
// force, filter and clear capability bits.
#include <asm/cpu_probe.h>
#include <asm/cpu_vendor.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

x86_cpu_info boot_cpu_data;
// Set to the native processor by the boot CPU's early identification.
const cpu_probe_ops* cpu_probe;
const cpu_vendor_ops* cpu_vendors[X86_VENDOR_NUM];
const cpu_vendor_ops* this_cpu_ops;
u32 forced_caps_set[NCAPWORDS];
u32 forced_caps_cleared[NCAPWORDS];
unsigned long loops_per_jiffy;
// Last-level TLB entries, filled by the vendor's TLB hook.
u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;

static cpuid_regs cpuid_read(u32 leaf, u32 subleaf = 0)
{
	cpuid_regs r{};
	cpu_probe->cpuid(leaf, subleaf, &r);
	return r;
}

// --- Vendors ----------------------------------------------------------------

// Each vendor's set-up hooks live in its own file (intel.cpp, amd.cpp,
// centaur.cpp).
static const cpu_vendor_ops intel_cpu_dev = { "Intel", { "GenuineIntel", nullptr }, intel_early_init, nullptr,
					      intel_init, nullptr, intel_detect_tlb, X86_VENDOR_INTEL };
static const cpu_vendor_ops amd_cpu_dev = { "AMD", { "AuthenticAMD", nullptr }, amd_early_init, amd_bsp_init,
					    amd_init, nullptr, amd_detect_tlb, X86_VENDOR_AMD };
static const cpu_vendor_ops hygon_cpu_dev = { "Hygon", { "HygonGenuine", nullptr }, hygon_early_init, hygon_bsp_init,
					      hygon_init, nullptr, hygon_detect_tlb, X86_VENDOR_HYGON };
static const cpu_vendor_ops centaur_cpu_dev = { "Centaur", { "CentaurHauls", nullptr }, centaur_early_init, nullptr,
						centaur_init, nullptr, nullptr, X86_VENDOR_CENTAUR };
static const cpu_vendor_ops zhaoxin_cpu_dev = { "zhaoxin", { "  Shanghai  ", nullptr }, zhaoxin_early_init, nullptr,
						zhaoxin_init, nullptr, nullptr, X86_VENDOR_ZHAOXIN };
static const cpu_vendor_ops default_cpu_dev = { "Unknown", { nullptr, nullptr }, nullptr, nullptr,
						cpu_read_cache_sizes, nullptr, nullptr, X86_VENDOR_UNKNOWN };

static const cpu_vendor_ops* const vendor_list[] = { &intel_cpu_dev, &amd_cpu_dev, &hygon_cpu_dev,
						     &centaur_cpu_dev, &zhaoxin_cpu_dev };

// Slots are indexed by vendor number, so that a record's vendor finds its
// descriptor again.
void cpu_vendors_fill()
{
	for (const cpu_vendor_ops*& slot : cpu_vendors)
		slot = nullptr;
	for (const cpu_vendor_ops* v : vendor_list)
		cpu_vendors[v->vendor] = v;
}

void cpu_select_vendor(x86_cpu_info* c)
{
	static bool warned;
	for (const cpu_vendor_ops* v : cpu_vendors) {
		if (!v)
			continue;
		for (const char* ident : v->ident) {
			if (ident && !strcmp(c->vendor_id, ident)) {
				c->vendor = v->vendor;
				this_cpu_ops = v;
				return;
			}
		}
	}
	if (!warned) {
		warned = true;
		pr_err("CPU: vendor_id '%s' unknown, using generic init.\nCPU: Your system may be unstable.\n",
		       c->vendor_id);
	}
	c->vendor = X86_VENDOR_UNKNOWN;
	this_cpu_ops = &default_cpu_dev;
}

// --- Basic leaves -----------------------------------------------------------

static unsigned int x86_family(u32 sig)
{
	unsigned int family = (sig >> 8) & 0xf;
	if (family == 0xf)
		family += (sig >> 20) & 0xff;
	return family;
}

static unsigned int x86_model(u32 sig)
{
	unsigned int family = x86_family(sig);
	unsigned int model = (sig >> 4) & 0xf;
	if (family >= 0x6)
		model += ((sig >> 16) & 0xf) << 4;
	return model;
}

void cpu_detect_basic(x86_cpu_info* c)
{
	cpuid_regs r = cpuid_read(0);
	c->cpuid_level = static_cast<int>(r.eax);
	__builtin_memcpy(c->vendor_id + 0, &r.ebx, 4);
	__builtin_memcpy(c->vendor_id + 4, &r.edx, 4);
	__builtin_memcpy(c->vendor_id + 8, &r.ecx, 4);
	c->vendor_id[12] = '\0';

	c->family = 4;
	if (c->cpuid_level >= 1) {
		r = cpuid_read(1);
		c->family = static_cast<u8>(x86_family(r.eax));
		c->model = static_cast<u8>(x86_model(r.eax));
		c->stepping = r.eax & 0xf;
		if (r.edx & (1u << 19)) {
			c->clflush_size = static_cast<u16>(((r.ebx >> 8) & 0xff) * 8);
			c->cache_alignment = c->clflush_size;
		}
	}
}

constexpr u32 MSR_IA32_MISC_ENABLE = 0x1a0;
constexpr u64 MISC_ENABLE_LIMIT_CPUID = 1ULL << 22;

void cpu_unlock_cpuid_limit(x86_cpu_info* c)
{
	if (c->vendor != X86_VENDOR_INTEL || c->family <= 5 || (c->family == 6 && c->model <= 0xc))
		return;
	u64 v;
	if (cpu_probe->read_msr_safe(MSR_IA32_MISC_ENABLE, &v) || !(v & MISC_ENABLE_LIMIT_CPUID))
		return;
	if (cpu_probe->write_msr_safe(MSR_IA32_MISC_ENABLE, v & ~MISC_ENABLE_LIMIT_CPUID))
		return;
	if (!cpu_probe->read_msr_safe(MSR_IA32_MISC_ENABLE, &v) && !(v & MISC_ENABLE_LIMIT_CPUID))
		c->cpuid_level = static_cast<int>(cpuid_read(0).eax);
}

// --- Capability words -------------------------------------------------------

enum cpuid_reg : u8 { CPUID_EAX, CPUID_EBX, CPUID_ECX, CPUID_EDX };

struct scattered_bit {
	u16 feature;
	u8 reg;
	u8 bit;
	u32 leaf;
	u32 subleaf;
};

static constexpr scattered_bit scattered_bits[] = {
	{ feature(3, 28), CPUID_ECX, 0, 0x00000006, 0 },  { feature(7, 3), CPUID_ECX, 3, 0x00000006, 0 },
	{ feature(7, 14), CPUID_EBX, 0, 0x00000007, 1 },  { feature(11, 11), CPUID_EDX, 2, 0x00000007, 2 },
	{ feature(21, 2), CPUID_EDX, 4, 0x00000007, 2 },  { feature(11, 0), CPUID_EDX, 1, 0x0000000f, 0 },
	{ feature(11, 1), CPUID_EDX, 0, 0x0000000f, 1 },  { feature(11, 2), CPUID_EDX, 1, 0x0000000f, 1 },
	{ feature(11, 3), CPUID_EDX, 2, 0x0000000f, 1 },  { feature(7, 4), CPUID_EBX, 1, 0x00000010, 0 },
	{ feature(7, 5), CPUID_EBX, 2, 0x00000010, 0 },   { feature(7, 6), CPUID_ECX, 2, 0x00000010, 1 },
	{ feature(7, 15), CPUID_ECX, 2, 0x00000010, 2 },  { feature(7, 18), CPUID_EBX, 3, 0x00000010, 0 },
	{ feature(11, 7), CPUID_ECX, 0, 0x00000010, 3 },  { feature(11, 8), CPUID_EAX, 0, 0x00000012, 0 },
	{ feature(11, 9), CPUID_EAX, 1, 0x00000012, 0 },  { feature(11, 18), CPUID_EAX, 11, 0x00000012, 0 },
	{ feature(7, 8), CPUID_EDX, 7, 0x80000007, 0 },   { feature(7, 2), CPUID_EDX, 9, 0x80000007, 0 },
	{ feature(7, 9), CPUID_EDX, 11, 0x80000007, 0 },  { feature(21, 5), CPUID_EDX, 15, 0x80000007, 0 },
	{ feature(7, 18), CPUID_EBX, 6, 0x80000008, 0 },  { feature(8, 4), CPUID_EBX, 31, 0x8000001f, 0 },
	{ feature(11, 21), CPUID_EBX, 2, 0x80000020, 0 }, { feature(11, 22), CPUID_EBX, 3, 0x80000020, 0 },
	{ feature(21, 11), CPUID_ECX, 1, 0x80000021, 0 }, { feature(21, 12), CPUID_ECX, 2, 0x80000021, 0 },
	{ feature(7, 20), CPUID_EAX, 0, 0x80000022, 0 },  { feature(3, 17), CPUID_EAX, 1, 0x80000022, 0 },
	{ feature(21, 0), CPUID_EAX, 2, 0x80000022, 0 },
};

static u32 cpuid_reg_value(const cpuid_regs& r, u8 reg)
{
	switch (reg) {
	case CPUID_EAX: return r.eax;
	case CPUID_EBX: return r.ebx;
	case CPUID_ECX: return r.ecx;
	default: return r.edx;
	}
}

static void read_scattered_bits(x86_cpu_info* c)
{
	for (const scattered_bit& s : scattered_bits) {
		u32 max = cpuid_read(s.leaf & 0xffff0000).eax;
		if (max < s.leaf || max > (s.leaf | 0xffff))
			continue;
		if (cpuid_reg_value(cpuid_read(s.leaf, s.subleaf), s.reg) & (1u << s.bit))
			set_cpu_cap(c, s.feature);
	}
}

// The speculation-control bits that the two vendors enumerate differently.
static void synthesize_speculation_bits(x86_cpu_info* c)
{
	if (cpu_has(c, X86_FEATURE_SPEC_CTRL)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_IBPB);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_INTEL_STIBP))
		set_cpu_cap(c, X86_FEATURE_STIBP);
	if (cpu_has(c, X86_FEATURE_SPEC_CTRL_SSBD) || cpu_has(c, X86_FEATURE_VIRT_SSBD))
		set_cpu_cap(c, X86_FEATURE_SSBD);
	if (cpu_has(c, X86_FEATURE_AMD_IBRS)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_AMD_IBPB))
		set_cpu_cap(c, X86_FEATURE_IBPB);
	if (cpu_has(c, X86_FEATURE_AMD_STIBP)) {
		set_cpu_cap(c, X86_FEATURE_STIBP);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_AMD_SSBD)) {
		set_cpu_cap(c, X86_FEATURE_SSBD);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
		cpu_feature_clear_deps(c, X86_FEATURE_VIRT_SSBD);
	}
}

void cpu_apply_forced_caps(x86_cpu_info* c)
{
	for (unsigned int i = 0; i < NCAPWORDS; i++) {
		c->capability[i] &= ~forced_caps_cleared[i];
		c->capability[i] |= forced_caps_set[i];
	}
}

void cpu_read_capabilities(x86_cpu_info* c)
{
	if (c->cpuid_level >= 0x1) {
		cpuid_regs r = cpuid_read(1);
		c->capability[4] = r.ecx;
		c->capability[0] = r.edx;
	}
	if (c->cpuid_level >= 0x6)
		c->capability[14] = cpuid_read(6).eax;
	if (c->cpuid_level >= 0x7) {
		cpuid_regs r = cpuid_read(7, 0);
		c->capability[9] = r.ebx;
		c->capability[16] = r.ecx;
		c->capability[18] = r.edx;
		if (r.eax >= 1)
			c->capability[12] = cpuid_read(7, 1).eax;
	}
	if (c->cpuid_level >= 0xd)
		c->capability[10] = cpuid_read(0xd, 1).eax;

	u32 ext = cpuid_read(0x80000000).eax;
	c->ext_cpuid_level = (ext & 0xffff0000) == 0x80000000 ? ext : 0;
	if (c->ext_cpuid_level >= 0x80000001) {
		cpuid_regs r = cpuid_read(0x80000001);
		c->capability[6] = r.ecx;
		c->capability[1] = r.edx;
	}
	if (c->ext_cpuid_level >= 0x80000007) {
		cpuid_regs r = cpuid_read(0x80000007);
		c->capability[17] = r.ebx;
		c->power = r.edx;
	}
	if (c->ext_cpuid_level >= 0x80000008)
		c->capability[13] = cpuid_read(0x80000008).ebx;
	if (c->ext_cpuid_level >= 0x8000000a)
		c->capability[15] = cpuid_read(0x8000000a).edx;
	if (c->ext_cpuid_level >= 0x8000001f)
		c->capability[19] = cpuid_read(0x8000001f).eax;
	if (c->ext_cpuid_level >= 0x80000021)
		c->capability[20] = cpuid_read(0x80000021).eax;

	read_scattered_bits(c);
	synthesize_speculation_bits(c);
	cpu_apply_forced_caps(c);
}

void cpu_read_address_sizes(x86_cpu_info* c)
{
	if (!cpu_has(c, X86_FEATURE_CPUID) || c->ext_cpuid_level < 0x80000008) {
		c->clflush_size = 64;
		c->phys_bits = 36;
		c->virt_bits = 48;
	} else {
		u32 eax = cpuid_read(0x80000008).eax;
		c->phys_bits = eax & 0xff;
		c->virt_bits = (eax >> 8) & 0xff;
		if (!c->clflush_size)
			c->clflush_size = 32;
	}
	c->cache_bits = c->phys_bits;
	c->cache_alignment = c->clflush_size;
}

void cpu_read_brand_string(x86_cpu_info* c)
{
	if (c->ext_cpuid_level <= 0x80000003)
		return;
	char* p = c->model_id;
	for (u32 leaf = 0x80000002; leaf <= 0x80000004; leaf++) {
		cpuid_regs r = cpuid_read(leaf);
		__builtin_memcpy(p, &r, sizeof(r));
		p += sizeof(r);
	}
	c->model_id[48] = '\0';

	// Leading blanks moved out, trailing white space cut.
	const char* s = c->model_id;
	while (*s == ' ')
		s++;
	if (s != c->model_id)
		memmove(c->model_id, s, strlen(s) + 1);
	size_t len = strlen(c->model_id);
	while (len && (c->model_id[len - 1] == ' ' || c->model_id[len - 1] == '\t' || c->model_id[len - 1] == '\n'))
		c->model_id[--len] = '\0';
}

void cpu_read_cache_sizes(x86_cpu_info* c)
{
	u32 n = c->ext_cpuid_level;
	if (n > 0x80000004) {
		cpuid_regs r = cpuid_read(0x80000005);
		c->cache_size = (r.ecx >> 24) + (r.edx >> 24);
		c->tlb_size = 0;
	}
	if (n < 0x80000006)
		return;
	cpuid_regs r = cpuid_read(0x80000006);
	c->cache_size = r.ecx >> 16;
	c->tlb_size += static_cast<int>(((r.ebx >> 16) & 0xfff) + (r.ebx & 0xfff));
}

// --- Filtering and dependencies ---------------------------------------------

struct cpuid_dependent_feature {
	unsigned int feature;
	u32 level;
};

static constexpr cpuid_dependent_feature cpuid_dependent_features[] = {
	{ X86_FEATURE_MONITOR, 0x00000005 },
	{ X86_FEATURE_DCA, 0x00000009 },
	{ X86_FEATURE_XSAVE, 0x0000000d },
};

void cpu_filter_by_cpuid_level(x86_cpu_info* c, bool warn)
{
	for (const cpuid_dependent_feature& df : cpuid_dependent_features) {
		if (!cpu_has(c, df.feature))
			continue;
		bool missing = (df.level & 0x80000000) ? c->ext_cpuid_level < df.level
						       : static_cast<s32>(df.level) > c->cpuid_level;
		if (!missing)
			continue;
		cpu_feature_clear_deps(c, df.feature);
		if (warn)
			pr_warn("CPU: CPU feature %s disabled, no CPUID level 0x%x\n", x86_cap_flags[df.feature],
				df.level);
	}
}

struct cpuid_dep {
	unsigned int feature;
	unsigned int depends;
};

#define F(w, b) feature((w), (b))
// feature <- the feature it depends on
static constexpr cpuid_dep cpuid_deps[] = {
	{ F(0, 24), F(0, 0) },	 // fxsr <- fpu
	{ F(10, 0), F(4, 26) },	 // xsaveopt <- xsave
	{ F(10, 1), F(4, 26) },	 // xsavec
	{ F(10, 3), F(4, 26) },	 // xsaves
	{ F(4, 28), F(4, 26) },	 // avx
	{ F(16, 3), F(4, 26) },	 // pku
	{ F(9, 14), F(4, 26) },	 // mpx
	{ F(10, 2), F(4, 26) },	 // xgetbv1
	{ F(0, 15), F(0, 24) },	 // cmov <- fxsr
	{ F(0, 23), F(0, 24) },	 // mmx
	{ F(1, 25), F(0, 24) },	 // fxsr_opt
	{ F(4, 26), F(0, 24) },	 // xsave
	{ F(0, 25), F(0, 24) },	 // sse
	{ F(1, 22), F(0, 23) },	 // mmxext <- mmx
	{ F(0, 26), F(0, 25) },	 // sse2 <- sse
	{ F(4, 0), F(0, 26) },	 // pni <- sse2
	{ F(4, 0), F(0, 26) },	 // pni (listed twice)
	{ F(4, 19), F(0, 26) },	 // sse4_1
	{ F(4, 20), F(0, 26) },	 // sse4_2
	{ F(4, 1), F(0, 26) },	 // pclmulqdq
	{ F(4, 9), F(0, 26) },	 // ssse3
	{ F(4, 29), F(0, 26) },	 // f16c
	{ F(4, 25), F(0, 26) },	 // aes
	{ F(9, 29), F(0, 26) },	 // sha_ni
	{ F(16, 8), F(0, 26) },	 // gfni
	{ F(4, 12), F(4, 28) },	 // fma <- avx
	{ F(16, 9), F(4, 28) },	 // vaes
	{ F(16, 10), F(4, 28) }, // vpclmulqdq
	{ F(9, 5), F(4, 28) },	 // avx2
	{ F(9, 16), F(4, 28) },	 // avx512f
	{ F(9, 21), F(9, 16) },	 // avx512ifma <- avx512f
	{ F(9, 26), F(9, 16) },	 // avx512pf
	{ F(9, 27), F(9, 16) },	 // avx512er
	{ F(9, 28), F(9, 16) },	 // avx512cd
	{ F(9, 17), F(9, 16) },	 // avx512dq
	{ F(9, 30), F(9, 16) },	 // avx512bw
	{ F(9, 31), F(9, 16) },	 // avx512vl
	{ F(16, 1), F(9, 16) },	 // avx512vbmi
	{ F(18, 2), F(9, 16) },	 // avx512_4vnniw
	{ F(18, 3), F(9, 16) },	 // avx512_4fmaps
	{ F(16, 14), F(9, 16) }, // avx512_vpopcntdq
	{ F(16, 6), F(9, 31) },	 // avx512_vbmi2 <- avx512vl
	{ F(16, 11), F(9, 31) }, // avx512_vnni
	{ F(16, 12), F(9, 31) }, // avx512_bitalg
	{ F(18, 8), F(9, 31) },	 // avx512_vp2intersect
	{ F(12, 5), F(9, 31) },	 // avx512_bf16
	{ F(18, 23), F(9, 30) }, // avx512_fp16 <- avx512bw
	{ F(11, 1), F(11, 0) },	 // cqm_occup_llc <- cqm_llc
	{ F(11, 2), F(11, 0) },	 // cqm_mbm_total
	{ F(11, 3), F(11, 0) },	 // cqm_mbm_local
	{ F(11, 22), F(11, 2) }, // <- cqm_mbm_total
	{ F(11, 22), F(11, 3) }, // <- cqm_mbm_local
	{ F(16, 29), F(10, 3) }, // enqcmd <- xsaves
	{ F(11, 7), F(7, 18) },	 // <- mba
	{ F(16, 30), F(9, 2) },	 // sgx_lc <- sgx
	{ F(11, 8), F(9, 2) },	 // <- sgx
	{ F(11, 9), F(11, 8) },
	{ F(11, 18), F(11, 8) },
	{ F(10, 4), F(10, 3) },	 // XFD <- xsaves
	{ F(10, 4), F(10, 2) },	 // XFD <- xgetbv1
	{ F(18, 24), F(10, 4) }, // amx_tile <- XFD
	{ F(16, 7), F(10, 3) },	 // user shadow stack capable <- xsaves
	{ F(12, 17), F(12, 18) }, // fred <- lkgs
};
#undef F
static_assert(ARRAY_SIZE(cpuid_deps) == 63);

static void clear_one(x86_cpu_info* c, unsigned int bit)
{
	if (c) {
		clear_cpu_cap_bit(c, bit);
	} else {
		clear_cpu_cap_bit(&boot_cpu_data, bit);
		forced_caps_cleared[bit / 32] |= 1u << (bit % 32);
	}
}

// Set once run-time code patching has happened: clearing a boot-CPU feature
// after that may leave patched code behind.
bool alternatives_patched;

void cpu_feature_clear_deps(x86_cpu_info* c, unsigned int bit)
{
	if (bit >= NCAP_BITS) {
		WARN_ON(true);
		return;
	}
	WARN_ON(alternatives_patched && cpu_has(&boot_cpu_data, bit));

	unsigned long disabled[NCAP_BITS / 64] = {};
	auto in_set = [&](unsigned int b) { return (disabled[b / 64] >> (b % 64)) & 1; };
	auto add = [&](unsigned int b) {
		disabled[b / 64] |= 1UL << (b % 64);
		clear_one(c, b);
	};

	add(bit);
	bool changed;
	do {
		changed = false;
		for (const cpuid_dep& d : cpuid_deps) {
			if (in_set(d.depends) && !in_set(d.feature)) {
				add(d.feature);
				changed = true;
			}
		}
	} while (changed);
}

void setup_cpu_feature_clear(unsigned int bit) { cpu_feature_clear_deps(nullptr, bit); }

void setup_force_cpu_cap(unsigned int bit)
{
	set_cpu_cap(&boot_cpu_data, bit);
	forced_caps_set[bit / 32] |= 1u << (bit % 32);
	forced_caps_cleared[bit / 32] &= ~(1u << (bit % 32));
}

// --- RDRAND sanity ----------------------------------------------------------

void cpu_check_rdrand(x86_cpu_info* c)
{
	constexpr unsigned int SAMPLES = 8, RETRIES = 10;
	if (!cpu_has(c, X86_FEATURE_RDRAND))
		return;
	bool failed = false;
	unsigned int changes = 0;
	unsigned long prev = 0;
	for (unsigned int i = 0; i < SAMPLES && !failed; i++) {
		unsigned long v = 0;
		bool ok = false;
		for (unsigned int t = 0; t < RETRIES && !ok; t++)
			ok = cpu_probe->rdrand(&v);
		if (!ok)
			failed = true;
		else if (i && v != prev)
			changes++;
		prev = v;
	}
	if (!failed && changes >= 5)
		return;
	cpu_feature_clear_deps(c, X86_FEATURE_RDRAND);
	cpu_feature_clear_deps(c, X86_FEATURE_RDSEED);
	pr_emerg("RDRAND is not reliable on this platform; disabling.\n");
}

// --- Matching ---------------------------------------------------------------

const x86_cpu_id* x86_match_cpu(const x86_cpu_id* table)
{
	const x86_cpu_info* c = &boot_cpu_data;
	for (const x86_cpu_id* m = table; m->flags & X86_CPU_ID_VALID; m++) {
		if (m->vendor != X86_VENDOR_ANY && m->vendor != c->vendor)
			continue;
		if (m->family && m->family != c->family)
			continue;
		if (m->model && m->model != c->model)
			continue;
		if (m->steppings && !(m->steppings & (1u << c->stepping)))
			continue;
		if (m->feature && !cpu_has(c, m->feature))
			continue;
		return m;
	}
	return nullptr;
}

bool x86_cpu_has_min_microcode_rev(const x86_cpu_desc* table)
{
	const x86_cpu_info* c = &boot_cpu_data;
	for (const x86_cpu_desc* m = table; m->family || m->model; m++) {
		if (m->family == c->family && m->vendor == c->vendor && m->model == c->model &&
		    m->stepping == c->stepping)
			return c->microcode >= m->microcode_rev;
	}
	return false;
}

// --- After a late microcode load --------------------------------------------

constexpr u32 MSR_IA32_ARCH_CAPABILITIES = 0x10a;

u64 cpu_read_arch_capabilities()
{
	u64 v = 0;
	if (boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES) && cpu_probe->read_msr_safe(MSR_IA32_ARCH_CAPABILITIES, &v))
		v = 0;
	return v;
}

void cpu_snapshot_caps(x86_cpu_info* snap)
{
	snap->cpuid_level = static_cast<int>(cpuid_read(0).eax);
	__builtin_memcpy(snap->capability, boot_cpu_data.capability, sizeof(snap->capability));
	cpu_read_capabilities(snap);
}

// The performance-monitoring and AMD re-checks come with their code.
void cpu_recheck_after_microcode(const x86_cpu_info* previous)
{
	x86_cpu_info now{};
	cpu_snapshot_caps(&now);
	if (!__builtin_memcmp(now.capability, previous->capability, sizeof(now.capability)))
		return;
	pr_warn("x86/CPU: CPU features have changed after loading microcode, but might not take effect.\n");
	pr_warn("x86/CPU: Please consider either early loading through initrd/built-in or a potential BIOS update.\n");
}

} // namespace tarvo
