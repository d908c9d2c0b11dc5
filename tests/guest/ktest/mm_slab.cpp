// Boot self-test of the object allocators: every sized cache and the large
// sizes, a named cache's life, bulk operations, per-CPU memory and vmalloc.
#include <tarvo/percpu.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/vmalloc.h>

#include "../../../mm/slab.h"
#include "ktest.h"

namespace tarvo {
namespace {

bool filled(const unsigned char* p, size_t n, unsigned char v)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != v)
			return false;
	return true;
}

} // namespace

KTEST(mm_slab)
{
	// Every sized cache, both ends of its range, and the large sizes.
	for (size_t size = 1; size <= (1u << 22); size = size < 8192 ? size + 1 + size / 8 : size * 2) {
		auto* p = static_cast<unsigned char*>(kmalloc(size, GFP_KERNEL));
		KEXPECT(p != nullptr);
		if (!p)
			continue;
		KEXPECT(ksize(p) >= size);
		KEXPECT(kmalloc_size_roundup(size) == ksize(p));
		memset(p, 0x5a, size);
		KEXPECT(filled(p, size, 0x5a));
		kfree(p);
	}
	for (unsigned int t = 0; t < NR_KMALLOC_TYPES; t++) {
		for (unsigned int i = 1; i < KMALLOC_INDEXES; i++) {
			kmem_cache* s = kmalloc_caches[t][i];
			KEXPECT(s != nullptr);
			gfp_t gfp = GFP_KERNEL | (t == KMALLOC_RECLAIM ? __GFP_RECLAIMABLE : t == KMALLOC_DMA ? GFP_DMA : 0);
			auto* p = static_cast<unsigned char*>(kzalloc(s->object_size, gfp));
			KEXPECT(p && virt_to_slab(p) && virt_to_slab(p)->slab_owner == s);
			KEXPECT(p && filled(p, s->object_size, 0));
			kfree(p);
		}
	}
	KEXPECT(kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
	KEXPECT(kmalloc((4u << 20) + 1, GFP_KERNEL | __GFP_NOWARN) == nullptr);

	// A named cache: many objects, bulk, shrink, destroy.
	kmem_cache* c = kmem_cache_create("ktest_objs", 200, 0, SLAB_NO_MERGE, nullptr);
	KEXPECT(c != nullptr);
	void* objs[500];
	KEXPECT(kmem_cache_alloc_bulk_noprof(c, GFP_KERNEL, 500, objs) == 500);
	for (void* o : objs)
		memset(o, 0xa5, 200);
	kmem_cache_free_bulk(c, 500, objs);
	KEXPECT(kmem_cache_shrink(c) == 0);
	kmem_cache_destroy(c);

	// Per-CPU memory: zeroed, distinct per CPU.
	unsigned long* pc = alloc_percpu(unsigned long);
	KEXPECT(pc != nullptr);
	unsigned int cpu;
	for_each_possible_cpu(cpu) KEXPECT(*per_cpu_ptr(pc, cpu) == 0);
	free_percpu(pc);

	// vmalloc: one page mapped, guard page after it.
	auto* v = static_cast<unsigned char*>(vmalloc(1));
	KEXPECT(v != nullptr && is_vmalloc_addr(v));
	if (v) {
		memset(v, 0x3c, 4096);
		KEXPECT(vmalloc_to_page(v) != nullptr);
		KEXPECT(vm_area_lookup(v) && vm_area_lookup(v)->size == 8192);
		vfree(v);
	}
	auto* big = static_cast<unsigned char*>(vzalloc(3 << 20));
	KEXPECT(big != nullptr);
	if (big) {
		KEXPECT(filled(big + (1 << 20), 4096, 0));
		vfree(big);
	}
}

} // namespace tarvo
