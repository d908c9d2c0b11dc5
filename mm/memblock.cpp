// Boot memory blocks: sorted, non-overlapping region arrays of RAM
// (`memory`) and ranges in use (`reserved`), and allocation from the gaps.
// Runs on the boot CPU before anything else allocates: no locking.
#include <asm/dumpstack.h>
#include <tarvo/bug.h>
#include <tarvo/cmdline.h>
#include <tarvo/ctype.h>
#include <tarvo/init.h>
#include <tarvo/minmax.h>
#include <tarvo/memblock.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

#include "internal.h"

namespace tarvo {

namespace {

memblock_region memory_init_regions[INIT_MEMBLOCK_REGIONS];
memblock_region reserved_init_regions[INIT_MEMBLOCK_REGIONS];

// Growth is allowed once early memory can hold a doubled array.
bool can_resize;
// Whether an array's storage came from the page allocator.
bool memory_in_pages, reserved_in_pages;
// Zones' managed counts restart from 0 at the first hand-over.
bool managed_reset;

constexpr phys_addr_t PHYS_ADDR_MAX = ~0ULL;

#define memblock_dbg(fmt, ...)                         \
	do {                                           \
		if (memblock_verbose)                  \
			pr_info(fmt, ##__VA_ARGS__);   \
	} while (0)

inline phys_addr_t cap_size(phys_addr_t base, phys_addr_t* size)
{
	if (*size > PHYS_ADDR_MAX - base)
		*size = PHYS_ADDR_MAX - base;
	return *size;
}

void insert_region(memblock_type* type, unsigned long idx, phys_addr_t base, phys_addr_t size, u32 flags)
{
	BUG_ON(type->cnt >= type->max);
	memblock_region* rgn = &type->regions[idx];
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	rgn->base = base;
	rgn->size = size;
	rgn->flags = flags;
	type->cnt++;
	type->total_size += size;
}

void remove_region(memblock_type* type, unsigned long r)
{
	type->total_size -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;
	if (type->cnt == 0)
		type->regions[0] = memblock_region{};
}

void merge_regions(memblock_type* type, unsigned long start_rgn, unsigned long end_rgn)
{
	unsigned long i = start_rgn ? start_rgn - 1 : 0;
	if (end_rgn > type->cnt - 1)
		end_rgn = type->cnt - 1;
	while (i < end_rgn) {
		memblock_region* self = &type->regions[i];
		memblock_region* next = self + 1;
		if (self->base + self->size != next->base || self->flags != next->flags) {
			if (self->base + self->size > next->base)
				panic("memblock: overlapping %s regions\n", type->name);
			i++;
			continue;
		}
		self->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
		end_rgn--;
	}
}

int double_array(memblock_type* type, phys_addr_t new_area_start, phys_addr_t new_area_size);

int add_range(memblock_type* type, phys_addr_t base, phys_addr_t size, u32 flags)
{
	if (!cap_size(base, &size))
		return 0;
	phys_addr_t end = base + size;
	if (type->cnt == 0) {
		WARN_ON(type->total_size != 0);
		type->regions[0] = { base, size, flags };
		type->total_size = size;
		type->cnt = 1;
		return 0;
	}
	bool insert = type->cnt * 2 + 1 <= type->max;
	phys_addr_t obase = base;
	for (;;) {
		base = obase;
		unsigned long nr_new = 0;
		long start_rgn = -1, end_rgn = 0;
		unsigned long idx;
		for (idx = 0; idx < type->cnt; idx++) {
			memblock_region* rgn = &type->regions[idx];
			phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
			if (rbase >= end)
				break;
			if (rend <= base)
				continue;
			if (rbase > base) {
				WARN_ON(flags != rgn->flags);
				nr_new++;
				if (insert) {
					if (start_rgn == -1)
						start_rgn = static_cast<long>(idx);
					end_rgn = static_cast<long>(idx) + 1;
					insert_region(type, idx++, base, rbase - base, flags);
				}
			}
			base = rend < end ? rend : end;
		}
		if (base < end) {
			nr_new++;
			if (insert) {
				if (start_rgn == -1)
					start_rgn = static_cast<long>(idx);
				end_rgn = static_cast<long>(idx) + 1;
				insert_region(type, idx, base, end - base, flags);
			}
		}
		if (!nr_new)
			return 0;
		if (insert) {
			merge_regions(type, static_cast<unsigned long>(start_rgn), static_cast<unsigned long>(end_rgn));
			return 0;
		}
		while (type->cnt + nr_new > type->max)
			if (double_array(type, obase, size) < 0)
				return -12;
		insert = true;
	}
}

// Splits regions so that [base, base + size) is covered by whole regions
// [*start_rgn, *end_rgn).
int isolate_range(memblock_type* type, phys_addr_t base, phys_addr_t size, unsigned long* start_rgn,
		  unsigned long* end_rgn)
{
	*start_rgn = *end_rgn = 0;
	if (!cap_size(base, &size))
		return 0;
	phys_addr_t end = base + size;
	while (type->cnt + 2 > type->max)
		if (double_array(type, base, size) < 0)
			return -12;
	for (long idx = 0; idx < static_cast<long>(type->cnt); idx++) {
		memblock_region* rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		if (rbase < base) {
			rgn->base = base;
			rgn->size -= base - rbase;
			type->total_size -= base - rbase;
			insert_region(type, static_cast<unsigned long>(idx), rbase, base - rbase, rgn->flags);
		} else if (rend > end) {
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			insert_region(type, static_cast<unsigned long>(idx--), rbase, end - rbase, rgn->flags);
		} else {
			if (!*end_rgn)
				*start_rgn = static_cast<unsigned long>(idx);
			*end_rgn = static_cast<unsigned long>(idx) + 1;
		}
	}
	return 0;
}

int remove_range(memblock_type* type, phys_addr_t base, phys_addr_t size)
{
	unsigned long start_rgn, end_rgn;
	int ret = isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (unsigned long i = end_rgn; i-- > start_rgn;)
		remove_region(type, i);
	return 0;
}

int set_flag(memblock_type* type, phys_addr_t base, phys_addr_t size, u32 flag, bool set)
{
	unsigned long start_rgn, end_rgn;
	int ret = isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (unsigned long i = start_rgn; i < end_rgn; i++) {
		if (set)
			type->regions[i].flags |= flag;
		else
			type->regions[i].flags &= ~flag;
	}
	merge_regions(type, start_rgn, end_rgn);
	return 0;
}

bool has_mirror()
{
	for (unsigned long i = 0; i < memblock.memory.cnt; i++)
		if (memblock.memory.regions[i].flags & MEMBLOCK_MIRROR)
			return true;
	return false;
}

bool skip_memory_region(const memblock_region* m, u32 flags)
{
	if ((m->flags & MEMBLOCK_NOMAP) && !(flags & MEMBLOCK_NOMAP))
		return true;
	if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
		return true;
	return m->flags & MEMBLOCK_DRIVER_MANAGED;
}

phys_addr_t find_in_range_flags(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end, u32 flags)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_NOLEAKTRACE)
		end = memblock.current_limit;
	if (start < PAGE_SIZE)
		start = PAGE_SIZE;
	if (end < start)
		end = start;
	memblock_free_iter it = { 0, flags, !memblock.bottom_up, false };
	phys_addr_t s, e;
	while (memblock_next_free_range(&it, &s, &e)) {
		s = clamp(s, start, end);
		e = clamp(e, start, end);
		if (memblock.bottom_up) {
			phys_addr_t cand = (s + align - 1) & ~(align - 1);
			if (cand < e && e - cand >= size)
				return cand;
		} else {
			if (e < size)
				continue;
			phys_addr_t cand = (e - size) & ~(align - 1);
			if (cand >= s)
				return cand;
		}
	}
	return 0;
}

int double_array(memblock_type* type, phys_addr_t new_area_start, phys_addr_t new_area_size)
{
	if (!can_resize)
		panic("memblock: cannot resize %s array\n", type->name);
	bool* in_pages = type == &memblock.memory ? &memory_in_pages : &reserved_in_pages;
	size_t old_size = type->max * sizeof(memblock_region);
	size_t new_size = old_size * 2;
	size_t alloc_size = (new_size + PAGE_SIZE - 1) & ~static_cast<size_t>(PAGE_SIZE - 1);
	// Once the page allocator runs, arrays grow into it; the boot gaps
	// may already belong to it.
	bool use_pages = memblock_handed_over;
	memblock_region* new_array = nullptr;
	phys_addr_t addr = 0;
	if (use_pages) {
		new_array = static_cast<memblock_region*>(alloc_pages_exact_noprof(alloc_size, GFP_KERNEL));
		addr = new_array ? __pa(new_array) : 0;
	} else {
		if (type != &memblock.reserved)
			new_area_start = new_area_size = 0;
		addr = find_in_range_flags(alloc_size, PAGE_SIZE, new_area_start + new_area_size, memblock.current_limit,
					   MEMBLOCK_NONE);
		if (!addr && new_area_size)
			addr = find_in_range_flags(alloc_size, PAGE_SIZE, 0,
						   new_area_start < memblock.current_limit ? new_area_start
											    : memblock.current_limit,
						   MEMBLOCK_NONE);
		new_array = addr ? static_cast<memblock_region*>(__va(addr)) : nullptr;
	}
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
		       static_cast<long>(type->max), static_cast<long>(type->max * 2));
		return -1;
	}
	phys_addr_t last = addr + new_size - 1;
	memblock_dbg("memblock: %s is doubled to %ld at [%pa-%pa]", type->name, static_cast<long>(type->max * 2), &addr,
		     &last);
	memcpy(new_array, type->regions, old_size);
	memset(new_array + type->max, 0, old_size);
	memblock_region* old_array = type->regions;
	size_t old_alloc = (old_size + PAGE_SIZE - 1) & ~static_cast<size_t>(PAGE_SIZE - 1);
	type->regions = new_array;
	type->max <<= 1;
	if (*in_pages)
		free_pages_exact(old_array, old_alloc);
	else if (old_array != memory_init_regions && old_array != reserved_init_regions)
		(void)remove_range(&memblock.reserved, __pa(old_array), old_alloc);
	if (!use_pages && add_range(&memblock.reserved, addr, alloc_size, MEMBLOCK_NONE))
		panic("memblock: cannot reserve the %s array\n", type->name);
	*in_pages = use_pages;
	return 0;
}

