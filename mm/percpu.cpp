// The per-CPU allocator's start-up: the layout of units and groups, the
// first chunk (static data, reserved area, first dynamic area) over memory
// from the boot allocator, and the questions asked about static per-CPU
// addresses.
#include <tarvo/bitmap.h>
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/find.h>
#include <tarvo/init.h>
#include <tarvo/memblock.h>
#include <tarvo/page.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

#include "percpu_internal.h"

namespace tarvo {

void* pcpu_base_addr;
unsigned long pcpu_unit_offsets[NR_CPUS];
size_t pcpu_unit_size;
unsigned long pcpu_handle_delta;
unsigned int pcpu_unit_pages, pcpu_unit_count;
unsigned int pcpu_lowest_unit_cpu, pcpu_highest_unit_cpu;
int pcpu_nr_groups;
unsigned long* pcpu_group_offsets;
size_t* pcpu_group_sizes;
size_t pcpu_atom_bytes;
percpu_fc_kind pcpu_chosen_fc = percpu_fc_kind::automatic;

namespace {

constexpr size_t pcpu_page = PAGE_SIZE;
// fls(unit size) is at most 64: at most 68 slots.
constexpr int pcpu_max_slots = 68;

list_links slot_storage[pcpu_max_slots];
unsigned long group_offset_storage[NR_CPUS];
size_t group_size_storage[NR_CPUS];
size_t pcpu_static_size;

unsigned int digits(unsigned int v)
{
	unsigned int d = 1;
	while (v >= 10) {
		v /= 10;
		d++;
	}
	return d;
}

// Groups the possible CPUs by locality; returns the group count and fills
// group_of[cpu].
int group_cpus(pcpu_distance_fn distance, int* group_of, int* group_cnt)
{
	int nr_groups = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) group_of[cpu] = -1;
	for_each_possible_cpu(cpu)
	{
		if (!cpumask_test_cpu(cpu, cpu_possible_mask) || group_of[cpu] >= 0)
			continue;
		int g = nr_groups++;
		group_of[cpu] = g;
		group_cnt[g] = 1;
		unsigned int other;
		for_each_possible_cpu(other)
		{
			if (other == cpu || group_of[other] >= 0 || !cpumask_test_cpu(other, cpu_possible_mask))
				continue;
			if (!distance || (distance(cpu, other) && distance(other, cpu))) {
				group_of[other] = g;
				group_cnt[g]++;
			}
		}
	}
	return nr_groups;
}

[[noreturn]] void first_chunk_fail(const char* why, const percpu_layout* lo)
{
	pr_emerg("percpu: failed to initialize, %s\n", why);
	pr_emerg("percpu: cpu_possible_mask=%*pb\n", nr_cpu_ids, cpu_possible_mask->bits);
	percpu_layout_dump(KERN_EMERG, lo);
	panic("percpu: failed to initialize, %s\n", why);
}

void* first_zalloc(size_t size)
{
	void* p = memblock_alloc(size, sizeof(long));
	if (!p)
		panic("%s: Failed to allocate %zu bytes\n", "pcpu_alloc_first_chunk", size);
	return p;
}

// A fixed, fully backed chunk managing [tmp_addr, tmp_addr + map_size); the
// rest of its first and last pages is hidden.
pcpu_chunk* pcpu_alloc_first_chunk(unsigned long tmp_addr, size_t map_size)
{
	unsigned long aligned = tmp_addr & ~(pcpu_page - 1);
	size_t head = tmp_addr - aligned;
	size_t region = pcpu_round_up(head + map_size, pcpu_page);
	auto* c = static_cast<pcpu_chunk*>(first_zalloc(sizeof(pcpu_chunk)));
	INIT_LIST_HEAD(&c->list_link);
	c->base_addr = reinterpret_cast<void*>(aligned);
	c->page_total = static_cast<int>(region / pcpu_page);
	size_t bits = region / PCPU_MIN_ALLOC_SIZE;
	c->used_map = static_cast<unsigned long*>(first_zalloc(BITS_TO_LONGS(bits) * sizeof(long)));
	c->start_map = static_cast<unsigned long*>(first_zalloc(BITS_TO_LONGS(bits + 1) * sizeof(long)));
	c->page_hints = static_cast<pcpu_block_md*>(first_zalloc(c->page_total * sizeof(pcpu_block_md)));
	c->mapped_map = static_cast<unsigned long*>(first_zalloc(BITS_TO_LONGS(c->page_total) * sizeof(long)));
	c->fixed = true;
	c->head_skip = static_cast<int>(head);
	c->tail_skip = static_cast<int>(region - head - map_size);
	pcpu_chunk_maps_init(c);
	pcpu_chunk_hide(c, static_cast<u32>(head / PCPU_MIN_ALLOC_SIZE),
			static_cast<u32>((head + map_size) / PCPU_MIN_ALLOC_SIZE));
	bitmap_fill(c->mapped_map, c->page_total);
	c->pages_mapped = c->page_total;
	for (int i = 0; i < c->page_total; i++)
		c->empty_mapped += pcpu_block_empty(&c->page_hints[i]);
	return c;
}

void slots_init(size_t unit_size)
{
	int u = static_cast<int>(fls_long(unit_size)) - 3;
	u = u < 1 ? 1 : u;
	pcpu_slot_aside = u + 1;
	pcpu_slot_empty = u + 2;
	pcpu_slot_unmap = u + 3;
	pcpu_slot_count = u + 4;
	pcpu_slots = slot_storage;
	for (int i = 0; i < pcpu_slot_count; i++)
		INIT_LIST_HEAD(&pcpu_slots[i]);
}

} // namespace

