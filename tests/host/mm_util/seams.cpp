// The services under mm/util.cpp and mm/overcommit.cpp for host tests.
#include "seams.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <tarvo/mm_types.h>
#include <tarvo/mmzone.h>
#include <tarvo/page.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/vmalloc.h>
#include <tarvo/vmstat.h>
#include <tarvo/workqueue.h>

#include "tarvo_host.h"

namespace mm_util_host {

const char* fault_start;
const char* fault_end;
unsigned long faulting_reads;
const char* highest_read;

std::vector<kmalloc_call> kmalloc_calls;
std::vector<vmalloc_call> vmalloc_calls;
std::vector<bucket_call> bucket_calls;
std::vector<const void*> vfree_calls;
std::vector<const void*> resize_calls;
bool vmalloc_fails;
bool oversized_kmalloc_succeeds;
unsigned long random_word;
bool caller_is_admin = true;
int on_each_cpu_runs;

namespace {

std::mutex log_lock;
std::string log_buffer;
tarvo::kmem_buckets bucket_set;

constexpr unsigned long arena_frames = 16;
char* arena;
tarvo::page* descriptors;

void arena_setup()
{
	if (arena)
		return;
	// Frame 0 at the arena's base; section 0 carries the descriptors.
	arena = static_cast<char*>(std::aligned_alloc(4096, arena_frames * 4096));
	descriptors = static_cast<tarvo::page*>(std::aligned_alloc(64, tarvo::PAGES_PER_SECTION * sizeof(tarvo::page)));
	std::memset(static_cast<void*>(descriptors), 0, tarvo::PAGES_PER_SECTION * sizeof(tarvo::page));
	static tarvo::mem_section section0[tarvo::SECTIONS_PER_ROOT];
	static tarvo::mem_section* roots[tarvo::NR_SECTION_ROOTS];
	section0[0].map_word = reinterpret_cast<unsigned long>(descriptors) | tarvo::SECTION_HAS_MEM_MAP |
			       tarvo::SECTION_MARKED_PRESENT;
	roots[0] = section0;
	tarvo::mem_section_roots = roots;
	tarvo::page_offset_base = reinterpret_cast<unsigned long>(arena);
}

} // namespace

void reset()
{
	kmalloc_calls.clear();
	vmalloc_calls.clear();
	bucket_calls.clear();
	vfree_calls.clear();
	resize_calls.clear();
	vmalloc_fails = false;
	oversized_kmalloc_succeeds = false;
	random_word = 0;
	caller_is_admin = true;
	on_each_cpu_runs = 0;
	fault_start = fault_end = nullptr;
	tarvo_host::fail_allocations(0);
	arena_setup();
	log_take();
}

std::string log_take()
{
	std::lock_guard<std::mutex> g(log_lock);
	std::string s;
	s.swap(log_buffer);
	return s;
}

unsigned long fake_vmalloc_address(unsigned int n) { return tarvo::VMALLOC_START + 0x100000UL * (n + 1); }

tarvo::page* arena_page(unsigned long pfn)
{
	arena_setup();
	return &descriptors[pfn];
}

tarvo::folio* arena_folio(unsigned long pfn, unsigned int order)
{
	tarvo::page* head = arena_page(pfn);
	std::memset(static_cast<void*>(head), 0, sizeof(tarvo::page) << order);
	if (order) {
		head->flags |= 1UL << tarvo::PG_head;
		reinterpret_cast<tarvo::folio*>(head)->tail1_flags = order;
		for (unsigned long i = 1; i < (1UL << order); i++)
			head[i].compound_head = reinterpret_cast<unsigned long>(head) + 1;
	}
	return reinterpret_cast<tarvo::folio*>(head);
}

char* arena_bytes(unsigned long pfn)
{
	arena_setup();
	return arena + pfn * 4096;
}

} // namespace mm_util_host

using namespace mm_util_host;

