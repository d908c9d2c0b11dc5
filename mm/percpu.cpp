// The per-CPU allocator: the first chunk (static data, reserved area, first
// dynamic area) laid out at start-up, and allocation from it in 4-byte
// granules tracked by a used map and a start map.
#include <tarvo/bitmap.h>
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/find.h>
#include <tarvo/memblock.h>
#include <tarvo/page.h>
#include <tarvo/panic.h>
#include <tarvo/percpu_alloc.h>
#include <tarvo/printk.h>
#include <tarvo/spinlock.h>
#include <tarvo/string.h>

namespace tarvo {

void* pcpu_base_addr;
unsigned long pcpu_unit_offsets[NR_CPUS];
size_t pcpu_unit_size;

namespace {

constexpr size_t pcpu_page = PAGE_SIZE;
constexpr size_t pcpu_max_alloc = 32768;
// The managed region of the first chunk fits in this many bytes.
constexpr size_t pcpu_max_region = 1 << 20;
constexpr size_t pcpu_map_bits = pcpu_max_region / PCPU_MIN_ALLOC_SIZE + 1;

// One managed region of every unit: [base_off, base_off + 4 * nbits).
struct pcpu_chunk {
	size_t base_off; // byte offset in a unit
	unsigned long nbits; // granules
	unsigned long* used_map; // percpu_spin
	unsigned long* start_map; // percpu_spin; nbits + 1 bits
	size_t bytes_free; // percpu_spin
	unsigned long first_free; // percpu_spin
};

unsigned long used_storage[BITS_TO_LONGS(pcpu_map_bits)];
unsigned long start_storage[BITS_TO_LONGS(pcpu_map_bits)];

DEFINE_SPINLOCK(percpu_spin); // taken with interrupts off
pcpu_chunk first_chunk; // percpu_spin
pcpu_chunk reserved_chunk; // percpu_spin
bool first_chunk_ready;
unsigned long pcpu_handle_base; // handle of unit offset 0
int warn_budget = 10; // percpu_spin

size_t round_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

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

void chunk_init(pcpu_chunk* c, size_t base_off, size_t bytes, unsigned long* used, unsigned long* start)
{
	c->base_off = base_off;
	c->nbits = bytes / PCPU_MIN_ALLOC_SIZE;
	c->used_map = used;
	c->start_map = start;
	c->bytes_free = bytes;
	c->first_free = 0;
}

[[noreturn]] void first_chunk_fail(const char* why, const percpu_layout* lo)
{
	pr_emerg("percpu: failed to initialize, %s\n", why);
	pr_emerg("percpu: cpu_possible_mask=%*pb\n", nr_cpu_ids, cpu_possible_mask->bits);
	percpu_layout_dump(KERN_EMERG, lo);
	panic("percpu: failed to initialize, %s\n", why);
}

// First fit of `bits` granules whose byte offset in the unit is aligned.
long chunk_fit(const pcpu_chunk* c, unsigned long bits, size_t align)
{
	unsigned long pos = c->first_free;
	while (pos < c->nbits) {
		pos = find_next_zero_bit(c->used_map, c->nbits, pos);
		if (pos >= c->nbits)
			return -1;
		size_t off = c->base_off + pos * PCPU_MIN_ALLOC_SIZE;
		size_t aligned = round_up(off, align);
		unsigned long start = pos + (aligned - off) / PCPU_MIN_ALLOC_SIZE;
		if (start + bits > c->nbits)
			return -1;
		unsigned long busy = find_next_bit(c->used_map, start + bits, start);
		if (busy >= start + bits)
			return static_cast<long>(start);
		pos = busy + 1;
	}
	return -1;
}

void chunk_take(pcpu_chunk* c, unsigned long start, unsigned long bits)
{
	bitmap_set(c->used_map, start, bits);
	__set_bit(start, c->start_map);
	__set_bit(start + bits, c->start_map);
	if (bits > 1)
		bitmap_clear(c->start_map, start + 1, bits - 1);
	c->bytes_free -= bits * PCPU_MIN_ALLOC_SIZE;
	if (c->first_free == start)
		c->first_free = find_next_zero_bit(c->used_map, c->nbits, start + bits);
}

size_t chunk_release(pcpu_chunk* c, unsigned long start)
{
	unsigned long end = find_next_bit(c->start_map, c->nbits + 1, start + 1);
	unsigned long bits = end - start;
	bitmap_clear(c->used_map, start, bits);
	// A start bit that also ends the allocation before stays.
	if (start == 0 || !test_bit(start - 1, c->used_map))
		__clear_bit(start, c->start_map);
	if (end >= c->nbits || !test_bit(end, c->used_map))
		__clear_bit(end, c->start_map);
	c->bytes_free += bits * PCPU_MIN_ALLOC_SIZE;
	if (start < c->first_free)
		c->first_free = start;
	return bits * PCPU_MIN_ALLOC_SIZE;
}

pcpu_chunk* chunk_of(size_t off)
{
	pcpu_chunk* chunks[] = {&reserved_chunk, &first_chunk};
	for (pcpu_chunk* c : chunks)
		if (c->nbits && off >= c->base_off && off < c->base_off + c->nbits * PCPU_MIN_ALLOC_SIZE)
			return c;
	return nullptr;
}

void alloc_failed(size_t size, size_t align, bool atomic, bool warn, const char* why)
{
	if (!warn)
		return;
	bool report = false, last = false;
	{
		SpinIrqSaveGuard g(percpu_spin);
		if (warn_budget > 0) {
			report = true;
			last = --warn_budget == 0;
		}
	}
	if (report)
		pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, atomic, why);
	if (last)
		pr_info("percpu: limit reached, disable warning\n");
}

} // namespace

