// vmalloc areas on the live kernel tables: a one-byte area and its
// vmallocinfo line, 2 MiB leaves for vmalloc_huge (or small pages after
// "nohugevmalloc"), vm_map_ram through blocks and dedicated ranges, vmap,
// resizing, reads of window memory, per-CPU chunk areas and bad frees.
#include <tarvo/gfp.h>
#include <tarvo/mmzone.h>
#include <tarvo/page.h>
#include <tarvo/seq_buf.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/vmalloc.h>

#include "../../../mm/vmalloc_internal.h"
#include "ktest.h"

namespace tarvo {
namespace {

char info_buf[16384];

// Prints the vmallocinfo line of the area at `addr` for the case table.
bool print_info_line(const void* addr)
{
	seq_buf s;
	seq_buf_init(&s, info_buf, sizeof(info_buf));
	bool hashed = !no_hash_pointers;
	no_hash_pointers = true;
	vmallocinfo_show(&s);
	no_hash_pointers = !hashed;
	const char* text = seq_buf_str(&s);
	// The line's start is the area's address, printed raw for this reader.
	char want[32];
	snprintf(want, sizeof(want), "0x%016lx-", reinterpret_cast<unsigned long>(addr));
	const char* line = strstr(text, want);
	if (!line)
		return false;
	const char* end = strchr(line, '\n');
	pr_info("vmallocinfo: %.*s\n", static_cast<int>(end - line), line);
	return true;
}

unsigned int leaf_shift(unsigned long addr)
{
	unsigned int shift;
	vmap_lookup(addr, &shift);
	return shift;
}

bool filled(const unsigned char* p, size_t n, unsigned char v)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != v)
			return false;
	return true;
}

void one_byte_area()
{
	auto* v = static_cast<unsigned char*>(vmalloc(1));
	KEXPECT(v != nullptr);
	if (!v)
		return;
	vm_struct* a = vm_area_lookup(v);
	KEXPECT(a && a->size == 8192 && a->page_count == 1 && (a->flags & VM_VMALLOC) && !(a->flags & VM_FILLING));
	KEXPECT(leaf_shift(reinterpret_cast<unsigned long>(v)) == PAGE_SHIFT);
	KEXPECT(leaf_shift(reinterpret_cast<unsigned long>(v) + PAGE_SIZE) == 0); // the guard page
	memset(v, 0x3c, PAGE_SIZE);
	KEXPECT(vmalloc_to_page(v) && filled(static_cast<unsigned char*>(page_address(vmalloc_to_page(v))), PAGE_SIZE, 0x3c));
	KEXPECT(print_info_line(v));
	// Reads of window memory: the page, then the unmapped guard as zeros.
	static unsigned char copy[2 * PAGE_SIZE];
	KEXPECT(vmalloc_read_iter(reinterpret_cast<char*>(copy), reinterpret_cast<unsigned long>(v), sizeof(copy)) ==
		sizeof(copy));
	KEXPECT(filled(copy, PAGE_SIZE, 0x3c) && filled(copy + PAGE_SIZE, PAGE_SIZE, 0));
	// Bad frees change nothing.
	vfree(v + PAGE_SIZE);
	KEXPECT(vm_area_lookup(v) == a);
	unsigned long before = vmalloc_page_count();
	vfree(v);
	KEXPECT(vmalloc_page_count() == before - 1);
	KEXPECT(vm_area_lookup(v) == nullptr);
}

void huge_area()
{
	constexpr unsigned long size = 4UL << 20;
	auto* h = static_cast<unsigned char*>(vmalloc_huge(size, GFP_KERNEL));
	KEXPECT(h != nullptr);
	if (!h)
		return;
	unsigned long a = reinterpret_cast<unsigned long>(h);
	vm_struct* area = vm_area_lookup(h);
	KEXPECT(area && area->page_count == 1024);
	if (huge_vmalloc_allowed) {
		KEXPECT((a & (PMD_SIZE - 1)) == 0);
		KEXPECT(area && area->run_order == 9);
		KEXPECT(leaf_shift(a) == PMD_SHIFT && leaf_shift(a + PMD_SIZE) == PMD_SHIFT);
		pr_info("vmalloc_huge: 2M leaves at 0x%lx and 0x%lx\n", a, a + PMD_SIZE);
	} else {
		KEXPECT(area && area->run_order == 0);
		KEXPECT(leaf_shift(a) == PAGE_SHIFT && leaf_shift(a + size - PAGE_SIZE) == PAGE_SHIFT);
		pr_info("vmalloc_huge: 1024 small pages at 0x%lx\n", a);
	}
	for (unsigned long off = 0; off < size; off += PAGE_SIZE)
		h[off] = static_cast<unsigned char>(off >> 12);
	bool ok = true;
	for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
		page* p = vmalloc_to_page(h + off);
		ok &= p == area->page_array[off / PAGE_SIZE] && h[off] == static_cast<unsigned char>(off >> 12);
	}
	KEXPECT(ok);
	vfree(h);
	KEXPECT(leaf_shift(a) == 0);
}