int percpu_layout_build(percpu_layout* lo, size_t static_size, size_t reserved_size, size_t dyn_size,
			size_t atom_size, pcpu_distance_fn distance)
{
	// Boot-time scratch too large for the boot stack at NR_CPUS.
	static int group_of[NR_CPUS];
	static int group_cnt[NR_CPUS];
	memset(group_cnt, 0, sizeof(group_cnt));
	size_t size_sum = pcpu_round_up(static_size + reserved_size +
					   (dyn_size > PERCPU_DYNAMIC_EARLY_SIZE ? dyn_size : PERCPU_DYNAMIC_EARLY_SIZE),
				   pcpu_page);
	dyn_size = size_sum - static_size - reserved_size;
	size_t min_unit = size_sum > PCPU_MIN_UNIT_SIZE ? size_sum : PCPU_MIN_UNIT_SIZE;
	size_t alloc_bytes = pcpu_round_up(min_unit, atom_size);
	size_t upa = alloc_bytes / min_unit;
	while (alloc_bytes % upa || (alloc_bytes / upa) % pcpu_page)
		upa--;
	size_t max_upa = upa;

	int nr_groups = group_cpus(distance, group_of, group_cnt);
	int last_allocs = 1 << 30;
	size_t best_upa = 0;
	unsigned int possible = num_possible_cpus();
	for (upa = max_upa; upa; upa--) {
		if (alloc_bytes % upa || (alloc_bytes / upa) % pcpu_page)
			continue;
		int allocs = 0;
		size_t wasted = 0;
		for (int g = 0; g < nr_groups; g++) {
			size_t this_allocs = (group_cnt[g] + upa - 1) / upa;
			allocs += static_cast<int>(this_allocs);
			wasted += this_allocs * upa - group_cnt[g];
		}
		if (wasted > possible / 3)
			continue;
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	BUG_ON(!best_upa);
	upa = best_upa;

	memset(lo, 0, sizeof(*lo));
	lo->static_size = static_size;
	lo->reserved_size = reserved_size;
	lo->dyn_size = dyn_size;
	lo->unit_size = alloc_bytes / upa;
	lo->atom_bytes = atom_size;
	lo->alloc_bytes = alloc_bytes;
	lo->nr_groups = nr_groups;
	unsigned int* map = lo->cpu_map_storage;
	unsigned long unit = 0;
	for (int g = 0; g < nr_groups; g++) {
		pcpu_group_info* gi = &lo->groups[g];
		gi->cpu_map = map;
		gi->base_offset = unit * lo->unit_size;
		unsigned int cpu;
		for_each_possible_cpu(cpu) if (group_of[cpu] == g) gi->cpu_map[gi->nr_units++] = cpu;
		while (gi->nr_units % upa)
			gi->cpu_map[gi->nr_units++] = PCPU_NO_CPU;
		map += gi->nr_units;
		unit += gi->nr_units;
	}
	return 0;
}

void percpu_layout_dump(const char* lvl, const percpu_layout* lo)
{
	size_t upa = lo->alloc_bytes / lo->unit_size;
	unsigned int cpu_width = digits(num_possible_cpus());
	unsigned int group_width = digits(static_cast<unsigned int>(lo->nr_groups));
	size_t per_line = 60 / (upa * (cpu_width + 1) + group_width + 3);
	if (per_line < 1)
		per_line = 1;
	size_t apl = 1;
	while (apl * 2 <= per_line)
		apl *= 2;
	_printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, lo->static_size, lo->reserved_size,
		lo->dyn_size, lo->unit_size, lo->alloc_bytes / lo->atom_bytes, lo->atom_bytes);
	size_t alloc = 0;
	for (int g = 0; g < lo->nr_groups; g++) {
		const pcpu_group_info* gi = &lo->groups[g];
		for (int u = 0; u < gi->nr_units; u += static_cast<int>(upa), alloc++) {
			if (alloc % apl == 0)
				_printk("\n%spcpu-alloc: ", lvl);
			_printk(KERN_CONT "[%0*d] ", group_width, g);
			for (size_t k = 0; k < upa; k++) {
				unsigned int cpu = gi->cpu_map[u + k];
				if (cpu == PCPU_NO_CPU)
					_printk(KERN_CONT "%.*s ", cpu_width, "----------");
				else
					_printk(KERN_CONT "%0*u ", cpu_width, cpu);
			}
		}
	}
	_printk(KERN_CONT "\n");
}

