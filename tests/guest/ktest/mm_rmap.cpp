// The reverse map and batched unmapping on real frames: after a fork copy
// the walk finds a page in parent and child, a copy-on-write copy is found
// in the child alone, and a munmap of a large range asks for one TLB flush.
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mman.h>
#include <tarvo/pagewalk.h>
#include <tarvo/printk.h>
#include <tarvo/rmap.h>

#include <asm/pgtable.h>

#include "ktest.h"

namespace tarvo {
namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long MAP_PRIVATE_ANON = 0x22;

page* page_at(mm_struct* mm, unsigned long addr)
{
	const u64 e = user_entry_at(mm, addr);
	return (e & 1) ? frame_to_page((e & PTE_PFN_MASK) >> 12) : nullptr;
}

vm_fault_t write_touch(mm_struct* mm, unsigned long addr)
{
	vm_area_struct* a = fault_lock_find_area(mm, addr, nullptr);
	if (!a)
		return VM_FAULT_BUS_ERROR;
	vm_fault_t r = handle_mm_fault(a, addr, FAULTF_WRITE, nullptr);
	mmap_read_unlock(mm);
	return r;
}

unsigned long map(mm_struct* mm, unsigned long len)
{
	unsigned long populate;
	mmap_write_lock(mm);
	unsigned long r = mmap_do_mapping(mm, 0, len, 3, MAP_PRIVATE_ANON, 0, 0, &populate);
	mmap_write_unlock(mm);
	return r;
}

// Fork's copy of every area: linked to the parent's family with a record of
// its own, entries shared copy-on-write.
void fork_copy(mm_struct* parent, mm_struct* child)
{
	mm_record_init(child);
	KEXPECT(mm_pgd_alloc(child) == 0);
	mmap_write_lock(parent);
	for (vm_area_struct* a = find_vma(parent, 0); a; a = find_vma(parent, a->end)) {
		vm_area_struct* c = area_record_dup(a);
		KEXPECT(c != nullptr);
		if (!c)
			break;
		c->mm = child;
		KEXPECT(area_fork_anon_record(c, a) == 0);
		KEXPECT(area_link_new(child, c) == 0);
		area_pages_account(child, c->vm_flags, static_cast<long>(vma_pages(c)));
		vm_acct_memory(static_cast<long>(vma_pages(c)));
		KEXPECT(copy_area_tables(c, a) == 0);
	}
	mmap_write_unlock(parent);
}

struct found_mappings {
	mm_struct* mms[4];
	unsigned long addrs[4];
	unsigned int count;
};

bool record_entries(page* p, vm_area_struct* area, unsigned long address, void* arg)
{
	auto* f = static_cast<found_mappings*>(arg);
	mapped_entry_search s{page_to_frame(p), 1, p->index, area, address};
	while (mapped_entry_next(&s))
		if (f->count < 4) {
			f->mms[f->count] = area->mm;
			f->addrs[f->count++] = s.address;
		}
	return true;
}

found_mappings mappings_of(page* p)
{
	found_mappings f{};
	rmap_walk_request req{};
	req.walk_arg = &f;
	req.visit_area = record_entries;
	folio_reverse_walk(p, &req);
	return f;
}

bool maps(const found_mappings& f, mm_struct* mm, unsigned long addr)
{
	for (unsigned int i = 0; i < f.count; i++)
		if (f.mms[i] == mm && f.addrs[i] == addr)
			return true;
	return false;
}

} // namespace

KTEST(mm_rmap)
{
	static mm_struct mm, child;
	mm_record_init(&mm);
	KEXPECT(mm_pgd_alloc(&mm) == 0);
	layout_choose(&mm, 8UL << 20);

	const unsigned long base = map(&mm, 8 * P);
	for (unsigned long i = 0; i < 8; i++)
		KEXPECT(write_touch(&mm, base + i * P) == 0);
	fork_copy(&mm, &child);
	unsigned int shared = 0;
	for (unsigned long i = 0; i < 8; i++) {
		found_mappings f = mappings_of(page_at(&mm, base + i * P));
		shared += f.count == 2 && maps(f, &mm, base + i * P) && maps(f, &child, base + i * P);
	}
	KEXPECT(shared == 8);

	page* original = page_at(&mm, base);
	KEXPECT(write_touch(&child, base) == 0);
	page* copy = page_at(&child, base);
	KEXPECT(copy && copy != original);
	found_mappings of_original = mappings_of(original);
	found_mappings of_copy = mappings_of(copy);
	KEXPECT(of_original.count == 1 && maps(of_original, &mm, base));
	KEXPECT(of_copy.count == 1 && maps(of_copy, &child, base));
	printk("mm_rmap: fork shared %u pages with the child, the copy-on-write copy is the child's alone\n", shared);

	// A fault under the area's own lock: the parent's copy-on-write of a
	// page the child still shares, without mmap_lock.
	vm_area_struct* locked = area_read_lock_by_addr(&mm, base + P);
	KEXPECT(locked != nullptr);
	if (locked) {
		KEXPECT(handle_mm_fault(locked, base + P, FAULTF_WRITE | FAULTF_AREA_LOCK, nullptr) == 0);
		area_read_unlock(locked);
	}
	KEXPECT(page_at(&mm, base + P) != page_at(&child, base + P));
	KEXPECT(mappings_of(page_at(&child, base + P)).count == 1);
	mm_exit_areas(&child);

	// A large unmap: every entry and table goes with one flush request.
	const unsigned long pages = 4096;
	const unsigned long big = map(&mm, pages * P);
	for (unsigned long i = 0; i < pages; i++)
		KEXPECT(write_touch(&mm, big + i * P) == 0);
	const u64 gen = __atomic_load_n(&mm.context.tlb_gen, __ATOMIC_ACQUIRE);
	mmap_write_lock(&mm);
	KEXPECT(unmap_user_range(&mm, big, pages * P, false) == 0);
	mmap_write_unlock(&mm);
	const u64 requests = __atomic_load_n(&mm.context.tlb_gen, __ATOMIC_ACQUIRE) - gen;
	KEXPECT(requests == 1);
	printk("mm_rmap: munmap of %lu pages asked for %llu TLB flush\n", pages, static_cast<unsigned long long>(requests));
	mm_exit_areas(&mm);
}

} // namespace tarvo