void free_boot_range(unsigned long start, unsigned long end)
{
	while (start < end) {
		unsigned int order = start ? __builtin_ctzl(start) : MAX_PAGE_ORDER;
		if (order > MAX_PAGE_ORDER)
			order = MAX_PAGE_ORDER;
		while (start + (1UL << order) > end)
			order--;
		boot_block_release(frame_to_page(start), start, order);
		start += 1UL << order;
	}
}

void dbg_range(const char* func, phys_addr_t base, phys_addr_t size, void* caller)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [%pa-%pa] %pS\n", func, &base, &end, caller);
}

} // namespace

bool memblock_handed_over;

memblock_t memblock = {
	false,
	PHYS_ADDR_MAX,
	{ 0, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory" },
	{ 0, INIT_MEMBLOCK_REGIONS, 0, reserved_init_regions, "reserved" },
};
int memblock_verbose;

void memblock_reset_for_test()
{
	memset(memory_init_regions, 0, sizeof(memory_init_regions));
	memset(reserved_init_regions, 0, sizeof(reserved_init_regions));
	memblock = { false, PHYS_ADDR_MAX,
		     { 0, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory" },
		     { 0, INIT_MEMBLOCK_REGIONS, 0, reserved_init_regions, "reserved" } };
	can_resize = false;
	memory_in_pages = reserved_in_pages = false;
	managed_reset = false;
	memblock_handed_over = false;
}

bool memblock_next_free_range(memblock_free_iter* it, phys_addr_t* out_start, phys_addr_t* out_end)
{
	const memblock_type* a = &memblock.memory;
	const memblock_type* b = &memblock.reserved;
	long ia, ib;
	if (!it->started) {
		it->started = true;
		ia = it->reverse ? static_cast<long>(a->cnt) - 1 : 0;
		ib = it->reverse ? static_cast<long>(b->cnt) : 0;
	} else if (it->idx == ~0ULL) {
		return false;
	} else {
		ia = static_cast<s32>(it->idx & 0xffffffff);
		ib = static_cast<s32>(it->idx >> 32);
	}
	// Gap i of `reserved` lies between reserved region i - 1 and region i.
	auto gap_start = [b](long i) { return i ? b->regions[i - 1].base + b->regions[i - 1].size : 0; };
	auto gap_end = [b](long i) { return i < static_cast<long>(b->cnt) ? b->regions[i].base : PHYS_ADDR_MAX; };
	auto save = [it](long x, long y) {
		it->idx = static_cast<u64>(static_cast<u32>(x)) | static_cast<u64>(static_cast<u32>(y)) << 32;
	};
	int step = it->reverse ? -1 : 1;
	for (; ia >= 0 && ia < static_cast<long>(a->cnt); ia += step) {
		const memblock_region* m = &a->regions[ia];
		phys_addr_t m_start = m->base, m_end = m->base + m->size;
		if (skip_memory_region(m, it->flags))
			continue;
		for (; ib >= 0 && ib <= static_cast<long>(b->cnt); ib += step) {
			phys_addr_t r_start = gap_start(ib), r_end = gap_end(ib);
			if (it->reverse ? r_end <= m_start : r_start >= m_end)
				break;
			if (it->reverse ? m_end <= r_start : m_start >= r_end)
				continue;
			*out_start = m_start > r_start ? m_start : r_start;
			*out_end = m_end < r_end ? m_end : r_end;
			bool memory_done = it->reverse ? m_start >= r_start : m_end <= r_end;
			if (memory_done)
				save(ia + step, ib);
			else
				save(ia, ib + step);
			return true;
		}
	}
	it->idx = ~0ULL;
	return false;
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, u32 flags)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [%pa-%pa] nid=%d flags=%x %pS\n", __func__, &base, &end, nid, flags,
		     __builtin_return_address(0));
	return add_range(&memblock.memory, base, size, flags);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	dbg_range(__func__, base, size, __builtin_return_address(0));
	return add_range(&memblock.memory, base, size, MEMBLOCK_NONE);
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	dbg_range(__func__, base, size, __builtin_return_address(0));
	return remove_range(&memblock.memory, base, size);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	dbg_range(__func__, base, size, __builtin_return_address(0));
	return add_range(&memblock.reserved, base, size, MEMBLOCK_NONE);
}

