// Building what the page allocator works on: the sparse memory map, the
// node and its zones, every descriptor, the zonelist, and the hand-over of
// free boot memory.
#include <tarvo/bug.h>
#include <tarvo/cmdline.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/memblock.h>
#include <tarvo/mm_init.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

#include "internal.h"

namespace tarvo {

bool system_booting = true;
unsigned long boot_free_frames, boot_all_frames;
image_sizes kernel_image_sizes;

namespace {

constexpr unsigned long section_map_bytes = PAGES_PER_SECTION * sizeof(page); // 2 MiB
constexpr phys_addr_t sixteen_mib = 16UL << 20;

int mminit_loglevel;
bool init_on_alloc_early, init_on_free_early;

unsigned long kernelcore_pages, movablecore_pages;
unsigned long kernelcore_percent, movablecore_percent;
bool kernelcore_mirror;
// First frame of zone Movable (0: none) and the zone it takes memory from.
unsigned long zone_movable_pfn;
int movable_source_zone = -1;

unsigned long arch_zone_lowest[MAX_NR_ZONES], arch_zone_highest[MAX_NR_ZONES];

inline unsigned long pfn_up(phys_addr_t a) { return (a + PAGE_SIZE - 1) >> PAGE_SHIFT; }
inline unsigned long pfn_down(phys_addr_t a) { return a >> PAGE_SHIFT; }

// Each RAM range of memblock as frames.
template <typename F>
void for_each_ram_range(F fn)
{
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region* r = &memblock.memory.regions[i];
		unsigned long s = pfn_up(r->base), e = pfn_down(r->base + r->size);
		if (s < e)
			fn(s, e, r->flags);
	}
}

unsigned long ram_pages_in(unsigned long start, unsigned long end)
{
	unsigned long n = 0;
	for_each_ram_range([&](unsigned long s, unsigned long e, u32) {
		s = s < start ? start : s;
		e = e > end ? end : e;
		if (s < e)
			n += e - s;
	});
	return n;
}

void* early_alloc(size_t size, size_t align, phys_addr_t min)
{
	void* p = memblock_alloc_try_nid(size, align, min, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
	if (!p)
		panic("%s: Failed to allocate %lu bytes align=0x%lx\n", __func__, static_cast<unsigned long>(size),
		      static_cast<unsigned long>(align));
	return p;
}

void init_descriptor(page* p, unsigned long pfn, unsigned int zone_idx)
{
	p->flags = (pfn_to_section_nr(pfn) << SECTIONS_PGSHIFT) | (static_cast<unsigned long>(zone_idx) << ZONES_PGSHIFT);
	INIT_LIST_HEAD(&p->lru);
	p->mapping_word = 0;
	p->index = 0;
	p->private_ = 0;
	p->mapcount = -1;
	p->_refcount = 1;
	p->reserved_word = 0;
}

unsigned long init_unavailable_range(unsigned long spfn, unsigned long epfn, unsigned int zone_idx)
{
	unsigned long count = 0;
	for (unsigned long pfn = spfn; pfn < epfn; pfn++) {
		if (!frame_has_map(pfn)) {
			pfn = (pfn | (pageblock_nr_pages - 1));
			continue;
		}
		page* p = frame_to_page(pfn);
		init_descriptor(p, pfn, zone_idx);
		page_set_flag(p, PG_reserved);
		count++;
	}
	return count;
}

void zone_init_free_lists(zone* z)
{
	for (auto& area : z->order_area) {
		for (auto& l : area.type_lists)
			INIT_LIST_HEAD(&l);
		area.block_count = 0;
	}
	INIT_LIST_HEAD(&z->unaccepted_blocks);
}

// Zone Movable's first frame from the kernelcore/movablecore settings.
void find_zone_movable_pfn()
{
	zone_movable_pfn = 0;
	movable_source_zone = -1;
	for (int i = ZONE_NORMAL; i >= 0; i--)
		if (arch_zone_highest[i] > arch_zone_lowest[i]) {
			movable_source_zone = i;
			break;
		}
	if (movable_source_zone < 0)
		return;
	unsigned long total = ram_pages_in(0, ~0UL);
	if (kernelcore_mirror) {
		bool mirror = false;
		for (unsigned long i = 0; i < memblock.memory.cnt; i++)
			mirror |= memblock.memory.regions[i].flags & MEMBLOCK_MIRROR;
		if (!mirror) {
			pr_warn("The system has no mirror memory, ignore kernelcore=mirror.\n");
			return;
		}
		bool unmirrored_low = false;
		unsigned long first = ~0UL;
		for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
			const memblock_region* r = &memblock.memory.regions[i];
			if (r->flags & MEMBLOCK_MIRROR)
				continue;
			unsigned long s = pfn_up(r->base);
			if (s < MAX_DMA32_PFN) {
				unmirrored_low = true;
				s = MAX_DMA32_PFN;
			}
			if (s < pfn_down(r->base + r->size) && s < first)
				first = s;
		}
		if (unmirrored_low)
			pr_warn("This configuration results in unmirrored kernel memory.\n");
		if (first != ~0UL)
			zone_movable_pfn = first;
	} else {
		unsigned long kc = kernelcore_pages, mc = movablecore_pages;
		if (kernelcore_percent)
			kc = kernelcore_percent * total * 100 / 10000;
		if (movablecore_percent)
			mc = movablecore_percent * total * 100 / 10000;
		if (mc) {
			mc = (mc + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1);
			if (mc > total)
				mc = total;
			if (kc < total - mc)
				kc = total - mc;
		}
		if (!kc || kc >= total)
			return;
		unsigned long lowest = arch_zone_lowest[movable_source_zone];
		unsigned long used = ram_pages_in(0, lowest);
		unsigned long result = 0;
		for_each_ram_range([&](unsigned long s, unsigned long e, u32) {
			if (result || e <= lowest)
				return;
			if (s < lowest)
				s = lowest;
			if (used + (e - s) >= kc) {
				result = s + (kc - used);
				return;
			}
			used += e - s;
		});
		zone_movable_pfn = result;
	}
	if (zone_movable_pfn)
		zone_movable_pfn = (zone_movable_pfn + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1);
	if (zone_movable_pfn >= pfn_down(memblock_end_of_DRAM()))
		zone_movable_pfn = 0;
}

// Span of zone i on the node, after carving out zone Movable.
void zone_span(unsigned int i, unsigned long node_start, unsigned long node_end, unsigned long* start,
	       unsigned long* end)
{
	if (i == ZONE_MOVABLE) {
		if (!zone_movable_pfn) {
			*start = *end = 0;
			return;
		}
		*start = zone_movable_pfn;
		unsigned long src_end = arch_zone_highest[movable_source_zone];
		*end = node_end < src_end ? node_end : src_end;
		if (*start >= *end)
			*start = *end = 0;
		return;
	}
	unsigned long s = arch_zone_lowest[i], e = arch_zone_highest[i];
	s = s < node_start ? node_start : s;
	e = e > node_end ? node_end : e;
	if (zone_movable_pfn && !kernelcore_mirror) {
		if (s >= zone_movable_pfn)
			s = e = 0;
		else if (e > zone_movable_pfn)
			e = zone_movable_pfn;
	}
	if (s >= e)
		s = e = 0;
	*start = s;
	*end = e;
}

void memmap_init()
{
	unsigned long hole_pfn = 0;
	unsigned int last_zone = 0;
	unsigned long unavailable[MAX_NR_ZONES] = {};
	for_each_ram_range([&](unsigned long start, unsigned long end, u32 flags) {
		for (unsigned int j = 0; j < MAX_NR_ZONES; j++) {
			zone* z = &contig_page_data.node_zones[j];
			if (!populated_zone(z))
				continue;
			unsigned long zs = z->start_pfn > start ? z->start_pfn : start;
			unsigned long ze = zone_end_pfn(z) < end ? zone_end_pfn(z) : end;
			last_zone = j;
			if (zs >= ze)
				continue;
			if (j == ZONE_MOVABLE && kernelcore_mirror && (flags & MEMBLOCK_MIRROR))
				continue;
			memmap_init_range(zs, ze, j);
			if (hole_pfn < zs)
				unavailable[j] += init_unavailable_range(hole_pfn, zs, j);
			hole_pfn = ze;
		}
	});
	unsigned long end = (pfn_down(memblock_end_of_DRAM()) + PAGES_PER_SECTION - 1) & ~(PAGES_PER_SECTION - 1);
	if (hole_pfn < end)
		unavailable[last_zone] += init_unavailable_range(hole_pfn, end, last_zone);
	for (unsigned int j = 0; j < MAX_NR_ZONES; j++)
		if (unavailable[j])
			pr_info("On node %d, zone %s: %lld pages in unavailable ranges\n", 0, zone_names[j],
				static_cast<long long>(unavailable[j]));
}

} // namespace