namespace tarvo {

unsigned long page_offset_base;
extern "C" unsigned long phys_base;
unsigned long phys_base;
mem_section** mem_section_roots;
atomic_long_t totalram_pages_count;
unsigned long free_pages_for_test;
long total_swap_pages;

// ---- allocators ----------------------------------------------------------------

void* __kmalloc_node_track_caller_noprof(size_t size, kmem_buckets* b, gfp_t flags, int, unsigned long caller)
{
	kmalloc_calls.push_back({size, b, flags, caller});
	// Nothing above the largest sized allocation can succeed.
	if (size > KMALLOC_MAX_SIZE)
		return oversized_kmalloc_succeeds ? kmalloc(16, flags) : nullptr;
	return kmalloc(size, flags);
}

void* krealloc_noprof(const void* p, size_t new_size, gfp_t flags)
{
	kmalloc_calls.push_back({new_size, nullptr, flags, 0});
	return krealloc(p, new_size, flags);
}

kmem_buckets* kmem_buckets_create(const char* name, slab_flags_t flags, unsigned int user_offset,
				  unsigned int usersize, void (*ctor)(void*))
{
	bucket_calls.push_back({name, static_cast<unsigned long>(flags), user_offset, usersize, ctor != nullptr});
	return &bucket_set;
}

bool kmem_dump_obj(const void* object)
{
	if (object != &bucket_set)
		return false;
	pr_cont(" slab kmalloc-64\n");
	return true;
}

void* vmalloc_range_alloc(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
			  gfp_t gfp, pteval_t prot, unsigned long vm_flags, int node, const void*)
{
	vmalloc_calls.push_back({size, align, start, end, gfp, static_cast<unsigned long>(prot), vm_flags, node});
	if (vmalloc_fails)
		return nullptr;
	return reinterpret_cast<void*>(fake_vmalloc_address(static_cast<unsigned int>(vmalloc_calls.size())));
}

void* __vmalloc_noprof(unsigned long size, gfp_t gfp)
{
	return vmalloc_range_alloc(size, 1, VMALLOC_START, VMALLOC_END + 1, gfp, __PAGE_KERNEL, 0, -1, nullptr);
}

void vfree(const void* addr) { vfree_calls.push_back(addr); }

void* vmalloc_resize(const void* addr, unsigned long, gfp_t)
{
	resize_calls.push_back(addr);
	return const_cast<void*>(addr);
}

bool vmalloc_describe_addr(const void* addr)
{
	if (reinterpret_cast<unsigned long>(addr) != fake_vmalloc_address(0))
		return false;
	pr_cont(" 1-page vmalloc region\n");
	return true;
}

void get_random_bytes(void* buf, size_t len) { std::memcpy(buf, &random_word, len < 8 ? len : 8); }

unsigned long global_zone_page_state(zone_stat_item item)
{
	return item == NR_FREE_PAGES ? free_pages_for_test : 0;
}

// ---- tasks, address spaces, CPUs ----------------------------------------------

int cap_vm_enough_memory_admin() { return caller_is_admin ? 0 : -1; }
struct task_struct;
int task_pid_nr_current() { return 42; }
const char* task_comm(const task_struct*) { return "hog"; }

int wq_run_on_each_cpu(work_func_t fn)
{
	on_each_cpu_runs++;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		tarvo_host::set_current_cpu(cpu);
		fn(nullptr);
	}
	tarvo_host::set_current_cpu(0);
	return 0;
}

// The image's read-only data: one text.
asm(".pushsection .rodata\n"
    ".globl __start_rodata\n"
    "__start_rodata:\n"
    ".asciz \"read-only name\"\n"
    ".globl __end_rodata\n"
    "__end_rodata:\n"
    ".popsection");

// ---- log ------------------------------------------------------------------------

unsigned long jiffies = 1000;

namespace {

int log_append(const char* format, va_list args)
{
	char buf[1024];
	int n = vsnprintf(buf, sizeof(buf), format, args);
	const char* text = buf;
	if (text[0] == '\001' && text[1])
		text += 2;
	std::lock_guard<std::mutex> g(log_lock);
	log_buffer += text;
	return n;
}

} // namespace

int _printk(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int n = log_append(format, args);
	va_end(args);
	return n;
}

int printk_sched_deferred(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int n = log_append(format, args);
	va_end(args);
	return n;
}

} // namespace tarvo
