// Maple tree node supply: the reserve held by a walk state, worst-case
// preallocation, in-order bulk loading and the no-memory retry.
//
// The reserve is a stack of blocks, each a node from the cache holding up to
// 30 further nodes; entry 0 of a block may be the next block. A store takes
// only from the reserve, so it either completes or never starts.
#include <tarvo/kmem_cache.h>
#include <tarvo/minmax.h>

#include "maple_tree_internal.h"

namespace tarvo {

constexpr unsigned int MAPLE_ALLOC_SLOTS = 30;
constexpr gfp_t MT_GFP_NOWAIT = GFP_NOWAIT | __GFP_NOWARN;

static bool mas_alloc_is_count(const maple_state* mas)
{
	return reinterpret_cast<unsigned long>(mas->alloc) & 1;
}

static maple_alloc_block* mas_head_block(const maple_state* mas)
{
	return !mas->alloc || mas_alloc_is_count(mas) ? nullptr : mas->alloc;
}

void mas_set_err(maple_state* mas, long err)
{
	mas->node = XA_ERROR(err);
	mas->status = maple_status::error;
}

unsigned long mas_allocated(const maple_state* mas)
{
	maple_alloc_block* head = mas_head_block(mas);
	return head ? head->held : 0;
}

unsigned long mas_alloc_req(const maple_state* mas)
{
	if (mas_alloc_is_count(mas))
		return reinterpret_cast<unsigned long>(mas->alloc) >> 1;
	if (mas->alloc)
		return mas->alloc->wanted;
	return 0;
}

void mas_set_alloc_req(maple_state* mas, unsigned long count)
{
	if (!mas->alloc || mas_alloc_is_count(mas)) {
		mas->alloc = count ? reinterpret_cast<maple_alloc_block*>((count << 1) | 1) : nullptr;
		return;
	}
	mas->alloc->wanted = static_cast<u32>(count);
}

static maple_alloc_block* mt_alloc_one(gfp_t gfp)
{
	return static_cast<maple_alloc_block*>(kmem_cache_alloc_noprof(maple_node_cache, gfp | __GFP_ZERO));
}

void mas_alloc_nodes(maple_state* mas, gfp_t gfp)
{
	unsigned long requested = mas_alloc_req(mas);
	unsigned long allocated = mas_allocated(mas);
	maple_alloc_block* node;
	void** slots = nullptr;
	unsigned long max_req = 0;

	if (!requested)
		return;
	mas_set_alloc_req(mas, 0);
	if (mas->flags & ma_flag::preallocated) {
		// A final reserve that is empty means the preallocation was short.
		BUG_ON(!allocated);
		return;
	}

	if (!allocated || mas->alloc->used == MAPLE_ALLOC_SLOTS) {
		node = mt_alloc_one(gfp);
		if (!node)
			goto nomem_one;
		if (allocated) {
			node->entries[0] = mas->alloc;
			node->used = 1;
		}
		mas->alloc = node;
		node->held = ++allocated;
		node->wanted = 0;
		requested--;
	}

	node = mas->alloc;
	while (requested) {
		max_req = min<unsigned long>(requested, MAPLE_ALLOC_SLOTS - node->used);
		slots = &node->entries[node->used];
		int count = kmem_cache_alloc_bulk_noprof(maple_node_cache, gfp | __GFP_ZERO, max_req, slots);
		if (!count)
			goto nomem_bulk;
		if (node->used == 0) {
			// The first node of an empty block becomes the next block.
			auto* next = static_cast<maple_alloc_block*>(slots[0]);
			next->used = 0;
			next->wanted = 0;
		}
		node->used += count;
		allocated += count;
		do {
			node = static_cast<maple_alloc_block*>(node->entries[0]);
		} while (node->used == MAPLE_ALLOC_SLOTS);
		requested -= count;
	}
	mas->alloc->held = allocated;
	return;

nomem_bulk:
	__builtin_memset(slots, 0, max_req * sizeof(void*));
	mas->alloc->held = allocated;
nomem_one:
	mas_set_alloc_req(mas, requested);
	mas_set_err(mas, -ENOMEM);
}

void mas_node_count_gfp(maple_state* mas, unsigned long count, gfp_t gfp)
{
	unsigned long allocated = mas_allocated(mas);
	if (allocated < count) {
		mas_set_alloc_req(mas, count - allocated);
		mas_alloc_nodes(mas, gfp);
	}
}

maple_node* mas_pop_node(maple_state* mas)
{
	maple_alloc_block* node = mas_head_block(mas);
	unsigned long total = mas_allocated(mas);
	unsigned long req = mas_alloc_req(mas);
	maple_alloc_block* ret;

	if (WARN_ON(!total))
		return nullptr;
	if (total == 1) {
		mas->alloc = nullptr;
		ret = node;
	} else if (node->used == 1) {
		// Only the next block is left here: hand out this block.
		mas->alloc = static_cast<maple_alloc_block*>(node->entries[0]);
		mas->alloc->held = node->held - 1;
		ret = node;
	} else {
		node->held--;
		ret = static_cast<maple_alloc_block*>(node->entries[--node->used]);
		node->entries[node->used] = nullptr;
	}
	if (req)
		mas_set_alloc_req(mas, req + 1);
	__builtin_memset(static_cast<void*>(ret), 0, sizeof(*ret));
	return reinterpret_cast<maple_node*>(ret);
}

void mas_push_node(maple_state* mas, maple_node* used)
{
	auto* reuse = reinterpret_cast<maple_alloc_block*>(used);
	maple_alloc_block* head = mas_head_block(mas);
	unsigned long requested = mas_alloc_req(mas);
	unsigned long count = mas_allocated(mas);

	__builtin_memset(static_cast<void*>(reuse), 0, sizeof(*reuse));
	if (count) {
		if (head->used < MAPLE_ALLOC_SLOTS) {
			head->entries[head->used++] = reuse;
			head->held++;
			goto done;
		}
		reuse->entries[0] = head;
		reuse->used = 1;
	}
	reuse->held = count + 1;
	mas->alloc = reuse;
	mas_set_alloc_req(mas, requested);
done:
	if (requested > 1)
		mas_set_alloc_req(mas, requested - 1);
}

bool mas_alloc_retry(maple_state* mas, gfp_t gfp)
{
	if (mas->status != maple_status::error || mas->node != XA_ERROR(-ENOMEM))
		return false;
	if (gfpflags_allow_blocking(gfp) && !mt_external_lock(mas->tree)) {
		mt_unlock(mas->tree);
		mas_alloc_nodes(mas, gfp);
		mt_lock(mas->tree);
	} else {
		mas_alloc_nodes(mas, gfp);
	}
	if (!mas_allocated(mas))
		return false;
	mas_reset(mas);
	return true;
}

static void mas_free_reserve(maple_state* mas)
{
	while (mas->alloc && !mas_alloc_is_count(mas)) {
		maple_alloc_block* node = mas->alloc;
		mas->alloc = static_cast<maple_alloc_block*>(node->entries[0]);
		if (node->used > 1)
			kmem_cache_free_bulk(maple_node_cache, node->used - 1, &node->entries[1]);
		kmem_cache_free(maple_node_cache, node);
	}
	mas->alloc = nullptr;
}

void mas_destroy(maple_state* mas)
{
	if (mas->flags & ma_flag::rebalance_pending) {
		if (mas_is_err(mas))
			mas_reset(mas);
		mas->flags &= ~ma_flag::bulk;
		mas_rebalance_short_leaf(mas);
		mas->flags &= ~ma_flag::rebalance_pending;
	}
	mas->flags &= ~(ma_flag::bulk | ma_flag::preallocated);
	mas_free_reserve(mas);
}

int mas_preallocate(maple_state* mas, void* entry, gfp_t gfp)
{
	maple_write_state wr;
	mas_wr_prepare(&wr, mas, entry);
	unsigned long request = mas_wr_node_count(&wr);
	if (request) {
		mas->flags &= ~ma_flag::preallocated;
		mas_node_count_gfp(mas, request, gfp);
		if (mas_is_err(mas)) {
			int ret = xa_err(mas->node);
			mas_set_alloc_req(mas, 0);
			mas_destroy(mas);
			mas_reset(mas);
			return ret;
		}
	}
	mas->flags |= ma_flag::preallocated;
	return 0;
}

int mas_expected_entries(maple_state* mas, unsigned long nr_entries)
{
	int nonleaf_cap = mt_is_alloc(mas->tree) ? MAPLE_ARANGE64_SLOTS - 2 : MAPLE_RANGE64_SLOTS - 2;
	void* enode = mas->node;
	int n = static_cast<int>(nr_entries);

	// A NULL gap between every two entries and a trailing one; the max
	// guards the overflow.
	n = max(n, 2 * n + 1);
	int leaves = (n + MAPLE_RANGE64_SLOTS - 3) / (MAPLE_RANGE64_SLOTS - 2);
	int internal = (leaves + nonleaf_cap - 1) / nonleaf_cap;
	mas->flags |= ma_flag::bulk;
	mas_node_count_gfp(mas, leaves + internal + 3, GFP_KERNEL);
	mas->flags |= ma_flag::preallocated;
	if (!mas_is_err(mas))
		return 0;
	int ret = xa_err(mas->node);
	mas->node = enode;
	mas->status = maple_status::start;
	mas->flags &= ~ma_flag::preallocated;
	mas_destroy(mas);
	return ret;
}

} // namespace tarvo
