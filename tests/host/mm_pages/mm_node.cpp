// The simulated node and the kernel services the page allocator calls
// (log, taint, panic, stack dumps), captured for the tests.
#include "mm_node.h"

#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

#include <asm/stacktrace.h>
#include <tarvo/cpumask.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>

#include "../../../mm/internal.h"
#include "tarvo_host.h"

namespace tarvo {

unsigned long jiffies = 1000;
unsigned long max_pfn;
extern "C" {
unsigned long phys_base = 0;
}

namespace {
std::string log_text;
} // namespace

int vprintk(const char* format, va_list args)
{
	char buf[1024];
	int n = vsnprintf(buf, sizeof(buf), format, args);
	const char* text = buf;
	// Drop the level marker; keep continuation text as is.
	while (text[0] == KERN_SOH_ASCII && text[1])
		text += 2;
	log_text += text;
	return n;
}

int _printk(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int n = vprintk(format, args);
	va_end(args);
	return n;
}

int printk_sched_deferred(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int n = vprintk(format, args);
	va_end(args);
	return n;
}

void add_taint(unsigned int flag, bool) { log_text += "<taint " + std::to_string(flag) + ">"; }

void panic(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	std::vfprintf(stderr, format, args);
	va_end(args);
	std::abort();
}

void dump_stack() { log_text += "<stack>\n"; }
void dump_stack_lvl(const char*) { dump_stack(); }
const char* task_comm(task_struct*) { return "swapper/0"; }

} // namespace tarvo

std::string zones_log_hook;

namespace mm_test {

using namespace tarvo;

namespace {

char* arena;
size_t arena_size;
cpumask saved_online;
unsigned int saved_nr_cpu_ids;

} // namespace

std::string log_take()
{
	std::string s;
	s.swap(log_text);
	return s;
}

node_options default_node()
{
	node_options o;
	o.ram = { { 0x1000, 0x9f000 }, { 1 * MiB, 80 * MiB }, { 4 * GiB, 4 * GiB + 64 * MiB } };
	o.reserved = { { 16 * MiB, 20 * MiB } };
	return o;
}

zone* zone_of(unsigned int idx) { return &contig_page_data.node_zones[idx]; }

void node_build(const node_options& opt)
{
	phys_addr_t top = 0;
	for (const range& r : opt.ram)
		top = r.end > top ? r.end : top;
	arena_size = top;
	void* p = mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		std::abort();
	arena = static_cast<char*>(p);
	page_offset_base = reinterpret_cast<unsigned long>(arena);

	saved_online = __cpu_online_mask;
	saved_nr_cpu_ids = nr_cpu_ids;
	__cpu_online_mask.bits[0] = (1UL << opt.cpus) - 1;
	nr_cpu_ids = opt.cpus;
	tarvo_host::set_current_cpu(0);

	memblock_reset_for_test();
	memblock_enable_growth();
	for (const range& r : opt.ram)
		(void)memblock_add(r.start, r.end - r.start);
	for (const range& r : opt.reserved)
		(void)memblock_reserve(r.start, r.end - r.start);
	max_pfn = max_low_pfn = top >> PAGE_SHIFT;
	sections_init();
	// As the architecture passes them: never above the end of RAM.
	unsigned long max_zone_pfn[3] = { std::min(MAX_DMA_PFN, max_pfn), std::min(MAX_DMA32_PFN, max_pfn), max_pfn };
	zones_init(max_zone_pfn);
	mm_core_init();
	memblock_release_all();
	if (opt.pagesets)
		pagesets_init();
	if (opt.watermarks)
		watermarks_init();
	mm_late_init();
	zones_log_hook = log_take();
}

void node_teardown()
{
	for_each_zone(z) {
		if (z->pageset)
			free_percpu(z->pageset);
		if (z->cpu_stats)
			free_percpu(z->cpu_stats);
	}
	if (contig_page_data.per_cpu_nodestats)
		free_percpu(contig_page_data.per_cpu_nodestats);
	mm_reset_for_test();
	munmap(arena, arena_size);
	arena = nullptr;
	page_offset_base = PAGE_OFFSET;
	__cpu_online_mask = saved_online;
	nr_cpu_ids = saved_nr_cpu_ids;
	log_take();
}

unsigned long count_free_pages(zone* z)
{
	unsigned long n = 0;
	for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++)
		for (unsigned int mt = 0; mt < MIGRATE_TYPES; mt++) {
			list_links* pos;
			list_for_each(pos, &z->order_area[o].type_lists[mt])
				n += 1UL << o;
		}
	return n;
}

unsigned long count_free_pages_all()
{
	unsigned long n = 0;
	for (unsigned int z = 0; z < MAX_NR_ZONES; z++)
		if (zone_of(z))
			n += count_free_pages(zone_of(z));
	return n;
}

