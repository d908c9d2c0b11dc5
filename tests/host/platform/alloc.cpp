// kmalloc and friends for host tests: the C library's allocator behind a
// small header that remembers the size, with failure injection.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <tarvo/slab.h>

#include "tarvo_host.h"

namespace {

struct alignas(16) Header {
	size_t size;
	size_t pad;
};

std::atomic<unsigned long> fail_countdown{0};
std::atomic<bool> fail_sticky{false};
std::atomic<long> live{0};

bool should_fail()
{
	if (fail_sticky.load() && fail_countdown.load() == 0)
		return true;
	unsigned long n = fail_countdown.load();
	while (n != 0) {
		if (fail_countdown.compare_exchange_weak(n, n - 1))
			return n == 1;
	}
	return false;
}

Header* header_of(const void* ptr)
{
	return const_cast<Header*>(static_cast<const Header*>(ptr) - 1);
}

} // namespace

namespace tarvo_host {

void fail_allocations(unsigned long nth, bool sticky)
{
	fail_sticky.store(false);
	fail_countdown.store(nth);
	fail_sticky.store(sticky && nth != 0);
}

long live_allocations() { return live.load(); }

} // namespace tarvo_host

namespace tarvo {

void* kmalloc(size_t size, gfp_t flags)
{
	if (should_fail())
		return nullptr;
	auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
	if (!h)
		return nullptr;
	h->size = size;
	if (flags & __GFP_ZERO)
		std::memset(h + 1, 0, size);
	live.fetch_add(1);
	return h + 1;
}

void kfree(const void* ptr)
{
	if (!ptr)
		return;
	live.fetch_sub(1);
	std::free(header_of(ptr));
}

size_t ksize(const void* ptr) { return ptr ? header_of(ptr)->size : 0; }

// The host allocator has no size classes of its own: powers of two stand
// in for them.
size_t kmalloc_size_roundup(size_t size)
{
	size_t rounded = 8;
	while (rounded < size && rounded)
		rounded <<= 1;
	return rounded ? rounded : size;
}

void* krealloc(const void* ptr, size_t new_size, gfp_t flags)
{
	if (!ptr)
		return kmalloc(new_size, flags);
	size_t old_size = ksize(ptr);
	if (new_size <= old_size)
		return const_cast<void*>(ptr);
	void* p = kmalloc(new_size, flags & ~__GFP_ZERO);
	if (!p)
		return nullptr;
	std::memcpy(p, ptr, old_size);
	if (flags & __GFP_ZERO)
		std::memset(static_cast<char*>(p) + old_size, 0, new_size - old_size);
	kfree(ptr);
	return p;
}

} // namespace tarvo