int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
	dbg_range(__func__, base, size, __builtin_return_address(0));
	return remove_range(&memblock.reserved, base, size);
}

void memblock_release_virt(void* ptr, size_t size)
{
	if (ptr)
		(void)memblock_phys_free(__pa(ptr), size);
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	return set_flag(&memblock.memory, base, size, MEMBLOCK_HOTPLUG, true);
}
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
	return set_flag(&memblock.memory, base, size, MEMBLOCK_HOTPLUG, false);
}
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
	return set_flag(&memblock.memory, base, size, MEMBLOCK_MIRROR, true);
}
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
	return set_flag(&memblock.memory, base, size, MEMBLOCK_NOMAP, true);
}
int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size)
{
	return set_flag(&memblock.reserved, base, size, MEMBLOCK_RSRV_NOINIT, true);
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
	u32 flags = has_mirror() ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
	for (;;) {
		phys_addr_t ret = find_in_range_flags(size, align, start, end, flags);
		if (ret || !(flags & MEMBLOCK_MIRROR))
			return ret;
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		flags &= ~MEMBLOCK_MIRROR;
	}
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end, int,
				     bool)
{
	// After the boot handover the gaps belong to the page allocator:
	// allocating from them would hand out pages twice.
	if (memblock_handed_over) {
		MM_WARN_ONCE(true);
		return 0;
	}
	if (!align) {
		dump_stack();
		align = 64;
	}
	u32 flags = has_mirror() ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
	for (;;) {
		phys_addr_t found = find_in_range_flags(size, align, start, end, flags);
		if (found && !memblock_reserve(found, size))
			return found;
		if (!(flags & MEMBLOCK_MIRROR))
			return 0;
		flags &= ~MEMBLOCK_MIRROR;
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
	}
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
	memblock_dbg("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", __func__,
		     static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), &start, &end,
		     __builtin_return_address(0));
	return memblock_alloc_range_nid(size, align, start, end, 0, false);
}

void* memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
				 int nid)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__,
		     static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid, &min_addr,
		     &max_addr, __builtin_return_address(0));
	if (max_addr == MEMBLOCK_ALLOC_ACCESSIBLE || max_addr == MEMBLOCK_ALLOC_NOLEAKTRACE ||
	    max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;
	phys_addr_t pa = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, false);
	if (!pa && min_addr)
		pa = memblock_alloc_range_nid(size, align, 0, max_addr, nid, false);
	return pa ? __va(pa) : nullptr;
}

void* memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	void* p = memblock_alloc_try_nid_raw(size, align, min_addr, max_addr, nid);
	if (p)
		memset(p, 0, size);
	return p;
}

void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	dbg_range(__func__, base, size, __builtin_return_address(0));
	unsigned long s = (base + PAGE_SIZE - 1) >> PAGE_SHIFT, e = (base + size) >> PAGE_SHIFT;
	for (; s < e; s++) {
		boot_block_release(frame_to_page(s), s, 0);
		atomic_add(1, &totalram_pages_count);
	}
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
	if (!size)
		return;
	if (!memblock.memory.cnt) {
		pr_warn("%s: No memory registered yet\n", __func__);
		return;
	}
	unsigned long start_rgn, end_rgn;
	if (isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
		return;
	for (unsigned long i = memblock.memory.cnt; i-- > end_rgn;)
		if (!(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP))
			remove_region(&memblock.memory, i);
	for (unsigned long i = start_rgn; i-- > 0;)
		if (!(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP))
			remove_region(&memblock.memory, i);
	(void)remove_range(&memblock.reserved, 0, base);
	(void)remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX);
}

