// The frames of user page tables in test memory: an arena of data pages
// with their own descriptors, and table pages whose "physical" address is
// their address in the test.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "frames.h"
#include "tarvo_host.h"

namespace {

constexpr unsigned long first_frame = 0x100;
constexpr unsigned long arena_pages = 1024;

struct arena {
	unsigned char* memory;
	tarvo::page* descs;
	std::vector<unsigned long> free_list;
	long live = 0;
	long tables = 0;
	unsigned long fail_after = 0; // 0: never fail
	arena()
	{
		memory = static_cast<unsigned char*>(std::aligned_alloc(4096, arena_pages * 4096));
		descs = new tarvo::page[arena_pages]();
		for (unsigned long i = arena_pages; i-- > 1;)
			free_list.push_back(i); // index 0 is the zero page
		std::memset(memory, 0, 4096);
		descs[0]._refcount = 1; // the zero page is never freed
		descs[0].mapcount = -1;
	}
};

arena& the_arena()
{
	static arena a;
	return a;
}

bool injected_failure()
{
	arena& a = the_arena();
	return a.fail_after && --a.fail_after == 0;
}

} // namespace

namespace frames_test {

long live_pages() { return the_arena().live; }
// Table pages are freed after a grace period: let it pass first.
long live_tables()
{
	tarvo_host::rcu_drain();
	return the_arena().tables;
}
void fail_frame_allocation(unsigned long nth) { the_arena().fail_after = nth; }

} // namespace frames_test

namespace tarvo {

page* user_page_alloc(bool zeroed)
{
	arena& a = the_arena();
	if (injected_failure() || a.free_list.empty())
		return nullptr;
	unsigned long i = a.free_list.back();
	a.free_list.pop_back();
	page* p = &a.descs[i];
	*p = page{};
	p->_refcount = 1;
	p->mapcount = -1;
	std::memset(a.memory + i * 4096, zeroed ? 0 : 0x5a, 4096);
	a.live++;
	return p;
}

void user_page_get(page* p) { p->_refcount++; }

void user_page_put(page* p)
{
	arena& a = the_arena();
	EXPECT_GT(p->_refcount, 0);
	if (--p->_refcount)
		return;
	EXPECT_EQ(p->mapcount, -1) << "a page freed while mapped";
	unsigned long i = static_cast<unsigned long>(p - a.descs);
	ASSERT_NE(i, 0u) << "the zero page is never freed";
	a.free_list.push_back(i);
	a.live--;
}

unsigned long user_page_frame(const page* p) { return first_frame + static_cast<unsigned long>(p - the_arena().descs); }

page* user_frame_page(unsigned long frame)
{
	if (frame < first_frame || frame >= first_frame + arena_pages)
		return nullptr;
	return &the_arena().descs[frame - first_frame];
}

void* user_page_address(const page* p)
{
	arena& a = the_arena();
	return a.memory + static_cast<unsigned long>(p - a.descs) * 4096;
}

u64* table_page_alloc()
{
	if (injected_failure())
		return nullptr;
	void* t = std::aligned_alloc(4096, 4096);
	std::memset(t, 0, 4096);
	the_arena().tables++;
	return static_cast<u64*>(t);
}

void table_page_free(u64* table)
{
	the_arena().tables--;
	std::free(table);
}

// One page: the host has no isolation and no kernel half.
u64* top_table_alloc() { return table_page_alloc(); }
void top_table_free(u64* table) { table_page_free(table); }
void top_entry_store(u64* entry, u64 value) { __atomic_store_n(entry, value, __ATOMIC_RELEASE); }

u64 table_phys(const u64* table) { return reinterpret_cast<u64>(table); }
u64* table_at(u64 phys) { return reinterpret_cast<u64*>(phys); }
unsigned long zero_frame() { return first_frame; }

} // namespace tarvo
