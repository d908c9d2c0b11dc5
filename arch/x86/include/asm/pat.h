// Memory types: the page-attribute table (PAT), the caching modes handed
// out for ranges of physical memory, and their cache bits in an entry.
#pragma once

#include <asm/pgtable.h>
#include <tarvo/types.h>

namespace tarvo {

enum page_cache_mode : u8 {
	_PAGE_CACHE_MODE_WB = 0,
	_PAGE_CACHE_MODE_WC = 1,
	_PAGE_CACHE_MODE_UC_MINUS = 2,
	_PAGE_CACHE_MODE_UC = 3,
	_PAGE_CACHE_MODE_WT = 4,
	_PAGE_CACHE_MODE_WP = 5,
	_PAGE_CACHE_MODE_NUM = 8,
};

// PWT, PCD and PAT of a 4 KiB entry.
constexpr pteval_t _PAGE_CACHE_MASK = _PAGE_PWT | _PAGE_PCD | _PAGE_PAT;

// The three PAT register values this kernel uses.
constexpr u64 PAT_VALUE_OFF = 0x0007040600070406ULL;
constexpr u64 PAT_VALUE_OLD_INTEL = 0x0007010600070106ULL;
constexpr u64 PAT_VALUE_DEFAULT = 0x0407050600070106ULL;
constexpr u32 MSR_IA32_CR_PAT = 0x277;

// "write-back", ..., "broken" for anything else.
const char* cattr_name(page_cache_mode mode);

// The translation tables, rebuilt from the PAT value at boot.
extern u16 cachemode_to_bits[_PAGE_CACHE_MODE_NUM];
extern u8 pat_index_to_mode[8];

pteval_t cachemode2protval(page_cache_mode mode);
page_cache_mode cache_bits_to_mode(pteval_t prot);
inline pteval_t cache_mode_prot(pteval_t prot, page_cache_mode mode)
{
	return (prot & ~_PAGE_CACHE_MASK) | cachemode2protval(mode);
}
pteval_t pgprot_writecombine(pteval_t prot);
pteval_t pgprot_writethrough(pteval_t prot);
bool pat_offers_wp();

// The PAT value for a boot CPU: old Intel parts lack the WP/WT slots.
u64 pat_value_for_cpu(u8 vendor, u8 family, u8 model);
// Rebuilds both tables from `pat` and prints the configuration line.
void pat_tables_rebuild(u64 pat);

bool pat_enabled();
extern bool pat_verbose;
// First call only: PAT off for good, with the reason printed.
void pat_disable(const char* reason);
// Boot CPU: choose the value, rebuild the tables; each CPU: load it.
void pat_choose_at_boot();
void pat_write_msr();
// The value every CPU loads (0 when CPUs keep their own).
extern u64 pat_msr_value;
extern bool pat_cpus_load;

} // namespace tarvo
