// I/O remapping: device memory mapped into the vmalloc window with a
// reserved caching mode.
#include <asm/cpufeature.h>
#include <asm/direct_map.h>
#include <asm/dumpstack.h>
#include <asm/e820.h>
#include <asm/ioremap.h>
#include <asm/memtype.h>
#include <tarvo/bug.h>
#include <tarvo/gfp.h>
#include <tarvo/mmzone.h>
#include <tarvo/page.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/vmalloc.h>

namespace tarvo {

namespace {

// Usable RAM: RAM in the firmware map whose frame is not reserved.
bool range_has_usable_ram(u64 start, u64 last)
{
	if (!e820__mapped_any(start, last + 1, E820_TYPE_RAM))
		return false;
	for (u64 pfn = start >> PAGE_SHIFT; pfn <= last >> PAGE_SHIFT; pfn++) {
		u64 pa = pfn << PAGE_SHIFT;
		if (!e820__mapped_any(pa, pa + PAGE_SIZE, E820_TYPE_RAM))
			continue;
		if (!frame_has_map(pfn) || !PageReserved(frame_to_page(pfn)))
			return true;
	}
	return false;
}

pteval_t io_prot(page_cache_mode mode)
{
	pteval_t prot = __PAGE_KERNEL & __default_kernel_pte_mask;
	switch (mode) {
	case _PAGE_CACHE_MODE_UC_MINUS:
	case _PAGE_CACHE_MODE_WC:
	case _PAGE_CACHE_MODE_WT:
		return prot | cachemode2protval(mode);
	case _PAGE_CACHE_MODE_WB:
		return prot;
	default:
		return prot | cachemode2protval(_PAGE_CACHE_MODE_UC);
	}
}

void* ioremap_caller(phys_addr_t phys_addr, unsigned long size, page_cache_mode pcm, const void* caller)
{
	u64 last = phys_addr + size - 1;
	if (!size || last < phys_addr)
		return nullptr;
	if (boot_cpu_data.phys_bits && (last >> boot_cpu_data.phys_bits)) {
		pr_warn("ioremap: invalid physical address %llx\n", static_cast<unsigned long long>(phys_addr));
		WARN_ON_ONCE(1);
		return nullptr;
	}
	if (range_has_usable_ram(phys_addr, last)) {
		WARN_ONCE(1, "ioremap on RAM at %pa - %pa\n", &phys_addr, &last);
		return nullptr;
	}
	unsigned long offset = phys_addr & (PAGE_SIZE - 1);
	u64 phys = phys_addr & ~static_cast<u64>(PAGE_SIZE - 1);
	unsigned long bytes = ((last + PAGE_SIZE) & ~static_cast<u64>(PAGE_SIZE - 1)) - phys;

	page_cache_mode got;
	int err = memtype_reserve(phys, phys + bytes, pcm, &got);
	if (err) {
		pr_err("ioremap memtype_reserve failed %d\n", err);
		return nullptr;
	}
	if (got != pcm) {
		if (!memtype_mode_acceptable(phys, phys + bytes, pcm, got)) {
			pr_err("ioremap error for 0x%llx-0x%llx, requested 0x%x, got 0x%x\n",
			       static_cast<unsigned long long>(phys), static_cast<unsigned long long>(phys + bytes), pcm,
			       got);
			memtype_free(phys, phys + bytes);
			return nullptr;
		}
		pcm = got;
	}
	vm_struct* area = vm_area_get(bytes, 1, PAGE_SHIFT, VM_IOREMAP, VMALLOC_START, VMALLOC_END + 1, NUMA_NO_NODE,
				      GFP_KERNEL, caller);
	if (!area) {
		memtype_free(phys, phys + bytes);
		return nullptr;
	}
	area->phys_base = phys;
	unsigned long va = reinterpret_cast<unsigned long>(area->addr);
	if (memtype_align_direct_map(phys, bytes, pcm) || ioremap_map_range(va, va + bytes, phys, io_prot(pcm))) {
		free_vm_area(area);
		memtype_free(phys, phys + bytes);
		return nullptr;
	}
	return reinterpret_cast<void*>(va + offset);
}

} // namespace

void* ioremap(phys_addr_t phys, unsigned long size)
{
	return ioremap_caller(phys, size, _PAGE_CACHE_MODE_UC_MINUS, __builtin_return_address(0));
}

void* ioremap_uc(phys_addr_t phys, unsigned long size)
{
	return ioremap_caller(phys, size, _PAGE_CACHE_MODE_UC, __builtin_return_address(0));
}

void* ioremap_wc(phys_addr_t phys, unsigned long size)
{
	return ioremap_caller(phys, size, _PAGE_CACHE_MODE_WC, __builtin_return_address(0));
}

void* ioremap_wt(phys_addr_t phys, unsigned long size)
{
	return ioremap_caller(phys, size, _PAGE_CACHE_MODE_WT, __builtin_return_address(0));
}

void* ioremap_cache(phys_addr_t phys, unsigned long size)
{
	return ioremap_caller(phys, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0));
}

// Without memory encryption there is nothing to encrypt: write-back.
void* ioremap_encrypted(phys_addr_t phys, unsigned long size)
{
	return ioremap_caller(phys, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0));
}

void* ioremap_prot(phys_addr_t phys, unsigned long size, pteval_t prot)
{
	return ioremap_caller(phys, size, cache_bits_to_mode(prot), __builtin_return_address(0));
}

void iounmap(volatile void* addr)
{
	void* a = const_cast<void*>(addr);
	if (!is_vmalloc_addr(a)) {
		WARN_ON_ONCE(1);
		return;
	}
	void* base = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(a) & ~(PAGE_SIZE - 1UL));
	vm_struct* area = vm_area_lookup(base);
	if (!area) {
		pr_err("iounmap: bad address %p\n", a);
		dump_stack();
		return;
	}
	unsigned long bytes = area->size - ((area->flags & VM_UNGUARDED) ? 0 : PAGE_SIZE);
	memtype_free(area->phys_base, area->phys_base + bytes);
	vm_struct* removed = vm_area_remove(base);
	BUG_ON(removed != area);
	kfree(area);
}

} // namespace tarvo
