// Maple tree whole-tree operations: locked stores and erases, destruction
// and node-for-node duplication.
#include <tarvo/kmem_cache.h>

#include "maple_tree_internal.h"

namespace tarvo {

int mtree_store_range(maple_tree* mt, unsigned long first, unsigned long last, void* entry, gfp_t gfp)
{
	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (first > last)
		return -EINVAL;
	MA_STATE(mas, mt, first, last);
	mt_lock(mt);
	int ret = mas_store_gfp(&mas, entry, gfp);
	mt_unlock(mt);
	return ret;
}

int mtree_store(maple_tree* mt, unsigned long index, void* entry, gfp_t gfp)
{
	return mtree_store_range(mt, index, index, entry, gfp);
}

void* mtree_erase(maple_tree* mt, unsigned long index)
{
	MA_STATE(mas, mt, index, index);
	mt_lock(mt);
	void* entry = mas_erase(&mas);
	mt_unlock(mt);
	return entry;
}

void __mt_destroy(maple_tree* mt)
{
	void* root = rcu_dereference_protected(mt->root);
	// New readers see an empty tree before the old nodes go.
	RCU_INIT_POINTER<void>(mt->root, nullptr);
	if (mt_is_root_node(root))
		mt_destroy_enode(mt, mt_root_to_enode(root));
	mt_set_height(mt, 0);
}

void mtree_destroy(maple_tree* mt)
{
	mt_lock(mt);
	__mt_destroy(mt);
	mt_unlock(mt);
}

void mt_set_in_rcu(maple_tree* mt)
{
	mt_lock(mt);
	WRITE_ONCE(mt->flags, mt->flags | mt_flag::rcu_mode);
	mt_unlock(mt);
}

void mt_clear_in_rcu(maple_tree* mt)
{
	mt_lock(mt);
	WRITE_ONCE(mt->flags, mt->flags & ~mt_flag::rcu_mode);
	mt_unlock(mt);
}

// Frees a partial copy: slots that were never filled hold NULL.
static void mt_dup_free(void* enode)
{
	maple_node* node = mte_to_node(enode);
	maple_type type = mte_node_type(enode);
	if (!ma_is_leaf(type)) {
		void** slots = ma_slots(node, type);
		for (unsigned int i = 0; i < mt_slots[type]; i++)
			if (slots[i])
				mt_dup_free(slots[i]);
	}
	kmem_cache_free(maple_node_cache, node);
}

// Copies `src` into `dst` (both of `type`) and, below it, every child; the
// children of a node are allocated in one bulk call.
static int mt_dup_node(maple_node* dst, maple_node* src, maple_type type, unsigned long max, gfp_t gfp)
{
	unsigned long link = dst->parent;
	for (unsigned int i = 0; i < 31; i++)
		dst->word[i] = mt_word(&src->word[i]);
	dst->parent = link;
	if (ma_is_leaf(type))
		return 0;

	void** src_slots = ma_slots(src, type);
	void** dst_slots = ma_slots(dst, type);
	unsigned long* pivots = ma_pivots(src, type);
	unsigned int end = ma_data_end(src, type, max);
	void* children[MAPLE_RANGE64_SLOTS];

	if (!kmem_cache_alloc_bulk_noprof(maple_node_cache, gfp | __GFP_ZERO, end + 1, children)) {
		for (unsigned int i = 0; i < mt_slots[type]; i++)
			dst_slots[i] = nullptr;
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < mt_slots[type]; i++) {
		if (i > end) {
			dst_slots[i] = nullptr;
			continue;
		}
		unsigned long tags = reinterpret_cast<unsigned long>(src_slots[i]) & 0xff;
		dst_slots[i] = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(children[i]) | tags);
		auto* child = static_cast<maple_node*>(children[i]);
		child->parent = reinterpret_cast<unsigned long>(dst) | (mte_to_node(src_slots[i])->parent & 0xff);
	}
	for (unsigned int i = 0; i <= end; i++) {
		unsigned long child_max = i < end ? mt_word(&pivots[i]) : max;
		int ret = mt_dup_node(mte_to_node(dst_slots[i]), mte_to_node(src_slots[i]), mte_node_type(src_slots[i]),
				      child_max, gfp);
		if (ret) {
			// Children not copied yet are still raw: free them here.
			for (unsigned int j = i + 1; j <= end; j++) {
				kmem_cache_free(maple_node_cache, mte_to_node(dst_slots[j]));
				dst_slots[j] = nullptr;
			}
			return ret;
		}
	}
	return 0;
}

int __mt_dup(maple_tree* mt, maple_tree* new_tree, gfp_t gfp)
{
	if ((mt->flags & ~mt_flag::height_mask) != (new_tree->flags & ~mt_flag::height_mask) || new_tree->root)
		return -EINVAL;

	void* root = rcu_dereference_protected(mt->root);
	if (!mt_is_root_node(root)) {
		new_tree->flags = mt->flags;
		rcu_assign_pointer(new_tree->root, root);
		return 0;
	}

	void* enode = mt_root_to_enode(root);
	maple_type type = mte_node_type(enode);
	auto* copy = static_cast<maple_node*>(kmem_cache_alloc_noprof(maple_node_cache, gfp | __GFP_ZERO));
	if (!copy)
		return -ENOMEM;
	copy->parent = reinterpret_cast<unsigned long>(new_tree) | 1;
	int ret = mt_dup_node(copy, mte_to_node(enode), type, MT_MAX, gfp);
	if (ret) {
		mt_dup_free(mt_mk_enode(copy, type));
		return ret;
	}
	new_tree->flags = mt->flags;
	rcu_assign_pointer(new_tree->root,
			   reinterpret_cast<void*>(reinterpret_cast<unsigned long>(mt_mk_enode(copy, type)) | 2));
	return 0;
}

int mtree_dup(maple_tree* mt, maple_tree* new_tree, gfp_t gfp)
{
	mt_lock(new_tree);
	mt_lock(mt);
	int ret = __mt_dup(mt, new_tree, gfp);
	mt_unlock(mt);
	mt_unlock(new_tree);
	return ret;
}

} // namespace tarvo