int percpu_layout_build(percpu_layout* lo, size_t static_size, size_t reserved_size, size_t dyn_size,
			size_t atom_size, pcpu_distance_fn distance)
{
	int group_of[NR_CPUS];
	int group_cnt[NR_CPUS] = {};
	size_t size_sum = round_up(static_size + reserved_size +
					   (dyn_size > PERCPU_DYNAMIC_EARLY_SIZE ? dyn_size : PERCPU_DYNAMIC_EARLY_SIZE),
				   pcpu_page);
	dyn_size = size_sum - static_size - reserved_size;
	size_t min_unit = size_sum > PCPU_MIN_UNIT_SIZE ? size_sum : PCPU_MIN_UNIT_SIZE;
	size_t alloc_bytes = round_up(min_unit, atom_size);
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
	bool seen[NR_CPUS] = {};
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
	size_t region = lo->static_size + lo->reserved_size + lo->dyn_size;
	if (region > pcpu_max_region)
		panic("%s: Failed to allocate %zu bytes\n", "pcpu_setup_first_chunk", region);

	pcpu_base_addr = base;
	pcpu_unit_size = lo->unit_size;
	pcpu_handle_base = static_start;
	// The managed regions start after the static data (4-byte aligned);
	// their maps are carved from one pair of bitmaps.
	size_t static4 = round_up(lo->static_size, PCPU_MIN_ALLOC_SIZE);
	unsigned long* used = used_storage;
	unsigned long* start = start_storage;
	size_t dyn_start = static4;
	if (lo->reserved_size) {
		chunk_init(&reserved_chunk, static4, lo->reserved_size, used, start);
		size_t words = BITS_TO_LONGS(reserved_chunk.nbits + 1);
		used += words;
		start += words;
		dyn_start += lo->reserved_size;
	}
	size_t dyn_bytes = lo->static_size + lo->dyn_size - static4;
	chunk_init(&first_chunk, dyn_start, dyn_bytes, used, start);
	first_chunk_ready = true;
}

int percpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size, pcpu_distance_fn distance,
			     const void* static_image, size_t static_size, unsigned long static_start)
{
	static percpu_layout lo;
	int err = percpu_layout_build(&lo, static_size, reserved_size, dyn_size, atom_size, distance);
	if (err)
		return err;
	size_t size_sum = lo.static_size + lo.reserved_size + lo.dyn_size;
	void* group_base[NR_CPUS] = {};
	unsigned long lowest = ~0UL, highest = 0;
	for (int g = 0; g < lo.nr_groups; g++) {
		size_t bytes = lo.groups[g].nr_units * lo.unit_size;
		group_base[g] = memblock_alloc_try_nid(bytes, atom_size, 0x1000000, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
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

unsigned long percpu_cpu_offset(unsigned int cpu)
{
	return reinterpret_cast<unsigned long>(pcpu_base_addr) - pcpu_handle_base + pcpu_unit_offsets[cpu];
}

void* pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	bool atomic = !(gfp & __GFP_DIRECT_RECLAIM);
	bool warn = !(gfp & __GFP_NOWARN);
	if (align < PCPU_MIN_ALLOC_SIZE)
		align = PCPU_MIN_ALLOC_SIZE;
	size = round_up(size, PCPU_MIN_ALLOC_SIZE);
	if (!size || size > pcpu_max_alloc || align > pcpu_page || (align & (align - 1))) {
		if (warn)
			WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}
	long start = -1;
	pcpu_chunk* c = (reserved && reserved_chunk.nbits) ? &reserved_chunk : &first_chunk;
	{
		SpinIrqSaveGuard g(percpu_spin);
		if (first_chunk_ready) {
			start = chunk_fit(c, size / PCPU_MIN_ALLOC_SIZE, align);
			if (start >= 0)
				chunk_take(c, static_cast<unsigned long>(start), size / PCPU_MIN_ALLOC_SIZE);
		}
	}
	if (start < 0) {
		// Further chunks would come from the vmalloc window; this build
		// serves the first chunk only.
		alloc_failed(size, align, atomic, warn,
			     c == &reserved_chunk ? "alloc from reserved chunk failed" :
			     atomic ? "atomic alloc failed, no space left" : "failed to allocate new chunk");
		return nullptr;
	}
	size_t off = c->base_off + static_cast<size_t>(start) * PCPU_MIN_ALLOC_SIZE;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		memset(static_cast<char*>(pcpu_base_addr) + pcpu_unit_offsets[cpu] + off, 0, size);
	return reinterpret_cast<void*>(pcpu_handle_base + off);
}

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc_noprof(size, align, false, gfp); }

void free_percpu(void __percpu* ptr)
{
	if (!ptr)
		return;
	size_t off = reinterpret_cast<unsigned long>(ptr) - pcpu_handle_base;
	SpinIrqSaveGuard g(percpu_spin);
	pcpu_chunk* c = chunk_of(off);
	if (WARN_ON_ONCE(!c))
		return;
	unsigned long bit = (off - c->base_off) / PCPU_MIN_ALLOC_SIZE;
	if (WARN_ON_ONCE(!test_bit(bit, c->start_map) || !test_bit(bit, c->used_map)))
		return;
	chunk_release(c, bit);
}

} // namespace tarvo
