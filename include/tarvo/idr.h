// ID allocators: the `idr` maps an allocated ID to a caller's pointer (a
// radix tree whose free tag marks subtrees with free slots); the `ida` only
// hands out and takes back IDs (an XArray of 1024-bit chunks). Both give the
// lowest free ID at or above a start value. IDs never exceed INT_MAX.
//
// The idr has no lock of its own: callers serialise allocation and removal,
// and idr_find may run under RCU beside them. The ida is self-locking (its
// XArray's lock, interrupts off).
#pragma once

#include <tarvo/radix-tree.h>

namespace tarvo {

constexpr int IDR_INT_MAX = 0x7fffffff;

struct idr {
	radix_tree_root root; // must carry IDR_RT_MARKER
	u32 base;	      // the ID of tree index 0; lower IDs are never handed out
	u32 next;	      // where the next cyclic allocation starts
};

inline void idr_init_base(idr* idr, u32 base)
{
	INIT_RADIX_TREE(&idr->root, 0);
	idr->root.flags |= IDR_RT_MARKER;
	idr->base = base;
	idr->next = 0;
}

inline void idr_init(idr* idr) { idr_init_base(idr, 0); }

inline bool idr_is_empty(const idr* idr)
{
	return xa_empty(&idr->root) && radix_tree_tagged(&idr->root, IDR_FREE);
}

[[nodiscard]] int idr_alloc_u32(idr* idr, void* ptr, u32* id, unsigned long max, gfp_t gfp);
[[nodiscard]] int idr_alloc(idr* idr, void* ptr, int start, int end, gfp_t gfp);
[[nodiscard]] int idr_alloc_cyclic(idr* idr, void* ptr, int start, int end, gfp_t gfp);
void* idr_remove(idr* idr, unsigned long id);
void* idr_find(const idr* idr, unsigned long id);
// The old pointer, or ERR_PTR(-ENOENT) for an ID that is not allocated.
void* idr_replace(idr* idr, void* ptr, unsigned long id);
int idr_for_each(const idr* idr, int (*fn)(int id, void* p, void* data), void* data);
void* idr_get_next_ul(const idr* idr, unsigned long* id);
void* idr_get_next(const idr* idr, int* id);
void idr_destroy(idr* idr);

// An ida chunk: 1024 IDs.
constexpr unsigned int IDA_CHUNK_SIZE = 128;
constexpr unsigned int IDA_BITMAP_BITS = IDA_CHUNK_SIZE * 8;
constexpr unsigned int IDA_BITMAP_LONGS = IDA_CHUNK_SIZE / sizeof(unsigned long);
// A chunk whose IDs all lie below this lives in a value entry.
constexpr unsigned int BITS_PER_XA_VALUE = 63;

struct ida_bitmap {
	unsigned long bitmap[IDA_BITMAP_LONGS];
};

struct ida {
	xarray xa;
};

constexpr u32 IDA_INIT_FLAGS = xa_flag::irq_lock | xa_flag::alloc;

inline void ida_init(ida* ida) { xa_init_flags(&ida->xa, IDA_INIT_FLAGS); }
inline bool ida_is_empty(const ida* ida) { return xa_empty(&ida->xa); }

// The lowest free ID in [min, max]; -ENOSPC or -ENOMEM.
[[nodiscard]] int ida_alloc_range(ida* ida, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(ida* ida, unsigned int id);
void ida_destroy(ida* ida);

} // namespace tarvo
