// The address-space copy of fork: an anonymous area's pages are shared
// copy-on-write until one side writes, a do-not-fork area is left out of
// the child and a wipe-on-fork area reads zeros there.
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/page.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>

#include <asm/pgtable.h>

#include "../../../kernel/fork_mm.h"
#include "ktest.h"

namespace tarvo {
namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long MAP_PRIVATE_ANON = 0x22;
constexpr int MADV_DONTFORK = 10, MADV_WIPEONFORK = 18;

unsigned char* page_of(mm_struct* mm, unsigned long addr)
{
	u64 e = user_entry_at(mm, addr);
	return (e & 1) ? static_cast<unsigned char*>(phys_to_virt(e & PTE_PFN_MASK)) : nullptr;
}

// Faults one page in as an access of the program would: 1 page, or an error.
long fault_in(mm_struct* mm, unsigned long addr, bool write)
{
	mmap_read_lock(mm);
	long n = get_user_pages_remote(mm, addr, 1, write ? GRAB_WRITE : 0, nullptr);
	mmap_read_unlock(mm);
	return n;
}

unsigned long map_anon(mm_struct* mm, unsigned long pages)
{
	unsigned long populate;
	mmap_write_lock(mm);
	unsigned long r = mmap_do_mapping(mm, 0, pages * P, 3, MAP_PRIVATE_ANON, 0, 0, &populate);
	mmap_write_unlock(mm);
	return r;
}

} // namespace

KTEST(user_fork_address_space_copy)
{
	static mm_struct mm;
	mm_record_init(&mm);
	KEXPECT(mm_pgd_alloc(&mm) == 0);
	layout_choose(&mm, 8UL << 20);
	unsigned long shared = map_anon(&mm, 4);
	unsigned long left_out = map_anon(&mm, 1);
	unsigned long wiped = map_anon(&mm, 1);
	KEXPECT(madvise_common(&mm, left_out, P, MADV_DONTFORK) == 0);
	KEXPECT(madvise_common(&mm, wiped, P, MADV_WIPEONFORK) == 0);
	const unsigned long areas[] = { shared, left_out, wiped };
	for (unsigned long a : areas)
		KEXPECT(fault_in(&mm, a, true) == 1);
	unsigned char* parent_page = page_of(&mm, shared);
	KEXPECT(parent_page != nullptr);
	if (parent_page)
		memset(parent_page, 0x5a, P);
	if (unsigned char* w = page_of(&mm, wiped))
		memset(w, 0x77, P);

	mm_struct* child = mm_duplicate(&mm);
	KEXPECT(child != nullptr);
	if (child) {
		// Shared until written; the child's write gets its own copy.
		KEXPECT(page_of(child, shared) == parent_page);
		KEXPECT(!(user_entry_at(child, shared) & _PAGE_RW));
		KEXPECT(fault_in(child, shared, true) == 1);
		unsigned char* copy = page_of(child, shared);
		KEXPECT(copy && copy != parent_page && copy[P - 1] == 0x5a);
		if (copy)
			copy[0] = 1;
		KEXPECT(parent_page && parent_page[0] == 0x5a);
		// Left out of the child; wiped there.
		mmap_read_lock(child);
		KEXPECT(find_vma(child, left_out) == nullptr || find_vma(child, left_out)->start > left_out);
		mmap_read_unlock(child);
		KEXPECT(page_of(child, wiped) == nullptr);
		KEXPECT(fault_in(child, wiped, false) == 1);
		unsigned char* zero = page_of(child, wiped);
		KEXPECT(zero && zero[0] == 0);
		mm_fork_copy_free(child);
	}
	mm_exit_areas(&mm);
	mm_pgd_free(&mm);
}

} // namespace tarvo