void pcpu_setup_first_chunk(const percpu_layout* lo, void* base, unsigned long static_start)
{
	if (lo->nr_groups <= 0)
		first_chunk_fail("ai->nr_groups <= 0", lo);
	if (!lo->static_size)
		first_chunk_fail("!ai->static_size", lo);
	if (!base)
		first_chunk_fail("!base_addr", lo);
	if (reinterpret_cast<unsigned long>(base) % pcpu_page)
		first_chunk_fail("offset_in_page(base_addr)", lo);
	if (lo->unit_size < lo->static_size + lo->reserved_size + lo->dyn_size)
		first_chunk_fail("ai->unit_size < size_sum", lo);
	if (lo->unit_size % pcpu_page)
		first_chunk_fail("offset_in_page(ai->unit_size)", lo);
	if (lo->unit_size < PCPU_MIN_UNIT_SIZE)
		first_chunk_fail("ai->unit_size < PCPU_MIN_UNIT_SIZE", lo);
	if (lo->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE)
		first_chunk_fail("ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE", lo);
	if (lo->reserved_size % PCPU_MIN_ALLOC_SIZE)
		first_chunk_fail("!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE)", lo);
	static bool seen[NR_CPUS];
	memset(seen, 0, sizeof(seen));
	for (int g = 0; g < lo->nr_groups; g++) {
		const pcpu_group_info* gi = &lo->groups[g];
		for (int u = 0; u < gi->nr_units; u++) {
			unsigned int cpu = gi->cpu_map[u];
			if (cpu == PCPU_NO_CPU)
				continue;
			if (cpu >= nr_cpu_ids)
				first_chunk_fail("cpu >= nr_cpu_ids", lo);
			if (!cpumask_test_cpu(cpu, cpu_possible_mask))
				first_chunk_fail("!cpu_possible(cpu)", lo);
			if (seen[cpu])
				first_chunk_fail("unit_map[cpu] != UINT_MAX", lo);
			seen[cpu] = true;
			pcpu_unit_offsets[cpu] = gi->base_offset + u * lo->unit_size;
		}
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) if (!seen[cpu] && cpumask_test_cpu(cpu, cpu_possible_mask))
		first_chunk_fail("unit_map[cpu] == UINT_MAX", lo);
	pcpu_lowest_unit_cpu = pcpu_highest_unit_cpu = cpumask_first(cpu_possible_mask);
	for_each_possible_cpu(cpu)
	{
		if (!cpumask_test_cpu(cpu, cpu_possible_mask))
			continue;
		if (pcpu_unit_offsets[cpu] < pcpu_unit_offsets[pcpu_lowest_unit_cpu])
			pcpu_lowest_unit_cpu = cpu;
		if (pcpu_unit_offsets[cpu] > pcpu_unit_offsets[pcpu_highest_unit_cpu])
			pcpu_highest_unit_cpu = cpu;
	}
	pcpu_unit_count = 0;
	for (int g = 0; g < lo->nr_groups; g++) {
		group_offset_storage[g] = lo->groups[g].base_offset;
		group_size_storage[g] = lo->groups[g].nr_units * lo->unit_size;
		pcpu_unit_count += lo->groups[g].nr_units;
	}
	pcpu_nr_groups = lo->nr_groups;
	pcpu_group_offsets = group_offset_storage;
	pcpu_group_sizes = group_size_storage;
	pcpu_atom_bytes = lo->atom_bytes;
	pcpu_unit_pages = static_cast<unsigned int>(lo->unit_size / pcpu_page);
	pcpu_unit_size = lo->unit_size;
	pcpu_static_size = lo->static_size;
	pcpu_base_addr = base;
	pcpu_handle_delta = reinterpret_cast<unsigned long>(base) - static_start;
	slots_init(lo->unit_size);

	// The reserved area follows the static data (4-byte aligned), the
	// dynamic area follows the reserved one.
	unsigned long start = reinterpret_cast<unsigned long>(base) + pcpu_round_up(lo->static_size, PCPU_MIN_ALLOC_SIZE);
	size_t dyn_bytes = lo->static_size + lo->dyn_size - pcpu_round_up(lo->static_size, PCPU_MIN_ALLOC_SIZE);
	pcpu_reserved_chunk = nullptr;
	if (lo->reserved_size) {
		pcpu_reserved_chunk = pcpu_alloc_first_chunk(start, lo->reserved_size);
		start += lo->reserved_size;
	}
	pcpu_chunk* first = pcpu_alloc_first_chunk(start, dyn_bytes);
	size_t size_sum = lo->static_size + lo->reserved_size + lo->dyn_size;
	{
		SpinIrqSaveGuard g(percpu_spin);
		pcpu_mapped_pages_total = (size_sum + pcpu_page - 1) / pcpu_page;
		pcpu_empty_mapped_pages = first->empty_mapped;
		list_add_tail(&first->list_link, &pcpu_slots[pcpu_chunk_slot(first)]);
		pcpu_first_chunk = first;
	}
}

int percpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size, pcpu_distance_fn distance,
			     const void* static_image, size_t static_size, unsigned long static_start)
{
	static percpu_layout lo;
	int err = percpu_layout_build(&lo, static_size, reserved_size, dyn_size, atom_size, distance);
	if (err)
		return err;
	size_t size_sum = lo.static_size + lo.reserved_size + lo.dyn_size;
	static void* group_base[NR_CPUS];
	memset(group_base, 0, sizeof(group_base));
	unsigned long lowest = ~0UL, highest = 0;
	for (int g = 0; g < lo.nr_groups; g++) {
		size_t bytes = lo.groups[g].nr_units * lo.unit_size;
		// Not zeroed here: only the part of each unit that stays in use is
		// (below); the rest goes back to boot memory.
		group_base[g] = memblock_alloc_try_nid_raw(bytes, atom_size, 0x1000000, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
		if (!group_base[g]) {
			err = -ENOMEM;
			goto fail;
		}
		unsigned long b = reinterpret_cast<unsigned long>(group_base[g]);
		if (b < lowest)
			lowest = b;
		if (b + bytes > highest)
			highest = b + bytes;
	}
	if (highest - lowest > 0x200000000000UL / 4 * 3) {
		pr_warn("percpu: max_distance=0x%lx too large for vmalloc space 0x%lx\n", highest - lowest,
			0x200000000000UL);
		err = -EINVAL;
		goto fail;
	}
	for (int g = 0; g < lo.nr_groups; g++) {
		pcpu_group_info* gi = &lo.groups[g];
		char* gbase = static_cast<char*>(group_base[g]);
		for (int u = 0; u < gi->nr_units; u++) {
			char* unit = gbase + u * lo.unit_size;
			phys_addr_t pa = virt_to_phys(unit);
			if (gi->cpu_map[u] == PCPU_NO_CPU) {
				(void)memblock_phys_free(pa, lo.unit_size);
				continue;
			}
			memcpy(unit, static_image, static_size);
			memset(unit + static_size, 0, size_sum - static_size);
			if (lo.unit_size > size_sum)
				(void)memblock_phys_free(pa + size_sum, lo.unit_size - size_sum);
		}
		gi->base_offset = reinterpret_cast<unsigned long>(gbase) - lowest;
	}
	pr_info("percpu: Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n", size_sum >> PAGE_SHIFT, lo.static_size,
		lo.reserved_size, lo.dyn_size, lo.unit_size);
	pcpu_setup_first_chunk(&lo, reinterpret_cast<void*>(lowest), static_start);
	return 0;
fail:
	for (int g = 0; g < lo.nr_groups; g++)
		if (group_base[g])
			(void)memblock_phys_free(virt_to_phys(group_base[g]), lo.groups[g].nr_units * lo.unit_size);
	return err;
}

unsigned long percpu_cpu_offset(unsigned int cpu) { return pcpu_handle_delta + pcpu_unit_offsets[cpu]; }

bool percpu_is_kernel_addr(unsigned long addr, unsigned long* canonical)
{
	unsigned long base = reinterpret_cast<unsigned long>(pcpu_base_addr);
	if (!base)
		return false;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
	{
		unsigned long start = base + pcpu_unit_offsets[cpu];
		if (!cpumask_test_cpu(cpu, cpu_possible_mask) || addr < start || addr >= start + pcpu_static_size)
			continue;
		if (canonical)
			*canonical = base + pcpu_unit_offsets[0] + (addr - start);
		return true;
	}
	return false;
}

namespace {

int percpu_alloc_param(char* value)
{
	if (!value)
		return -EINVAL;
	if (!strcmp(value, "embed"))
		pcpu_chosen_fc = percpu_fc_kind::embed;
	else if (!strcmp(value, "page"))
		pcpu_chosen_fc = percpu_fc_kind::page;
	else
		pr_warn("percpu: unknown allocator %s specified\n", value);
	return 0;
}

// Late in start-up the balance work may be queued.
int percpu_enable_async()
{
	WRITE_ONCE(pcpu_async_ready, true);
	return 0;
}

} // namespace

early_param("percpu_alloc", percpu_alloc_param);
late_initcall(percpu_enable_async);

} // namespace tarvo