void memmap_init_range(unsigned long start_pfn, unsigned long end_pfn, unsigned int zone_idx)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		page* p = frame_to_page(pfn);
		init_descriptor(p, pfn, zone_idx);
		if (!(pfn & (pageblock_nr_pages - 1)))
			set_pageblock_migratetype(p, MIGRATE_MOVABLE);
	}
}

void reserve_frames_descriptors(phys_addr_t start, phys_addr_t end)
{
	for (unsigned long pfn = pfn_down(start); pfn < pfn_up(end); pfn++)
		if (frame_has_map(pfn))
			page_set_flag(frame_to_page(pfn), PG_reserved);
}

void sections_init()
{
	if (!mem_section_roots)
		mem_section_roots = static_cast<mem_section**>(early_alloc(NR_SECTION_ROOTS * sizeof(void*), 64, 0));
	unsigned long present = 0;
	for_each_ram_range([&](unsigned long s, unsigned long e, u32) {
		s &= ~(PAGES_PER_SECTION - 1);
		if (s >= MAX_PHYS_FRAMES) {
			if (mminit_loglevel >= 1)
				pr_info("mminit::pfnvalidation Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n", s, e,
					MAX_PHYS_FRAMES);
			MM_WARN_ONCE(true);
			return;
		}
		if (e > MAX_PHYS_FRAMES) {
			if (mminit_loglevel >= 1)
				pr_info("mminit::pfnvalidation End of range %lu -> %lu exceeds SPARSEMEM max %lu\n", s, e,
					MAX_PHYS_FRAMES);
			MM_WARN_ONCE(true);
			e = MAX_PHYS_FRAMES;
		}
		for (unsigned long nr = pfn_to_section_nr(s); nr <= pfn_to_section_nr(e - 1); nr++) {
			mem_section** root = &mem_section_roots[nr / SECTIONS_PER_ROOT];
			if (!*root)
				*root = static_cast<mem_section*>(early_alloc(PAGE_SIZE, PAGE_SIZE, 0));
			mem_section* ms = &(*root)[nr % SECTIONS_PER_ROOT];
			if (!ms->map_word) {
				ms->map_word = SECTION_IS_ONLINE | SECTION_MARKED_PRESENT;
				present++;
			}
		}
	});
	if (!present)
		return;
	auto* usage = static_cast<mem_section_usage*>(
		memblock_alloc_try_nid(present * sizeof(mem_section_usage), 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0));
	auto* buffer = static_cast<char*>(memblock_alloc_try_nid_raw(present * section_map_bytes, section_map_bytes,
								     sixteen_mib, MEMBLOCK_ALLOC_ACCESSIBLE, 0));
	unsigned long used = 0;
	for (unsigned long nr = 0; nr < NR_MEM_SECTIONS; nr++) {
		mem_section* ms = section_by_number(nr);
		if (!ms) {
			nr |= SECTIONS_PER_ROOT - 1;
			continue;
		}
		if (!(ms->map_word & SECTION_MARKED_PRESENT) || (ms->map_word & SECTION_HAS_MEM_MAP))
			continue;
		if (!usage) {
			ms->map_word = 0;
			continue;
		}
		void* map = buffer ? buffer + used * section_map_bytes : nullptr;
		if (!map) {
			map = memblock_alloc_try_nid_raw(section_map_bytes, section_map_bytes, sixteen_mib,
							 MEMBLOCK_ALLOC_ACCESSIBLE, 0);
			if (!map)
				panic("%s: Failed to allocate %lu bytes align=0x%lx nid=%d from=%pa\n", __func__,
				      section_map_bytes, section_map_bytes, 0, &sixteen_mib);
		}
		atomic_add(static_cast<long>(section_map_bytes >> PAGE_SHIFT), &nr_memmap_boot_pages);
		unsigned long first = nr << PFN_SECTION_SHIFT;
		unsigned long base = reinterpret_cast<unsigned long>(map) - first * sizeof(page);
		ms->map_word = base | (ms->map_word & ~SECTION_MAP_MASK) | SECTION_HAS_MEM_MAP | SECTION_IS_EARLY;
		ms->usage_record = &usage[used];
		used++;
	}
	if (!usage)
		pr_err("%s: node[%d] usemap allocation failed", __func__, 0);
}