phys_addr_t memblock_start_of_DRAM() { return memblock.memory.cnt ? memblock.memory.regions[0].base : 0; }

phys_addr_t memblock_end_of_DRAM()
{
	if (!memblock.memory.cnt)
		return 0;
	const memblock_region* r = &memblock.memory.regions[memblock.memory.cnt - 1];
	return r->base + r->size;
}

namespace {

long search(const memblock_type* type, phys_addr_t addr)
{
	unsigned long lo = 0, hi = type->cnt;
	while (lo < hi) {
		unsigned long mid = (lo + hi) / 2;
		const memblock_region* r = &type->regions[mid];
		if (addr < r->base)
			hi = mid;
		else if (addr >= r->base + r->size)
			lo = mid + 1;
		else
			return static_cast<long>(mid);
	}
	return -1;
}

} // namespace

bool memblock_is_memory(phys_addr_t addr) { return search(&memblock.memory, addr) >= 0; }
bool memblock_is_reserved(phys_addr_t addr) { return search(&memblock.reserved, addr) >= 0; }

bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	long idx = search(&memblock.memory, base);
	if (idx < 0)
		return false;
	cap_size(base, &size);
	const memblock_region* r = &memblock.memory.regions[idx];
	return r->base <= base && r->base + r->size >= base + size;
}