void map_ram()
{
	page* pages[65];
	unsigned int got = 0;
	for (; got < 65; got++)
		if (!(pages[got] = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0)))
			break;
	KEXPECT(got == 65);
	if (got == 65) {
		// 64 pages come from a block, 65 get a range of their own.
		auto* small = static_cast<unsigned char*>(vm_map_ram(pages, 64, NUMA_NO_NODE));
		auto* large = static_cast<unsigned char*>(vm_map_ram(pages, 65, NUMA_NO_NODE));
		KEXPECT(small && large);
		if (small && large) {
			vmap_area* vs = va_busy_find(reinterpret_cast<unsigned long>(small));
			vmap_area* vl = va_busy_find(reinterpret_cast<unsigned long>(large));
			KEXPECT(vs && (vs->range_flags & VMAP_BLOCK) && vs->range_end - vs->range_start == 4UL << 20);
			KEXPECT(vl && (vl->range_flags & (VMAP_RAM | VMAP_BLOCK)) == VMAP_RAM &&
				vl->range_end - vl->range_start == 65 * PAGE_SIZE);
			small[5 * PAGE_SIZE] = 0x77;
			KEXPECT(large[5 * PAGE_SIZE] == 0x77);
			KEXPECT(print_info_line(large));
			vm_unmap_ram(small, 64);
			vm_unmap_ram(large, 65);
			vm_unmap_aliases();
			KEXPECT(va_busy_find(reinterpret_cast<unsigned long>(large)) == nullptr);
		}
		// The block above holds nothing now: a forced purge releases it.
		// A fresh block is then handed out whole in 64-page pieces, in
		// order, and released once every piece is back.
		vmap_blocks_purge_fragmented(true);
		void* piece[16];
		for (auto& p : piece)
			p = vm_map_ram(pages, 64, NUMA_NO_NODE);
		unsigned long base = reinterpret_cast<unsigned long>(piece[15]) & ~((4UL << 20) - 1);
		bool in_order = true;
		for (unsigned int i = 0; i < 16; i++)
			in_order &= piece[i] && reinterpret_cast<unsigned long>(piece[i]) == base + i * 64 * PAGE_SIZE;
		KEXPECT(in_order);
		if (in_order) {
			KEXPECT(va_busy_find(base) != nullptr);
			for (auto& p : piece)
				vm_unmap_ram(p, 64);
			KEXPECT(va_busy_find(base) == nullptr);
			KEXPECT(leaf_shift(base) == 0);
		}
	}
	for (unsigned int i = 0; i < got; i++)
		__free_pages(pages[i], 0);
}

void vmap_and_resize()
{
	page* pages[3] = {};
	for (auto& p : pages)
		p = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
	KEXPECT(pages[0] && pages[1] && pages[2]);
	if (pages[0] && pages[1] && pages[2]) {
		auto* v = static_cast<unsigned char*>(vmap(pages, 3, 0, __PAGE_KERNEL));
		KEXPECT(v != nullptr);
		if (v) {
			v[2 * PAGE_SIZE + 1] = 0x42;
			KEXPECT(static_cast<unsigned char*>(page_address(pages[2]))[1] == 0x42);
			KEXPECT(vm_area_lookup(v) && (vm_area_lookup(v)->flags & VM_VMAP));
			vunmap(v);
		}
	}
	for (auto& p : pages)
		if (p)
			__free_pages(p, 0);

	auto* r = static_cast<unsigned char*>(vmalloc(3 * PAGE_SIZE));
	KEXPECT(r != nullptr);
	if (!r)
		return;
	memset(r, 0x11, 3 * PAGE_SIZE);
	// Shrinking and growing back within the mapped area keep the address.
	KEXPECT(vmalloc_resize(r, PAGE_SIZE, GFP_KERNEL) == r);
	KEXPECT(vmalloc_resize(r, 3 * PAGE_SIZE, GFP_KERNEL) == r);
	auto* m = static_cast<unsigned char*>(vmalloc_resize(r, 8 * PAGE_SIZE, GFP_KERNEL));
	KEXPECT(m != nullptr && m != r);
	if (m) {
		KEXPECT(filled(m, 3 * PAGE_SIZE, 0x11));
		vfree(m);
	}
}

void percpu_areas()
{
	const unsigned long offsets[] = {0, 4UL << 20};
	const size_t sizes[] = {64 << 10, 128 << 10};
	vm_struct** areas = percpu_areas_get(offsets, sizes, 2, PAGE_SIZE);
	KEXPECT(areas != nullptr);
	if (!areas)
		return;
	unsigned long a0 = reinterpret_cast<unsigned long>(areas[0]->addr);
	unsigned long a1 = reinterpret_cast<unsigned long>(areas[1]->addr);
	KEXPECT(a1 - a0 == offsets[1] && areas[1]->size == sizes[1]);
	KEXPECT(is_vmalloc_addr(areas[0]->addr) && a1 + sizes[1] <= VMALLOC_END + 1);
	KEXPECT(vm_area_lookup(areas[1]->addr) == areas[1]);
	percpu_areas_free(areas, 2);
	KEXPECT(vm_area_lookup(reinterpret_cast<void*>(a0)) == nullptr);
}

} // namespace

KTEST(mm_vmalloc)
{
	one_byte_area();
	huge_area();
	map_ram();
	vmap_and_resize();
	percpu_areas();
	// More than all of RAM fails at once.
	KEXPECT(vmalloc((totalram_pages() + 1) * PAGE_SIZE) == nullptr);
}

} // namespace tarvo