void zones_init(const unsigned long* max_zone_pfn)
{
	pglist_data* pgdat = &contig_page_data;
	unsigned long start = pfn_down(memblock_start_of_DRAM());
	for (unsigned int i = 0; i <= ZONE_NORMAL; i++) {
		unsigned long high = max_zone_pfn[i] > start ? max_zone_pfn[i] : start;
		arch_zone_lowest[i] = start;
		arch_zone_highest[i] = high;
		start = high;
	}
	find_zone_movable_pfn();
	pr_info("Zone ranges:\n");
	for (unsigned int i = 0; i <= ZONE_NORMAL; i++) {
		pr_info("  %-8s ", zone_names[i]);
		if (arch_zone_lowest[i] == arch_zone_highest[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %#018Lx-%#018Lx]\n", static_cast<unsigned long long>(arch_zone_lowest[i]) << PAGE_SHIFT,
				(static_cast<unsigned long long>(arch_zone_highest[i]) << PAGE_SHIFT) - 1);
	}
	pr_info("Movable zone start for each node\n");
	if (zone_movable_pfn)
		pr_info("  Node %d: %#018Lx\n", 0, static_cast<unsigned long long>(zone_movable_pfn) << PAGE_SHIFT);
	pr_info("Early memory node ranges\n");
	for_each_ram_range([](unsigned long s, unsigned long e, u32) {
		pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", 0, static_cast<unsigned long long>(s) << PAGE_SHIFT,
			(static_cast<unsigned long long>(e) << PAGE_SHIFT) - 1);
	});
	unsigned long node_start = ~0UL, node_end = 0;
	for_each_ram_range([&](unsigned long s, unsigned long e, u32) {
		node_start = s < node_start ? s : node_start;
		node_end = e > node_end ? e : node_end;
	});
	if (node_end)
		pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", 0,
			static_cast<unsigned long long>(node_start) << PAGE_SHIFT,
			(static_cast<unsigned long long>(node_end) << PAGE_SHIFT) - 1);
	else
		pr_info("Initmem setup node %d as memoryless\n", 0);
	pgdat->node_start_pfn = node_end ? node_start : 0;
	pgdat->node_spanned_pages = pgdat->node_present_pages = 0;
	pgdat->nr_zones = 0;
	for (unsigned int i = 0; i < MAX_NR_ZONES; i++) {
		zone* z = &pgdat->node_zones[i];
		unsigned long zs, ze;
		zone_span(i, node_start, node_end, &zs, &ze);
		unsigned long present = ram_pages_in(zs, ze);
		if (kernelcore_mirror && zone_movable_pfn && (i == ZONE_MOVABLE || i == ZONE_NORMAL)) {
			// Mirrored RAM is kernel memory, the rest movable.
			for (unsigned long r = 0; r < memblock.memory.cnt; r++) {
				const memblock_region* m = &memblock.memory.regions[r];
				bool mirror = m->flags & MEMBLOCK_MIRROR;
				if ((i == ZONE_MOVABLE) != mirror)
					continue;
				unsigned long s = pfn_up(m->base), e = pfn_down(m->base + m->size);
				s = s < zs ? zs : s;
				e = e > ze ? ze : e;
				if (s < e)
					present -= e - s;
			}
		}
		z->start_pfn = zs;
		z->spanned = ze - zs;
		z->present = present;
		z->name = zone_names[i];
		z->owner_node = pgdat;
		spin_lock_init(&z->lock);
		atomic_set(&z->managed, static_cast<long>(present));
		z->pageset = nullptr;
		z->cpu_stats = nullptr;
		zone_init_free_lists(z);
		pgdat->node_spanned_pages += z->spanned;
		pgdat->node_present_pages += present;
		if (z->spanned)
			pgdat->nr_zones = static_cast<int>(i) + 1;
	}
	memmap_init();
	boot_free_frames = boot_all_frames = 0;
	memblock_free_iter it = { 0, MEMBLOCK_NONE, false, false };
	phys_addr_t s, e;
	while (memblock_next_free_range(&it, &s, &e))
		if (pfn_up(s) < pfn_down(e))
			boot_free_frames += pfn_down(e) - pfn_up(s);
	boot_all_frames = boot_free_frames;
}

