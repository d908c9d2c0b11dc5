#include "host_node.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <tarvo/cpumask.h>
#include <tarvo/gfp.h>
#include <tarvo/mmzone.h>
#include <tarvo/page.h>
#include <tarvo/panic.h>
#include <tarvo/percpu.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/vmstat.h>

#include "../../../mm/slab_percpu.h"

namespace {

constexpr unsigned long arena_frames = 16384; // 64 MiB
constexpr unsigned long max_order_bytes = 4UL << 20;

std::mutex lock; // guards everything below
char* arena;
tarvo::page* descriptors;
std::vector<bool> used(arena_frames);
long in_use;
int fail_from_order = -1;
int fail_next;
bool reserve_next;
bool poison_freed = true;
unsigned long next_fit[tarvo::MAX_PAGE_ORDER + 1]; // where the last search of each order ended
std::atomic<long> node_counters[tarvo::NR_VM_NODE_STAT_ITEMS];
std::string log_buffer;
std::mutex log_lock;

void die(const char* what)
{
	std::fprintf(stderr, "host node: %s\n", what);
	std::abort();
}

void setup()
{
	if (arena)
		return;
	void* p = mmap(nullptr, arena_frames * 4096 + max_order_bytes, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		die("no arena");
	unsigned long base = (reinterpret_cast<unsigned long>(p) + max_order_bytes - 1) & ~(max_order_bytes - 1);
	arena = reinterpret_cast<char*>(base);
	descriptors = static_cast<tarvo::page*>(std::aligned_alloc(64, 32768 * sizeof(tarvo::page)));
	std::memset(static_cast<void*>(descriptors), 0, 32768 * sizeof(tarvo::page));
	for (unsigned long i = 0; i < 32768; i++) {
		descriptors[i].page_type = 0xffffffffu;
	}
	static tarvo::mem_section section0[tarvo::SECTIONS_PER_ROOT];
	static tarvo::mem_section* roots[tarvo::NR_SECTION_ROOTS];
	section0[0].map_word = reinterpret_cast<unsigned long>(descriptors) | tarvo::SECTION_HAS_MEM_MAP |
			       tarvo::SECTION_MARKED_PRESENT;
	roots[0] = section0;
	tarvo::mem_section_roots = roots;
	tarvo::page_offset_base = base;
}

void check_clean(const tarvo::page* p, const char* where)
{
	if (p->page_type != 0xffffffffu)
		die(where);
	if (p->flags & ((1UL << tarvo::PG_active) | (1UL << tarvo::PG_workingset) | (1UL << tarvo::PG_locked)))
		die(where);
	if (p->mapping_word)
		die(where);
}

void free_block(tarvo::page* p, unsigned int order)
{
	std::lock_guard<std::mutex> g(lock);
	unsigned long pfn = p - descriptors;
	check_clean(p, "freed slab page still marked");
	if (p->compound_head & 1)
		die("freeing a tail page");
	for (unsigned long i = 0; i < (1UL << order); i++) {
		if (!used[pfn + i])
			die("double free of a page");
		used[pfn + i] = false;
		tarvo::page* d = &descriptors[pfn + i];
		std::memset(static_cast<void*>(d), 0, sizeof(*d));
		d->page_type = 0xffffffffu;
	}
	in_use -= 1L << order;
	if (poison_freed)
		std::memset(arena + pfn * 4096, 0x5a, 4096UL << order);
}

} // namespace

namespace mm_slab_host {

long frames_in_use()
{
	std::lock_guard<std::mutex> g(lock);
	return in_use;
}
void fail_orders_from(int order)
{
	std::lock_guard<std::mutex> g(lock);
	fail_from_order = order;
}
void fail_next_pages(int n)
{
	std::lock_guard<std::mutex> g(lock);
	fail_next = n;
}
void poison_freed_pages(bool on)
{
	std::lock_guard<std::mutex> g(lock);
	poison_freed = on;
}
void next_pages_from_reserves()
{
	std::lock_guard<std::mutex> g(lock);
	reserve_next = true;
}
long slab_reclaimable_bytes() { return node_counters[tarvo::NR_SLAB_RECLAIMABLE_B].load(); }
long slab_unreclaimable_bytes() { return node_counters[tarvo::NR_SLAB_UNRECLAIMABLE_B].load(); }
std::string log_text()
{
	std::lock_guard<std::mutex> g(log_lock);
	return log_buffer;
}
void log_clear()
{
	std::lock_guard<std::mutex> g(log_lock);
	log_buffer.clear();
}
void slab_start()
{
	static std::once_flag once;
	std::call_once(once, [] {
		{
			std::lock_guard<std::mutex> g(lock);
			setup();
		}
		tarvo::kmem_cache_init();
	});
}

} // namespace mm_slab_host

namespace tarvo {

unsigned long page_offset_base;
extern "C" unsigned long phys_base;
unsigned long phys_base;
mem_section** mem_section_roots;
gfp_t allowed_gfp = ~0u;
bool init_on_alloc, init_on_free;
pglist_data contig_page_data;

page* __alloc_pages_noprof(gfp_t gfp, unsigned int order, int, nodemask_t*)
{
	std::lock_guard<std::mutex> g(lock);
	setup();
	if (order > MAX_PAGE_ORDER)
		return nullptr;
	if (fail_next > 0) {
		fail_next--;
		return nullptr;
	}
	if (fail_from_order >= 0 && static_cast<int>(order) >= fail_from_order)
		return nullptr;
	unsigned long n = 1UL << order;
	for (unsigned long k = 0; k < arena_frames; k += n) {
		unsigned long pfn = (next_fit[order] + k) % arena_frames;
		bool free = true;
		for (unsigned long i = 0; i < n && free; i++)
			free = !used[pfn + i];
		if (!free)
			continue;
		for (unsigned long i = 0; i < n; i++)
			used[pfn + i] = true;
		next_fit[order] = pfn + n;
		in_use += n;
		page* p = &descriptors[pfn];
		p->_refcount = 1;
		if (reserve_next) {
			p->compound_head = emergency_mark;
			reserve_next = false;
		}
		if ((gfp & __GFP_COMP) && order) {
			p->flags |= 1UL << PG_head;
			auto* f = reinterpret_cast<folio*>(p);
			f->tail1_flags = order;
			for (unsigned long i = 1; i < n; i++)
				descriptors[pfn + i].compound_head = reinterpret_cast<unsigned long>(p) + 1;
		}
		if (gfp & __GFP_ZERO)
			std::memset(arena + pfn * 4096, 0, n * 4096);
		return p;
	}
	return nullptr;
}

folio* __folio_alloc_noprof(gfp_t gfp, unsigned int order, int nid, nodemask_t* nm)
{
	return reinterpret_cast<folio*>(__alloc_pages_noprof(gfp | __GFP_COMP, order, nid, nm));
}

void __free_pages(page* p, unsigned int order)
{
	if (compound_order(p) != order)
		die("freed with the wrong order");
	free_block(p, order);
}

void folio_put(folio* f)
{
	if (page_ref_release(&f->head))
		free_block(&f->head, folio_order(f));
}

void mod_node_page_state(pglist_data*, node_stat_item item, long delta) { node_counters[item] += delta; }

int _printk(const char* format, ...)
{
	char buf[1024];
	va_list args;
	va_start(args, format);
	int n = tarvo::vsnprintf(buf, sizeof(buf), format, args);
	va_end(args);
	const char* text = buf;
	if (text[0] == '\001' && text[1]) {
		// Emergency lines also go to stderr, for tests that expect a stop.
		if (text[1] == '0')
			std::fprintf(stderr, "%s", text + 2);
		text += 2;
	}
	std::lock_guard<std::mutex> g(log_lock);
	log_buffer += text;
	return n;
}

void panic(const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	std::vfprintf(stderr, fmt, args);
	va_end(args);
	std::abort();
}

} // namespace tarvo

// The slab's per-CPU records come from here rather than from the platform
// layer's allocator, which probes kmalloc (not usable before the sized
// caches exist). Same layout: CPU n's copy n units above CPU 0's.
namespace {

constexpr unsigned long pcpu_unit = 1UL << 20;
std::mutex pcpu_lock;
char* pcpu_area;
unsigned long pcpu_next;

} // namespace

tarvo::slab_cpu_state* tarvo::slab_cpu_records_alloc()
{
	constexpr size_t size = sizeof(slab_cpu_state), align = alignof(slab_cpu_state);
	std::lock_guard<std::mutex> g(pcpu_lock);
	if (!pcpu_area) {
		void* p = mmap(nullptr, pcpu_unit * tarvo::NR_CPUS, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		pcpu_area = static_cast<char*>(p);
		for (unsigned int cpu = 0; cpu < tarvo::NR_CPUS; cpu++)
			tarvo::__per_cpu_offset[cpu] = cpu * pcpu_unit;
	}
	unsigned long off = (pcpu_next + align - 1) & ~(align - 1);
	if (off + size > pcpu_unit)
		return nullptr;
	pcpu_next = off + size;
	for (unsigned int cpu = 0; cpu < tarvo::NR_CPUS; cpu++)
		std::memset(pcpu_area + cpu * pcpu_unit + off, 0, size);
	return reinterpret_cast<slab_cpu_state*>(pcpu_area + off);
}

// Records are small and few: space is not reused.
void tarvo::slab_cpu_records_free(slab_cpu_state*) {}

// The tests' CPUs are played in turn by one thread (or are quiet while a
// test flushes): every record is flushed from here.
void tarvo::slab_cpus_flush(kmem_cache* s)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) slab_cpu_flush_one(s, cpu);
}
