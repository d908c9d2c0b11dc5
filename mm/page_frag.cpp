// Page fragments: small pieces carved downwards out of a cached page, the
// page's reference count covering every piece handed out. A cache belongs
// to one context and has no lock.
#include "internal.h"

namespace tarvo {

namespace {

constexpr unsigned int frag_big_order = 3; // 32 KiB
constexpr unsigned int frag_bias = 32768;

page* frag_refill(frag_cache* cache, gfp_t gfp)
{
	gfp_t big = (gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
	page* p = alloc_pages_noprof(big, frag_big_order);
	cache->size = static_cast<u16>(p ? 32768 : 0);
	if (!p) {
		p = alloc_pages_noprof(gfp, 0);
		cache->size = PAGE_SIZE;
	}
	cache->base = p ? page_address(p) : nullptr;
	return p;
}

} // namespace

void* __page_frag_alloc_align(frag_cache* cache, unsigned int fragsz, gfp_t gfp, unsigned int align_mask)
{
	int offset;
	if (!cache->base) {
	refill:
		page* p = frag_refill(cache, gfp);
		if (!p)
			return nullptr;
		page_ref_add(p, frag_bias);
		cache->emergency_mark = p->compound_head == emergency_mark;
		cache->held_refs = frag_bias + 1;
		cache->offset = cache->size;
	}
	offset = static_cast<int>(cache->offset) - static_cast<int>(fragsz);
	if (offset < 0) {
		page* p = virt_to_page(cache->base);
		if (page_ref_sub_return(p, static_cast<int>(cache->held_refs))) {
			cache->base = nullptr;
			goto refill;
		}
		if (cache->emergency_mark) {
			page_free_unref(p, compound_order(p));
			cache->base = nullptr;
			goto refill;
		}
		set_page_count(p, frag_bias + 1);
		cache->held_refs = frag_bias + 1;
		offset = static_cast<int>(cache->size) - static_cast<int>(fragsz);
		if (offset < 0) {
			cache->offset = cache->size;
			return nullptr;
		}
	}
	cache->held_refs--;
	offset &= static_cast<int>(align_mask);
	cache->offset = static_cast<u16>(offset);
	return static_cast<char*>(cache->base) + offset;
}

void page_frag_free(void* addr)
{
	page* p = virt_to_head_page(addr);
	if (page_ref_release(p))
		page_free_unref(p, compound_order(p));
}

void __page_frag_cache_drain(page* p, unsigned int count)
{
	if (!page_ref_sub_return(p, static_cast<int>(count)))
		page_free_unref(p, compound_order(p));
}

void page_frag_cache_drain(frag_cache* cache)
{
	if (!cache->base)
		return;
	__page_frag_cache_drain(virt_to_head_page(cache->base), cache->held_refs);
	cache->base = nullptr;
}

} // namespace tarvo
