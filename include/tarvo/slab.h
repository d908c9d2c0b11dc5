// Sized kernel allocations.
//
// The slab allocator implements these in the image; host tests get them from
// the host platform layer, which can be told to fail allocations.
#pragma once

#include <tarvo/gfp_types.h>

namespace tarvo {

[[nodiscard]] void* kmalloc(size_t size, gfp_t flags);
[[nodiscard]] void* krealloc(const void* ptr, size_t new_size, gfp_t flags);
void kfree(const void* ptr);
size_t ksize(const void* ptr);

[[nodiscard]] inline void* kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

[[nodiscard]] inline void* kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kmalloc(bytes, flags);
}

[[nodiscard]] inline void* kcalloc(size_t n, size_t size, gfp_t flags)
{
	return kmalloc_array(n, size, flags | __GFP_ZERO);
}

} // namespace tarvo
