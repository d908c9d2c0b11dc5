// The fake backing of dynamic chunks, the boot allocator and the log.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/memblock.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/vmalloc.h>
#include <tarvo/workqueue.h>

#include "../../../mm/percpu_internal.h"
#include "../../../mm/slab.h"
#include "fake_backing.h"

extern "C" unsigned long phys_base;
unsigned long phys_base;

namespace {

struct reservation {
	char* start;
	size_t bytes;
	std::set<std::pair<unsigned int, int>> backed; // (cpu, page)
};

// Guards everything here: the allocator calls in from several test threads.
std::recursive_mutex fake_lock;
std::map<const tarvo::pcpu_chunk*, reservation> reservations;
std::set<void*> records;

// Boot memory comes from one shared file mapping so that the page-built
// first chunk can map the same pages a second time, as the image does.
constexpr size_t boot_pool_bytes = 64 << 20;
int boot_fd = -1;
char* boot_pool;
size_t boot_used;
std::map<unsigned long, size_t> boot_live; // address -> bytes
unsigned long boot_page_fail_countdown;
void* early_area_start;
size_t early_area_bytes;

void boot_pool_reset()
{
	if (boot_pool)
		munmap(boot_pool, boot_pool_bytes);
	if (boot_fd >= 0)
		close(boot_fd);
	boot_fd = memfd_create("boot-memory", 0);
	if (boot_fd < 0 || ftruncate(boot_fd, boot_pool_bytes))
		std::abort();
	void* p = mmap(nullptr, boot_pool_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, boot_fd, 0);
	if (p == MAP_FAILED)
		std::abort();
	boot_pool = static_cast<char*>(p);
	boot_used = 0;
	boot_live.clear();
}
std::string test_log, all_log;
fake_backing::counters counts;
unsigned long populate_fail_countdown, areas_fail_countdown;

bool countdown_hits(unsigned long& n)
{
	if (!n)
		return false;
	return --n == 0;
}

size_t span_bytes()
{
	size_t span = 0;
	for (int g = 0; g < tarvo::pcpu_nr_groups; g++)
		span = std::max(span, tarvo::pcpu_group_offsets[g] + tarvo::pcpu_group_sizes[g]);
	return span;
}

char* unit_page(const tarvo::pcpu_chunk* c, unsigned int cpu, int index)
{
	return static_cast<char*>(c->base_addr) + tarvo::pcpu_unit_offsets[cpu] + index * PAGE_SIZE;
}

void set_access(const tarvo::pcpu_chunk* c, unsigned int cpu, int first, int last, int prot)
{
	char* p = unit_page(c, cpu, first);
	size_t bytes = (last - first) * PAGE_SIZE;
	if (prot == PROT_NONE)
		madvise(p, bytes, MADV_DONTNEED);
	if (mprotect(p, bytes, prot))
		std::abort();
}

} // namespace

namespace tarvo {

// The balance work is only queued here, as a worker would run it later: the
// tests run it where they choose.
workqueue* system_wq;
bool queue_work_on(int, workqueue*, work_item*) { return true; }

unsigned long page_offset_base;
slab_state slab_boot_state = slab_up;

// Boot memory comes as it was left: filled with a pattern, unless zeroed.
void* memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	void* p = memblock_alloc_try_nid_raw(size, align, min_addr, max_addr, nid);
	if (p)
		std::memset(p, 0, size);
	return p;
}

void* memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t, phys_addr_t, int)
{
	std::lock_guard g(fake_lock);
	if (!boot_pool)
		boot_pool_reset();
	if (size == PAGE_SIZE && align == PAGE_SIZE && countdown_hits(boot_page_fail_countdown))
		return nullptr;
	if (align < sizeof(void*))
		align = sizeof(void*);
	size_t at = (boot_used + align - 1) / align * align;
	if (at + size > boot_pool_bytes)
		return nullptr;
	boot_used = at + size;
	boot_live[reinterpret_cast<unsigned long>(boot_pool + at)] = size;
	counts.boot_bytes_live += static_cast<long>(size);
	std::memset(boot_pool + at, 0xa5, size);
	return boot_pool + at;
}

int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
	std::lock_guard g(fake_lock);
	auto it = boot_live.find(static_cast<unsigned long>(base));
	if (it == boot_live.end() || it->second != size) {
		counts.misuse++;
		return -EINVAL;
	}
	boot_live.erase(it);
	counts.boot_bytes_live -= static_cast<long>(size);
	return 0;
}

void early_area_register(vm_struct* area, unsigned long align)
{
	size_t bytes = area->size + align;
	void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		std::abort();
	early_area_start = p;
	early_area_bytes = bytes;
	area->addr = reinterpret_cast<void*>((reinterpret_cast<unsigned long>(p) + align - 1) & ~(align - 1));
}

