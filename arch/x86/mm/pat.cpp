// The page-attribute table: which memory type each of its eight slots
// holds, and the translation between caching modes and entry bits.
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/pat.h>
#include <tarvo/bug.h>
#include <tarvo/init.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>

#ifndef TARVO_HOST
#include <asm/direct_map.h>
#endif

namespace tarvo {

namespace {

bool pat_off;

// Processor memory types as the PAT encodes them.
enum pat_type : u8 { PAT_UC = 0, PAT_WC = 1, PAT_WT = 4, PAT_WP = 5, PAT_WB = 6, PAT_UC_MINUS = 7 };

struct pat_type_info {
	page_cache_mode mode;
	const char* name; // four characters wide
};

pat_type_info pat_type_describe(unsigned int type)
{
	switch (type) {
	case PAT_UC:
		return { _PAGE_CACHE_MODE_UC, "UC  " };
	case PAT_WC:
		return { _PAGE_CACHE_MODE_WC, "WC  " };
	case PAT_WT:
		return { _PAGE_CACHE_MODE_WT, "WT  " };
	case PAT_WP:
		return { _PAGE_CACHE_MODE_WP, "WP  " };
	case PAT_UC_MINUS:
		return { _PAGE_CACHE_MODE_UC_MINUS, "UC- " };
	default: // WB and the reserved types 2 and 3
		return { _PAGE_CACHE_MODE_WB, "WB  " };
	}
}

// The cache bits that select PAT slot i.
u16 pat_index_bits(unsigned int i)
{
	return static_cast<u16>(((i & 1) ? _PAGE_PWT : 0) | ((i & 2) ? _PAGE_PCD : 0) | ((i & 4) ? _PAGE_PAT : 0));
}

constexpr u8 X86_FAMILY_P6 = 6, X86_FAMILY_P4 = 15;

} // namespace

u64 pat_msr_value;
bool pat_cpus_load;
bool pat_verbose;

// Before the rebuild: what a processor without PAT gives.
u16 cachemode_to_bits[_PAGE_CACHE_MODE_NUM] = { 0, 0x10, 0x10, 0x18, 0x10, 0x10, 0, 0 };
u8 pat_index_to_mode[8] = {
	_PAGE_CACHE_MODE_WB,	   _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
	_PAGE_CACHE_MODE_WB,	   _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
};

const char* cattr_name(page_cache_mode mode)
{
	switch (mode) {
	case _PAGE_CACHE_MODE_UC:
		return "uncached";
	case _PAGE_CACHE_MODE_UC_MINUS:
		return "uncached-minus";
	case _PAGE_CACHE_MODE_WB:
		return "write-back";
	case _PAGE_CACHE_MODE_WC:
		return "write-combining";
	case _PAGE_CACHE_MODE_WT:
		return "write-through";
	case _PAGE_CACHE_MODE_WP:
		return "write-protected";
	default:
		return "broken";
	}
}

pteval_t cachemode2protval(page_cache_mode mode)
{
	if (mode == _PAGE_CACHE_MODE_WB)
		return 0;
	return cachemode_to_bits[mode];
}

page_cache_mode cache_bits_to_mode(pteval_t prot)
{
	if (!(prot & _PAGE_CACHE_MASK))
		return _PAGE_CACHE_MODE_WB;
	unsigned int index = ((prot & _PAGE_PWT) ? 1 : 0) | ((prot & _PAGE_PCD) ? 2 : 0) | ((prot & _PAGE_PAT) ? 4 : 0);
	return static_cast<page_cache_mode>(pat_index_to_mode[index]);
}

pteval_t pgprot_writecombine(pteval_t prot) { return prot | cachemode2protval(_PAGE_CACHE_MODE_WC); }
pteval_t pgprot_writethrough(pteval_t prot) { return prot | cachemode2protval(_PAGE_CACHE_MODE_WT); }

bool pat_offers_wp() { return cache_bits_to_mode(cachemode2protval(_PAGE_CACHE_MODE_WP)) == _PAGE_CACHE_MODE_WP; }

u64 pat_value_for_cpu(u8 vendor, u8 family, u8 model)
{
	if (vendor == X86_VENDOR_INTEL &&
	    ((family == X86_FAMILY_P6 && model <= 0x0d) || (family == X86_FAMILY_P4 && model <= 0x06)))
		return PAT_VALUE_OLD_INTEL;
	return PAT_VALUE_DEFAULT;
}

void pat_tables_rebuild(u64 pat)
{
	char line[8 * 4 + 1];
	// Downwards, so a mode in several slots keeps the lowest one.
	for (int i = 7; i >= 0; i--) {
		pat_type_info t = pat_type_describe((pat >> (i * 8)) & 7);
		pat_index_to_mode[i] = t.mode;
		cachemode_to_bits[t.mode] = pat_index_bits(i);
		for (int c = 0; c < 4; c++)
			line[i * 4 + c] = t.name[c];
	}
	line[32] = '\0';
	BUG_ON(pat_index_to_mode[0] != _PAGE_CACHE_MODE_WB);
	pr_info("x86/PAT: Configuration [0-7]: %s\n", line);
}

bool pat_enabled() { return !pat_off; }

void pat_disable(const char* reason)
{
	if (pat_off)
		return;
	pat_off = true;
	pr_info("x86/PAT: %s\n", reason);
	pat_cpus_load = false;
}

#ifndef TARVO_HOST

namespace {

constexpr unsigned int FEATURE_PAT = feature(0, 16);

int nopat_param(char*)
{
	pat_disable("PAT support disabled via boot option.");
	return 0;
}
early_param("nopat", nopat_param);

int debugpat_param(char*)
{
	pat_verbose = true;
	return 0;
}
early_param("debugpat", debugpat_param);

} // namespace

void pat_choose_at_boot()
{
	u64 pat = 0;
	if (!boot_cpu_has(FEATURE_PAT))
		pat_disable("PAT not supported by the CPU.");
	else
		pat = native_read_msr(MSR_IA32_CR_PAT);
	if (!pat) {
		pat_disable("PAT support disabled by the firmware.");
		pat = PAT_VALUE_OFF;
	}
	if (pat_enabled()) {
		pat = pat_value_for_cpu(boot_cpu_data.vendor, boot_cpu_data.family, boot_cpu_data.model);
		pat_msr_value = pat;
		pat_cpus_load = true;
		pat_write_msr();
	}
	pat_tables_rebuild(pat);
}

void pat_write_msr()
{
	if (!pat_cpus_load)
		return;
	if (!boot_cpu_has(FEATURE_PAT))
		panic("x86/PAT: PAT enabled, but not supported by secondary CPU\n");
	native_write_msr(MSR_IA32_CR_PAT, pat_msr_value);
	__flush_tlb_all();
}

#endif

} // namespace tarvo
