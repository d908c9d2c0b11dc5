// What the helpers under test ask of the services beneath them, recorded
// for the tests, and the knobs that set those services' answers.
#pragma once

#include <string>
#include <vector>

#include <tarvo/gfp_types.h>
#include <tarvo/slab.h>
#include <tarvo/vm_area.h>

namespace tarvo {
struct page;
struct folio;

// Swap and free memory as the services report them.
extern long total_swap_pages;
extern unsigned long free_pages_for_test;
}

namespace mm_util_host {

struct kmalloc_call {
	size_t size;
	tarvo::kmem_buckets* buckets;
	tarvo::gfp_t gfp;
	unsigned long caller;
};

struct vmalloc_call {
	unsigned long size, align, start, end;
	tarvo::gfp_t gfp;
	unsigned long prot, vm_flags;
	int node;
};

struct bucket_call {
	std::string name;
	unsigned long flags;
	unsigned int user_offset, usersize;
	bool has_ctor;
};

// Cleared by reset().
extern std::vector<kmalloc_call> kmalloc_calls;
extern std::vector<vmalloc_call> vmalloc_calls;
extern std::vector<bucket_call> bucket_calls;
extern std::vector<const void*> vfree_calls;
extern std::vector<const void*> resize_calls;
extern bool vmalloc_fails;
// Requests too large for kmalloc get a small block instead of failing,
// to reach what callers do after an allocation they could not get.
extern bool oversized_kmalloc_succeeds;
// The random word get_random_bytes hands out.
extern unsigned long random_word;
// Answers of the process and capability services.
extern bool caller_is_admin;
extern int on_each_cpu_runs;

void reset();
std::string log_take();

// The address vmalloc hands out: in the window, never dereferenced.
unsigned long fake_vmalloc_address(unsigned int n);

// A small section of "physical" frames with descriptors, for page tests.
tarvo::page* arena_page(unsigned long pfn);
tarvo::folio* arena_folio(unsigned long pfn, unsigned int order);
char* arena_bytes(unsigned long pfn);

} // namespace mm_util_host