int pcpu_map_boot_pages(unsigned long addr, void* const* pages, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		size_t off = static_cast<char*>(pages[i]) - boot_pool;
		if (mmap(reinterpret_cast<void*>(addr + i * PAGE_SIZE), PAGE_SIZE, PROT_READ | PROT_WRITE,
			 MAP_SHARED | MAP_FIXED, boot_fd, static_cast<off_t>(off)) == MAP_FAILED)
			return -ENOMEM;
	}
	return 0;
}

int _printk(const char* fmt, ...)
{
	std::lock_guard g(fake_lock);
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	// Drop the level prefixes (\001 and a level character).
	const char* text = buf;
	while (text[0] == '\001' && text[1])
		text += 2;
	test_log += text;
	all_log += text;
	return n;
}

void panic(const char*, ...) { std::abort(); }

void dump_stack() { _printk("Call Trace:\n"); }

void* pcpu_mem_zalloc(size_t size, gfp_t gfp)
{
	std::lock_guard g(fake_lock);
	void* p = kzalloc(size, gfp);
	if (p)
		records.insert(p);
	return p;
}

void pcpu_mem_free(void* p)
{
	std::lock_guard g(fake_lock);
	if (!p)
		return;
	records.erase(p);
	kfree(p);
}

int pcpu_backing_create(pcpu_chunk* c, gfp_t)
{
	std::lock_guard g(fake_lock);
	if (countdown_hits(areas_fail_countdown))
		return -ENOMEM;
	size_t bytes = span_bytes();
	void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		return -ENOMEM;
	c->base_addr = p;
	reservations[c] = reservation{static_cast<char*>(p), bytes, {}};
	counts.chunks_live++;
	return 0;
}

void pcpu_backing_destroy(pcpu_chunk* c)
{
	std::lock_guard g(fake_lock);
	auto it = reservations.find(c);
	if (it == reservations.end()) {
		counts.misuse++;
		return;
	}
	if (!it->second.backed.empty())
		counts.misuse++; // pages must be released before the areas
	munmap(it->second.start, it->second.bytes);
	reservations.erase(it);
	counts.chunks_live--;
}

int pcpu_backing_populate(pcpu_chunk* c, int first, int last, gfp_t)
{
	std::lock_guard g(fake_lock);
	counts.populate_calls++;
	if (countdown_hits(populate_fail_countdown))
		return -ENOMEM;
	reservation& r = reservations.at(c);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
	{
		for (int i = first; i < last; i++)
			if (!r.backed.insert({cpu, i}).second)
				counts.misuse++;
		set_access(c, cpu, first, last, PROT_READ | PROT_WRITE);
	}
	return 0;
}

void pcpu_backing_depopulate(pcpu_chunk* c, int first, int last)
{
	std::lock_guard g(fake_lock);
	counts.depopulate_calls++;
	reservation& r = reservations.at(c);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
	{
		for (int i = first; i < last; i++)
			if (!r.backed.erase({cpu, i}))
				counts.misuse++;
		set_access(c, cpu, first, last, PROT_NONE);
	}
}

void pcpu_backing_flush(pcpu_chunk*, int, int)
{
	std::lock_guard g(fake_lock);
	counts.flush_calls++;
}

pcpu_chunk* pcpu_backing_chunk_of(unsigned long addr)
{
	std::lock_guard g(fake_lock);
	for (auto& [c, r] : reservations) {
		unsigned long start = reinterpret_cast<unsigned long>(r.start);
		if (addr < start || addr >= start + r.bytes)
			continue;
		int index = static_cast<int>((addr - reinterpret_cast<unsigned long>(c->base_addr) -
					      pcpu_unit_offsets[pcpu_lowest_unit_cpu]) / PAGE_SIZE);
		return r.backed.count({pcpu_lowest_unit_cpu, index}) ? const_cast<pcpu_chunk*>(c) : nullptr;
	}
	return nullptr;
}

} // namespace tarvo

namespace fake_backing {

void fail_populate(unsigned long nth) { populate_fail_countdown = nth; }
void fail_areas(unsigned long nth) { areas_fail_countdown = nth; }
void fail_boot_pages(unsigned long nth) { boot_page_fail_countdown = nth; }
void* early_area() { return early_area_start; }
counters stats() { return counts; }

bool page_backed(const tarvo::pcpu_chunk* chunk, unsigned int cpu, int index)
{
	auto it = reservations.find(chunk);
	return it != reservations.end() && it->second.backed.count({cpu, index});
}

const std::string& log() { return test_log; }
const std::string& process_log() { return all_log; }

void reset()
{
	for (auto& [c, r] : reservations)
		munmap(r.start, r.bytes);
	reservations.clear();
	for (void* p : records)
		tarvo::kfree(p);
	records.clear();
	boot_pool_reset();
	if (early_area_start)
		munmap(early_area_start, early_area_bytes);
	early_area_start = nullptr;
	test_log.clear();
	counts = {};
	populate_fail_countdown = areas_fail_countdown = boot_page_fail_countdown = 0;
}

} // namespace fake_backing