phys_addr_t memblock_phys_mem_size() { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size() { return memblock.reserved.total_size; }
phys_addr_t memblock_get_current_limit() { return memblock.current_limit; }
void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
void memblock_enable_growth() { can_resize = true; }

unsigned long memblock_release_all()
{
	if (!managed_reset) {
		managed_reset = true;
		for_each_zone(z)
			atomic_set(&z->managed, 0);
	}
	(void)memblock_clear_hotplug(0, PHYS_ADDR_MAX);
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region* r = &memblock.memory.regions[i];
		if (r->flags & MEMBLOCK_NOMAP)
			reserve_frames_descriptors(r->base, r->base + r->size);
	}
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		const memblock_region* r = &memblock.reserved.regions[i];
		if (!(r->flags & MEMBLOCK_RSRV_NOINIT))
			reserve_frames_descriptors(r->base, r->base + r->size);
	}
	unsigned long count = 0;
	memblock_free_iter it = { 0, MEMBLOCK_NONE, false, false };
	phys_addr_t s, e;
	while (memblock_next_free_range(&it, &s, &e)) {
		unsigned long start = (s + PAGE_SIZE - 1) >> PAGE_SHIFT;
		unsigned long end = e >> PAGE_SHIFT;
		if (end > max_low_pfn)
			end = max_low_pfn;
		if (start >= end)
			continue;
		free_boot_range(start, end);
		count += end - start;
	}
	atomic_add(static_cast<long>(count), &totalram_pages_count);
	memblock_handed_over = true;
	return count;
}

void memblock_dump_all()
{
	if (!memblock_verbose)
		return;
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size, &memblock.reserved.total_size);
	const memblock_type* types[] = { &memblock.memory, &memblock.reserved };
	for (const memblock_type* type : types) {
		pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
		for (unsigned long i = 0; i < type->cnt; i++) {
			const memblock_region* r = &type->regions[i];
			phys_addr_t end = r->base + r->size - 1;
			pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name, static_cast<unsigned int>(i),
				&r->base, &end, &r->size, "", r->flags);
		}
	}
}

namespace {

constexpr unsigned int RESERVE_MEM_MAX = 8;
constexpr unsigned int RESERVE_MEM_NAME = 16;

struct reserve_mem_entry {
	char name[RESERVE_MEM_NAME];
	phys_addr_t start;
	phys_addr_t size;
};

reserve_mem_entry reserve_mem_table[RESERVE_MEM_MAX];
unsigned int reserve_mem_count;

} // namespace

int reserve_mem_find_by_name(const char* name, phys_addr_t* start, phys_addr_t* size)
{
	for (unsigned int i = 0; i < reserve_mem_count; i++) {
		const reserve_mem_entry* e = &reserve_mem_table[i];
		if (e->size && !strcmp(e->name, name)) {
			*start = e->start;
			*size = e->size;
			return 1;
		}
	}
	return 0;
}

int reserve_mem_parse(char* value)
{
	if (!value)
		return -22;
	if (reserve_mem_count >= RESERVE_MEM_MAX)
		return -16;
	char* p = value;
	char* oldp = p;
	phys_addr_t size = memparse(p, &p);
	if (!size || p == oldp)
		return -22;
	if (*p != ':')
		return -22;
	phys_addr_t align = memparse(p + 1, &p);
	if (*p != ':')
		return -22;
	if (align < 64)
		align = 64;
	const char* name = p + 1;
	size_t len = strlen(name);
	if (!len || len >= RESERVE_MEM_NAME)
		return -22;
	bool blank = true;
	for (const char* c = name; *c; c++)
		if (!isspace(*c))
			blank = false;
	if (blank)
		return -22;
	phys_addr_t s, z;
	if (reserve_mem_find_by_name(name, &s, &z))
		return -16;
	phys_addr_t start = memblock_phys_alloc(size, align);
	if (!start)
		return -12;
	reserve_mem_entry* e = &reserve_mem_table[reserve_mem_count++];
	(void)strscpy(e->name, name, sizeof(e->name));
	e->start = start;
	e->size = size;
	return 1;
}

namespace {

int memblock_param(char* value)
{
	if (value && strstr(value, "debug"))
		memblock_verbose = 1;
	return 0;
}

int reserve_mem_param(char* value) { return reserve_mem_parse(value) < 0 ? 0 : 1; }

} // namespace

early_param("memblock", memblock_param);
__setup("reserve_mem=", reserve_mem_param);

} // namespace tarvo
