// The radix tree: the older index-to-pointer interface over the XArray's
// nodes and entry encoding. Nodes are allocated with the flags kept in the
// root; callers that must not sleep preload a per-CPU stock first; tags are
// the XArray's marks, set and cleared by index; lookups run in chunks.
//
// Writers are serialised by the caller's lock; lookups, chunk iteration and
// gang lookups may run under RCU and restart on retry entries.
#pragma once

#include <tarvo/percpu.h>
#include <tarvo/xarray.h>

namespace tarvo {

using radix_tree_root = xarray;

constexpr unsigned int RADIX_TREE_MAP_SHIFT = XA_CHUNK_SHIFT;
constexpr unsigned int RADIX_TREE_MAP_SIZE = XA_CHUNK_SIZE;
constexpr unsigned int RADIX_TREE_MAX_TAGS = XA_MAX_MARKS;
// Levels needed for a 64-bit index, and the preload sizes built from it.
constexpr unsigned int RADIX_TREE_MAX_PATH = 11;
constexpr unsigned int RADIX_TREE_PRELOAD_SIZE = RADIX_TREE_MAX_PATH * 2 - 1;
constexpr unsigned int IDR_PRELOAD_SIZE = RADIX_TREE_MAX_PATH;

// Root flag bits in radix-tree use: bits 4-23 hold the node allocation
// flags, bit 2 marks an ID-allocator root, bits 24-26 the tag summaries.
constexpr u32 ROOT_IS_IDR = xa_flag::free_tracking;
constexpr u32 RADIX_ROOT_GFP_MASK = 0x00fffff0;
// Tag 0 of an ID-allocator root: set on free IDs.
constexpr unsigned int IDR_FREE = 0;
constexpr u32 IDR_RT_MARKER = ROOT_IS_IDR | xa_flag::mark(IDR_FREE);

inline void INIT_RADIX_TREE(radix_tree_root* root, gfp_t mask)
{
	xa_init_flags(root, mask & RADIX_ROOT_GFP_MASK);
}

// Any value whose low two bits are 10 is internal in this interface.
__always_inline bool radix_tree_is_internal_node(const void* ptr) { return xa_is_internal(ptr); }

// Iterator over chunks of slots.
struct radix_tree_cursor {
	unsigned long index;	 // current index
	unsigned long chunk_end; // first index after the current chunk
	unsigned long tag_bits;	 // tagged iteration: tags of the chunk from the current slot
	radix_tree_node* node;	 // node of the chunk; NULL for the head
};

// Iteration flags: low 4 bits the tag, then tagged and contiguous.
constexpr unsigned int RADIX_TREE_ITER_TAG_MASK = 0x0f;
constexpr unsigned int RADIX_TREE_ITER_TAGGED = 0x10;
constexpr unsigned int RADIX_TREE_ITER_CONTIG = 0x20;

// Per-CPU stock of preloaded nodes; its lock is preemption being off.
struct radix_tree_preload_stock {
	u32 held_count;
	radix_tree_node* stock; // linked through each node's `parent`
};

// The per-CPU stocks, allocated with the node cache at start-up.
extern radix_tree_preload_stock __percpu* radix_tree_preloads;

[[nodiscard]] int radix_tree_insert(radix_tree_root* root, unsigned long index, void* item);
void* radix_tree_lookup(const radix_tree_root* root, unsigned long index);
void** radix_tree_lookup_slot(const radix_tree_root* root, unsigned long index);
void* radix_tree_lookup_at(const radix_tree_root* root, unsigned long index, radix_tree_node** nodep,
			   void*** slotp);
void* radix_tree_delete_item(radix_tree_root* root, unsigned long index, void* item);
void* radix_tree_delete(radix_tree_root* root, unsigned long index);
void radix_tree_replace_slot(radix_tree_root* root, void** slot, void* item);
void radix_tree_replace_at(radix_tree_root* root, radix_tree_node* node, void** slot, void* item);
void radix_tree_cursor_replace(radix_tree_root* root, const radix_tree_cursor* iter, void** slot, void* item);
void* radix_tree_tag_set(radix_tree_root* root, unsigned long index, unsigned int tag);
void* radix_tree_tag_clear(radix_tree_root* root, unsigned long index, unsigned int tag);
void radix_tree_cursor_tag_clear(radix_tree_root* root, const radix_tree_cursor* iter, unsigned int tag);
int radix_tree_tag_get(const radix_tree_root* root, unsigned long index, unsigned int tag);
bool radix_tree_tagged(const radix_tree_root* root, unsigned int tag);
void** radix_tree_next_chunk(const radix_tree_root* root, radix_tree_cursor* iter, unsigned int flags);
void** radix_tree_iter_resume(void** slot, radix_tree_cursor* iter);
void radix_tree_iter_delete(radix_tree_root* root, radix_tree_cursor* iter, void** slot);
unsigned int radix_tree_gang_lookup(const radix_tree_root* root, void** results, unsigned long first_index,
				    unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_root* root, void** results, unsigned long first_index,
					unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root* root, void*** results,
					     unsigned long first_index, unsigned int max_items, unsigned int tag);
[[nodiscard]] int radix_tree_preload(gfp_t gfp);
[[nodiscard]] int radix_tree_maybe_preload(gfp_t gfp);
void idr_preload(gfp_t gfp);
// Ends a preload section (successful preload, maybe_preload or idr_preload).
void radix_tree_preload_end();
inline void idr_preload_end() { radix_tree_preload_end(); }
// Slot of the lowest free ID at or after the cursor's chunk_end, or an error
// pointer (-ENOSPC, -ENOMEM).
void** idr_find_free_slot(radix_tree_root* root, radix_tree_cursor* iter, gfp_t gfp, unsigned long max);
// Frees every node below an ID-allocator root's head (the caller resets it).
void radix_tree_free_nodes(radix_tree_node* node);
// CPU-hotplug teardown: returns a dead CPU's preloaded nodes to the cache.
int radix_tree_cpu_dead(unsigned int cpu);

// ---- Iteration ----------------------------------------------------------------

inline void** radix_tree_iter_init(radix_tree_cursor* iter, unsigned long start)
{
	// Starting with index 0 and chunk_end `start` makes the first
	// next_chunk begin at `start` without the wrap test firing.
	iter->index = 0;
	iter->chunk_end = start;
	return nullptr;
}

// Makes the next next_chunk walk again from the current index.
inline void** radix_tree_iter_retry(radix_tree_cursor* iter)
{
	iter->chunk_end = iter->index;
	iter->tag_bits = 0;
	return nullptr;
}

inline void** radix_tree_next_slot(void** slot, radix_tree_cursor* iter, unsigned int flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tag_bits >>= 1;
		if (!iter->tag_bits)
			return nullptr;
		unsigned int skip = __builtin_ctzl(iter->tag_bits);
		iter->tag_bits >>= skip;
		iter->index += skip + 1;
		return slot + skip + 1;
	}
	long count = static_cast<long>(iter->chunk_end - iter->index);
	while (--count > 0) {
		slot++;
		iter->index++;
		if (rcu_dereference(*slot))
			return slot;
		if (flags & RADIX_TREE_ITER_CONTIG) {
			// A hole ends a contiguous iteration.
			iter->chunk_end = 0;
			break;
		}
	}
	return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                             \
	for (slot = ::tarvo::radix_tree_iter_init(iter, start);                                        \
	     slot || (slot = ::tarvo::radix_tree_next_chunk(root, iter, 0));                           \
	     slot = ::tarvo::radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                                      \
	for (slot = ::tarvo::radix_tree_iter_init(iter, start);                                        \
	     slot || (slot = ::tarvo::radix_tree_next_chunk(root, iter, ::tarvo::RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = ::tarvo::radix_tree_next_slot(slot, iter, ::tarvo::RADIX_TREE_ITER_TAGGED))

} // namespace tarvo