void boot_block_release(page* p, unsigned long pfn, unsigned int order)
{
	for (unsigned long i = 0; i < (1UL << order); i++) {
		page_clear_flag(p + i, PG_reserved);
		set_page_count(p + i, 0);
	}
	zone* z = page_zone(p);
	atomic_add(1L << order, &z->managed);
	buddy_free_block(z, p, pfn, order, fpi_to_tail);
}

void zonelists_build(pglist_data* pgdat)
{
	if (!pgdat)
		pgdat = &contig_page_data;
	zonelist* zl = &pgdat->node_zonelist;
	unsigned int n = 0;
	for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
		zone* z = &pgdat->node_zones[i];
		if (!populated_zone(z))
			continue;
		zl->zonerefs[n].zone_ptr = z;
		zl->zonerefs[n].zone_idx = i;
		n++;
	}
	zl->zonerefs[n].zone_ptr = nullptr;
	zl->zonerefs[n].zone_idx = 0;
	if (mminit_loglevel >= 1) {
		for (unsigned int i = 0; i < n; i++) {
			zone* z = zl->zonerefs[i].zone_ptr;
			pr_info("mminit::zonelist %s %d:%s = ", "general", 0, z->name);
			for (unsigned int k = 0; k < n; k++)
				pr_cont("%d:%s ", 0, zl->zonerefs[k].zone_ptr->name);
			pr_cont("\n");
		}
	}
	unsigned long usable = 0;
	for (unsigned int i = 0; i < MAX_NR_ZONES; i++) {
		zone* z = &pgdat->node_zones[i];
		unsigned long managed = zone_managed_pages(z), high = high_wmark_pages(z);
		if (managed > high)
			usable += managed - high;
	}
	page_group_by_mobility_disabled = usable < pageblock_nr_pages * MIGRATE_TYPES;
	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1U,
		page_group_by_mobility_disabled ? "off" : "on", static_cast<long>(usable));
}

