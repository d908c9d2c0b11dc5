// Process top-level tables: the pair that page-table isolation needs, the
// kernel half every process shares, and the stores that keep the user copy
// in step.
#include <asm/pgtable.h>
#include <asm/pti.h>
#include <tarvo/gfp.h>
#include <tarvo/page.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

unsigned int toplevel_order() { return pti_enabled() ? 1 : 0; }

void copy_kernel_half(u64* to, const u64* from)
{
	memcpy(to + KERNEL_PGD_BOUNDARY, from + KERNEL_PGD_BOUNDARY,
	       (PTRS_PER_TABLE - KERNEL_PGD_BOUNDARY) * sizeof(u64));
}

} // namespace

u64* toplevel_table_alloc()
{
	auto* table = reinterpret_cast<u64*>(__get_free_pages(GFP_KERNEL_ACCOUNT | __GFP_ZERO, toplevel_order()));
	if (!table)
		return nullptr;
	copy_kernel_half(table, init_top_pgt);
	if (pti_enabled()) {
		const u64* reference = init_top_pgt;
		asm("" : "+r"(reference)); // the pair's second page lies past the declared array
		copy_kernel_half(pti_user_copy(table), pti_user_copy(const_cast<u64*>(reference)));
	}
	return table;
}

void toplevel_table_free(u64* table)
{
	free_pages(reinterpret_cast<unsigned long>(table), toplevel_order());
}

void toplevel_entry_set(u64* entry, u64 value)
{
	if (pti_enabled())
		value = pti_set_user_top_entry(entry, value);
	__atomic_store_n(entry, value, __ATOMIC_RELEASE);
}

} // namespace tarvo
