// An address space made by the kernel (no process runs in it): areas
// mapped, pages faulted in through the fault core on real frames, a fork
// copy with copy-on-write, protection and locking changes, refusals of
// kernel addresses and wrapping lengths, a vmalloc area mapped for user
// space, and the teardown; and the instruction cost of anonymous faults and
// of a fork copy (under -icount the TSC counts instructions).
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mman.h>
#include <tarvo/minmax.h>
#include <tarvo/mmzone.h>
#include <tarvo/page.h>
#include <tarvo/rmap.h>
#include <tarvo/string.h>
#include <tarvo/vmalloc.h>

#include <asm/pgtable.h>
#include <asm/tsc.h>

#include "ktest.h"

namespace tarvo {
namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long MAP_PRIVATE_ANON = 0x22;
constexpr unsigned long MAP_FIXED = 0x10;

unsigned char* user_bytes(mm_struct* mm, unsigned long addr)
{
	u64 e = user_entry_at(mm, addr);
	if (!(e & 1))
		return nullptr;
	return static_cast<unsigned char*>(phys_to_virt(e & PTE_PFN_MASK));
}

vm_fault_t touch(mm_struct* mm, unsigned long addr, u32 flags)
{
	vm_area_struct* a = fault_lock_find_area(mm, addr, nullptr);
	if (!a)
		return VM_FAULT_BUS_ERROR;
	vm_fault_t r = handle_mm_fault(a, addr, flags, nullptr);
	mmap_read_unlock(mm);
	return r;
}

unsigned long map(mm_struct* mm, unsigned long addr, unsigned long len, unsigned long flags)
{
	unsigned long populate;
	mmap_write_lock(mm);
	unsigned long r = mmap_do_mapping(mm, addr, len, 3, flags, 0, 0, &populate);
	mmap_write_unlock(mm);
	return r;
}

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
		KEXPECT(anon_vma_clone(c, a) == 0);
		KEXPECT(area_link_new(child, c) == 0);
		area_pages_account(child, c->vm_flags, static_cast<long>(vma_pages(c)));
		vm_acct_memory(static_cast<long>(vma_pages(c)));
		KEXPECT(copy_area_tables(c, a) == 0);
	}
	mmap_write_unlock(parent);
}

} // namespace

KTEST(mm_aspace)
{
	static mm_struct mm;
	static mm_struct child;
	mm_record_init(&mm);
	KEXPECT(mm_pgd_alloc(&mm) == 0);
	layout_choose(&mm, 8UL << 20);
	KEXPECT(mm.search_base == 0x7ffff7fff000UL);

	const unsigned long base = map(&mm, 0, 16 * P, MAP_PRIVATE_ANON);
	KEXPECT(base == 0x7ffff7fff000UL - 16 * P);
	KEXPECT(touch(&mm, base, 0) == 0);
	KEXPECT(user_bytes(&mm, base) && user_bytes(&mm, base)[100] == 0);
	KEXPECT(mm.rss[MM_ANONPAGES] == 0);
	for (unsigned long i = 0; i < 16; i++)
		KEXPECT(touch(&mm, base + i * P, FAULTF_WRITE) == 0);
	KEXPECT(mm.rss[MM_ANONPAGES] == 16);
	unsigned char* first = user_bytes(&mm, base);
	KEXPECT(first != nullptr);
	if (first)
		memset(first, 0x5a, P);

	fork_copy(&mm, &child);
	KEXPECT(child.rss[MM_ANONPAGES] == 16);
	KEXPECT(touch(&child, base, FAULTF_WRITE) == 0);
	unsigned char* copy = user_bytes(&child, base);
	KEXPECT(copy && copy != first && copy[4095] == 0x5a);
	if (copy)
		copy[0] = 1;
	KEXPECT(first && first[0] == 0x5a);
	mm_exit_areas(&child);
	KEXPECT(touch(&mm, base, FAULTF_WRITE) == 0);
	KEXPECT(user_bytes(&mm, base) == first); // alone again: reused in place

	KEXPECT(mprotect_range(&mm, base + 4 * P, 4 * P, 1) == 0);
	KEXPECT(mm.area_count == 3);
	KEXPECT(!(user_entry_at(&mm, base + 4 * P) & 2));
	KEXPECT(do_mlock(&mm, base, 2 * P, 0) == 0);
	KEXPECT(mm.locked_vm == 2);
	unsigned char vec[16];
	KEXPECT(do_mincore(&mm, base, 16 * P, vec) == 0 && vec[0] == 1 && vec[15] == 1);

	// Refusals: a kernel address, a wrapping length, the entry area.
	KEXPECT(vm_munmap(&mm, 0xffff888000000000UL, P) == -EINVAL);
	KEXPECT(vm_munmap(&mm, base, ~0UL - P) == -EINVAL);
	KEXPECT(static_cast<long>(map(&mm, CPU_ENTRY_AREA_BASE, P, MAP_PRIVATE_ANON | MAP_FIXED)) == -ENOMEM);
	KEXPECT(static_cast<long>(map(&mm, 0x7ffffffff000UL, 2 * P, MAP_PRIVATE_ANON | MAP_FIXED)) == -ENOMEM);

	// A vmalloc area made for user space, mapped by a driver's mmap hook.
	void* buf = vmalloc_user_noprof(4 * P);
	void* plain = vmalloc(4 * P);
	KEXPECT(buf && plain);
	static const vm_operations_struct device_ops{};
	mmap_write_lock(&mm);
	vm_area_struct* dev = vma_alloc_for_mm(&mm);
	dev->start = 0x10000000;
	dev->end = dev->start + 3 * P;
	dev->vm_flags = vmf::read | vmf::write | vmf::shared | vmf::mayread | vmf::maywrite | vmf::mayshare;
	dev->vm_ops = &device_ops;
	dev->entry_protection = vm_get_page_prot(dev->vm_flags);
	KEXPECT(area_link_new(&mm, dev) == 0);
	area_pages_account(&mm, dev->vm_flags, 3);
	KEXPECT(remap_vmalloc_range(dev, plain, 0) == -EINVAL);
	KEXPECT(remap_vmalloc_range(dev, buf, 2) == -EINVAL);
	KEXPECT(remap_vmalloc_range(dev, buf, 1) == 0);
	mmap_write_unlock(&mm);
	if (buf) {
		static_cast<unsigned char*>(buf)[2 * P + 7] = 0x77;
		KEXPECT(user_bytes(&mm, dev->start + P) && user_bytes(&mm, dev->start + P)[7] == 0x77);
	}
	KEXPECT(mm.rss[MM_FILEPAGES] == 3);
	KEXPECT(vm_munmap(&mm, 0x10000000, 3 * P) == 0);
	KEXPECT(mm.rss[MM_FILEPAGES] == 0);
	vfree(buf);
	vfree(plain);

	KEXPECT(vm_munmap(&mm, base, 16 * P) == 0);
	KEXPECT(mm.rss[MM_ANONPAGES] == 0 && mm.locked_vm == 0 && mm.total_vm == 0);
	mm_exit_areas(&mm);
	KEXPECT(mm.pgtables_bytes == 0 && mm.pgd == nullptr);
	printk("mm_aspace: %#lx faulted, copied and torn down\n", base);
}