void mm_core_init()
{
	zonelists_build(nullptr);
	BUG_ON(__cpuhp_setup_state(CPUHP_PAGE_ALLOC, "mm/page_alloc:pcp", false, page_alloc_cpu_online,
				   page_alloc_cpu_dead) < 0);
	init_on_alloc = init_on_alloc_early;
	init_on_free = init_on_free_early;
	page_checking = init_on_alloc || init_on_free;
	pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off", init_on_alloc ? "on" : "off",
		init_on_free ? "on" : "off");
	if (init_on_free)
		pr_info("mem auto-init: clearing system memory may take some time...\n");
}

void memory_banner_print()
{
	unsigned long present = 0;
	for_each_zone(z)
		present += z->present;
	const image_sizes& s = kernel_image_sizes;
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
		"%luK reserved, %luK cma-reserved)\n",
		global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), present << (PAGE_SHIFT - 10), s.code >> 10,
		s.rwdata >> 10, s.rodata >> 10, s.init >> 10, s.bss >> 10, (present - totalram_pages()) << (PAGE_SHIFT - 10),
		0UL);
}

void pagesets_init()
{
	for_each_populated_zone(z) {
		per_cpu_pages __percpu* sets = alloc_percpu(per_cpu_pages);
		if (!sets)
			continue;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			pcp_init(per_cpu_ptr(sets, cpu));
		vmstat_percpu_setup(z);
		z->cpu_high_min = z->cpu_high_max = z->cpu_batch = 0;
		__atomic_store_n(&z->pageset, sets, __ATOMIC_RELEASE);
		zone_pcp_limits_update(z, num_online_cpus());
	}
}