std::string check_free_lists()
{
	char msg[256];
	std::map<unsigned long, unsigned long> seen; // pfn -> pages, for overlap checks
	for_each_zone(z) {
		long free_pages = 0, highatomic = 0;
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
			unsigned long blocks = 0;
			for (unsigned int mt = 0; mt < MIGRATE_TYPES; mt++) {
				list_links* pos;
				list_for_each(pos, &z->order_area[o].type_lists[mt]) {
					page* p = list_entry(pos, page, lru);
					unsigned long pfn = page_to_frame(p);
					blocks++;
					free_pages += 1L << o;
					if (mt == MIGRATE_HIGHATOMIC)
						highatomic += 1L << o;
					if (pfn & ((1UL << o) - 1)) {
						std::snprintf(msg, sizeof(msg), "pfn %#lx order %u misaligned", pfn, o);
						return msg;
					}
					if (!PageBuddy(p) || p->private_ != o) {
						std::snprintf(msg, sizeof(msg), "pfn %#lx order %u: type %#x private %lu", pfn, o,
							 p->page_type, p->private_);
						return msg;
					}
					if (get_pageblock_migratetype(p) != mt) {
						std::snprintf(msg, sizeof(msg), "pfn %#lx on list %u of pageblock type %u", pfn, mt,
							 get_pageblock_migratetype(p));
						return msg;
					}
					for (unsigned long i = 0; i < (1UL << o); i++) {
						page* q = p + i;
						if (page_zone(q) != z || q->_refcount != 0 || (i && PageBuddy(q))) {
							std::snprintf(msg, sizeof(msg), "pfn %#lx: bad member %lu", pfn, i);
							return msg;
						}
					}
					auto next = seen.lower_bound(pfn);
					if ((next != seen.end() && next->first < pfn + (1UL << o)) ||
					    (next != seen.begin() && std::prev(next)->first + std::prev(next)->second > pfn)) {
						std::snprintf(msg, sizeof(msg), "pfn %#lx overlaps another free block", pfn);
						return msg;
					}
					seen[pfn] = 1UL << o;
					// A free block never has a free buddy of the same order.
					if (o < MAX_PAGE_ORDER) {
						unsigned long bpfn = pfn ^ (1UL << o);
						page* b = p + (bpfn - pfn);
						if (PageBuddy(b) && b->private_ == o && page_zone(b) == z) {
							std::snprintf(msg, sizeof(msg), "pfn %#lx order %u has an unmerged buddy", pfn, o);
							return msg;
						}
					}
				}
			}
			if (blocks != z->order_area[o].block_count) {
				std::snprintf(msg, sizeof(msg), "zone %s order %u: %lu blocks listed, count %lu", z->name, o, blocks,
					 z->order_area[o].block_count);
				return msg;
			}
		}
		long counter = atomic_read(&z->stat_counts[NR_FREE_PAGES]);
		if (z->cpu_stats) {
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				counter += per_cpu_ptr(z->cpu_stats, cpu)->diff[NR_FREE_PAGES];
		}
		if (counter != free_pages) {
			std::snprintf(msg, sizeof(msg), "zone %s: nr_free_pages %ld, lists hold %ld", z->name, counter, free_pages);
			return msg;
		}
		if (highatomic != z->free_highatomic) {
			std::snprintf(msg, sizeof(msg), "zone %s: free_highatomic %ld, lists hold %ld", z->name,
				 z->free_highatomic, highatomic);
			return msg;
		}
		if (z->pageset) {
			unsigned int cpu;
			for_each_possible_cpu(cpu) {
				per_cpu_pages* pcp = per_cpu_ptr(z->pageset, cpu);
				long n = 0;
				for (unsigned int i = 0; i < NR_PCP_LISTS; i++) {
					list_links* pos;
					list_for_each(pos, &pcp->lists[i]) {
						page* p = list_entry(pos, page, lru);
						unsigned int order = i / MIGRATE_PCPTYPES;
						n += 1L << order;
						if (page_zone(p) != z || PageBuddy(p) || p->_refcount != 0) {
							std::snprintf(msg, sizeof(msg), "cpu %u pcp page %#lx bad", cpu,
								 page_to_frame(p));
							return msg;
						}
					}
				}
				if (n != pcp->count) {
					std::snprintf(msg, sizeof(msg), "cpu %u zone %s: pcp count %d, lists hold %ld", cpu, z->name,
						 pcp->count, n);
					return msg;
				}
			}
		}
	}
	return "";
}

std::vector<stashed_block> zone_stash(zone* z)
{
	std::vector<stashed_block> out;
	SpinIrqSaveGuard guard(z->lock);
	for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++)
		for (unsigned int mt = 0; mt < MIGRATE_TYPES; mt++) {
			list_links* l = &z->order_area[o].type_lists[mt];
			while (!list_empty(l)) {
				page* p = list_entry(l->next, page, lru);
				out.push_back({ page_to_frame(p), o, mt });
				del_page_from_free_list(p, z, o, mt);
			}
		}
	return out;
}

void zone_unstash(zone* z, const std::vector<stashed_block>& blocks)
{
	for (const stashed_block& b : blocks)
		zone_put_block(z, b.pfn, b.order, b.mt);
}

void zone_put_block(zone* z, unsigned long pfn, unsigned int order, unsigned int mt)
{
	SpinIrqSaveGuard guard(z->lock);
	page* p = frame_to_page(pfn);
	set_pageblock_migratetype(p, mt);
	for (unsigned long i = 0; i < (1UL << order); i++)
		set_page_count(p + i, 0);
	buddy_free_one(p, pfn, z, order, mt, fpi_skip_report);
}

std::vector<unsigned long> block_counts(zone* z)
{
	std::vector<unsigned long> v;
	for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++)
		v.push_back(z->order_area[o].block_count);
	return v;
}

} // namespace mm_test