// Guest instructions per first-write fault of an anonymous page (lock,
// lookup and the fault core), then for a fork copy of an address space of
// up to 256 MiB of such pages: the copy of its areas and page tables. The
// faults are set beside taking as many zeroed pages from the allocator.
KTEST(mm_fault_bench)
{
	constexpr unsigned long FAULT_PAGES = 4096;
	// The copy shares the parent's pages, so a third of memory leaves room
	// for the page tables and the rest of the kernel.
	const unsigned long fork_pages = min(65536UL, totalram_pages() / 3);
	static mm_struct mm;
	static mm_struct child;
	mm_record_init(&mm);
	KEXPECT(mm_pgd_alloc(&mm) == 0);
	layout_choose(&mm, 8UL << 20);

	const unsigned long base = map(&mm, 0, FAULT_PAGES * P, MAP_PRIVATE_ANON);
	KEXPECT(!IS_ERR_VALUE(base));
	unsigned long failed = 0;
	u64 t0 = rdtsc();
	for (unsigned long i = 0; i < FAULT_PAGES; i++)
		failed += touch(&mm, base + i * P, FAULTF_WRITE) != 0;
	u64 t1 = rdtsc();
	KEXPECT(failed == 0);
	KEXPECT(mm.rss[MM_ANONPAGES] == static_cast<long>(FAULT_PAGES));
	KEXPECT(vm_munmap(&mm, base, FAULT_PAGES * P) == 0);

	// The peer: the work no fault can avoid, taking a zeroed page.
	static page* pages[FAULT_PAGES];
	u64 a0 = rdtsc();
	for (unsigned long i = 0; i < FAULT_PAGES; i++)
		pages[i] = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_ZERO);
	u64 a1 = rdtsc();
	for (page* p : pages) {
		KEXPECT(p != nullptr);
		if (p)
			__free_page(p);
	}

	const unsigned long big = map(&mm, 0, fork_pages * P, MAP_PRIVATE_ANON);
	KEXPECT(!IS_ERR_VALUE(big));
	for (unsigned long i = 0; i < fork_pages; i++)
		failed += touch(&mm, big + i * P, FAULTF_WRITE) != 0;
	KEXPECT(failed == 0);
	u64 t2 = rdtsc();
	fork_copy(&mm, &child);
	u64 t3 = rdtsc();
	KEXPECT(child.rss[MM_ANONPAGES] == static_cast<long>(fork_pages));
	mm_exit_areas(&child);
	mm_exit_areas(&mm);
	KEXPECT(mm.pgd == nullptr && child.pgd == nullptr);

	const unsigned long long faults = t1 - t0;
	const unsigned long long fork = t3 - t2;
	const unsigned long long alloc = a1 - a0;
	pr_info("faultbench: faults=%lu instructions=%llu per_fault=%llu per_zeroed_page=%llu fork_kib=%lu fork=%llu "
		"per_fork_page=%llu\n",
		FAULT_PAGES, faults, faults / FAULT_PAGES, alloc / FAULT_PAGES, fork_pages * 4, fork, fork / fork_pages);
}

} // namespace tarvo