void mm_late_init()
{
	system_booting = false;
	allowed_gfp = ~0U & ((1U << 24) - 1);
	for_each_populated_zone(z) {
		unsigned long pfn = z->start_pfn, end = zone_end_pfn(z);
		bool contiguous = true;
		while (pfn < end && contiguous) {
			unsigned long step_end = (pfn + pageblock_nr_pages) & ~(pageblock_nr_pages - 1);
			if (step_end > end)
				step_end = end;
			if (!frame_has_map(pfn) || !frame_has_map(step_end - 1) ||
			    page_zone(frame_to_page(pfn)) != z || page_zone(frame_to_page(step_end - 1)) != z)
				contiguous = false;
			pfn = step_end;
		}
		z->contiguous = contiguous;
	}
}

void mm_reset_for_test()
{
	memset(&contig_page_data, 0, sizeof(contig_page_data));
	mem_section_roots = nullptr;
	memblock_reset_for_test();
	vmstat_reset_for_test();
	bad_page_reset_for_test();
	movable_zone_reset_for_test();
	atomic_set(&totalram_pages_count, 0);
	totalreserve_pages = 0;
	system_booting = true;
	allowed_gfp = GFP_BOOT_MASK;
	page_group_by_mobility_disabled = false;
	init_on_alloc = init_on_free = page_checking = false;
	init_on_alloc_early = init_on_free_early = false;
	min_free_kbytes = 1024;
	min_free_kbytes_set = -1;
	watermark_boost_factor = 15000;
	watermark_scale_factor = 10;
	percpu_pagelist_high_fraction = 0;
	int ratios[MAX_NR_ZONES] = { 256, 256, 32, 0 };
	memcpy(lowmem_reserve_ratio, ratios, sizeof(ratios));
	boot_free_frames = boot_all_frames = 0;
	mminit_loglevel = 0;
}

int init_on_alloc_param(char* value) { return value ? kstrtobool(value, &init_on_alloc_early) : -22; }
int init_on_free_param(char* value) { return value ? kstrtobool(value, &init_on_free_early) : -22; }

namespace {

int core_param_parse(char* value, unsigned long* pages, unsigned long* percent)
{
	if (!value)
		return -22;
	char* end;
	unsigned long long v = simple_strtoull(value, &end, 10);
	if (*end == '%') {
		// More than all of memory is a malformed value, not a broken
		// invariant: the user typed it.
		if (v > 100)
			return -22;
		*percent = static_cast<unsigned long>(v);
		*pages = 0;
		return 0;
	}
	*pages = static_cast<unsigned long>(memparse(value, &end) >> PAGE_SHIFT);
	*percent = 0;
	return 0;
}

int mminit_loglevel_param(char* value) { return value ? kstrtoint(value, 0, &mminit_loglevel) : -22; }

} // namespace

int kernelcore_param(char* value)
{
	if (value && !strcmp(value, "mirror")) {
		kernelcore_mirror = true;
		return 0;
	}
	return core_param_parse(value, &kernelcore_pages, &kernelcore_percent);
}

int movablecore_param(char* value) { return core_param_parse(value, &movablecore_pages, &movablecore_percent); }

void movable_zone_reset_for_test()
{
	kernelcore_pages = movablecore_pages = kernelcore_percent = movablecore_percent = 0;
	kernelcore_mirror = false;
	zone_movable_pfn = 0;
}

early_param("kernelcore", kernelcore_param);
early_param("movablecore", movablecore_param);
early_param("init_on_alloc", init_on_alloc_param);
early_param("init_on_free", init_on_free_param);
early_param("mminit_loglevel", mminit_loglevel_param);

} // namespace tarvo
