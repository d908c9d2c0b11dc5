// Generic radix trees: a sparse, growable array of fixed-size objects
// addressed by index, kept as a radix tree of 512-byte nodes (interior
// nodes hold 64 children, leaves 512 bytes of objects).
//
// Lookups take no lock; missing nodes are installed by compare-and-
// exchange, so writers may populate different parts at once; the tree
// grows upwards when a far index is first allocated. Nodes are only freed
// by __genradix_free(), which must not run beside other users.
#pragma once

#include <tarvo/gfp_types.h>

namespace tarvo {

constexpr size_t GENRADIX_NODE_SHIFT = 9;
constexpr size_t GENRADIX_NODE_SIZE = 1 << GENRADIX_NODE_SHIFT;
constexpr size_t GENRADIX_ARY_SHIFT = 6;
constexpr size_t GENRADIX_ARY = GENRADIX_NODE_SIZE / sizeof(void*);
constexpr unsigned long GENRADIX_DEPTH_MASK = 0xf;

struct genradix_node;

// Node pointer with the depth in the low 4 bits; 0 for an empty tree.
struct genradix_root_word {
	unsigned long word;
};

struct __genradix {
	genradix_root_word root;
};

struct genradix_cursor {
	size_t offset; // bytes; all-ones once the iteration ran off the end
	size_t pos;    // objects
};

void* __genradix_ptr(__genradix* radix, size_t offset);
void* __genradix_ptr_alloc(__genradix* radix, size_t offset, genradix_node** preallocated, gfp_t gfp);
[[nodiscard]] int __genradix_prealloc(__genradix* radix, size_t size, gfp_t gfp);
void* __genradix_iter_peek(genradix_cursor* iter, __genradix* radix, size_t objs_per_page);
void* __genradix_iter_peek_prev(genradix_cursor* iter, __genradix* radix, size_t objs_per_page,
				size_t obj_size_plus_page_remainder);
void __genradix_free(__genradix* radix);

// Byte offset of object idx for objects of obj_size bytes: objects never
// straddle a leaf.
constexpr size_t __genradix_idx_to_offset(size_t idx, size_t obj_size)
{
	if (obj_size >= GENRADIX_NODE_SIZE)
		return idx * obj_size;
	size_t objs_per_page = GENRADIX_NODE_SIZE / obj_size;
	return (idx / objs_per_page) * GENRADIX_NODE_SIZE + (idx % objs_per_page) * obj_size;
}

// Typed wrapper.
template <typename T>
struct genradix {
	__genradix tree;

	static constexpr size_t objs_per_page = sizeof(T) >= GENRADIX_NODE_SIZE ? 1 : GENRADIX_NODE_SIZE / sizeof(T);

	T* ptr(size_t idx) { return static_cast<T*>(__genradix_ptr(&tree, __genradix_idx_to_offset(idx, sizeof(T)))); }
	T* ptr_alloc(size_t idx, gfp_t gfp)
	{
		return static_cast<T*>(__genradix_ptr_alloc(&tree, __genradix_idx_to_offset(idx, sizeof(T)), nullptr, gfp));
	}
	void free() { __genradix_free(&tree); }
};

} // namespace tarvo
