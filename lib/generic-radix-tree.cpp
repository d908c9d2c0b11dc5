// Generic radix tree lookup, lock-free growth and allocation, iteration.
#include <tarvo/atomic.h>
#include <tarvo/errno.h>
#include <tarvo/generic-radix-tree.h>
#include <tarvo/slab.h>

namespace tarvo {

struct genradix_node {
	union {
		genradix_node* children[GENRADIX_ARY]; // interior
		u8 data[GENRADIX_NODE_SIZE];          // leaf
	};
};

namespace {

// Bytes covered by a tree of the given depth.
constexpr size_t genradix_depth_size(unsigned int depth)
{
	return 1UL << (GENRADIX_NODE_SHIFT + GENRADIX_ARY_SHIFT * depth);
}

// Shift of the child index at a level (level 1 is just above the leaves).
constexpr unsigned int level_shift(unsigned int level)
{
	return GENRADIX_NODE_SHIFT + GENRADIX_ARY_SHIFT * (level - 1);
}

// Depth 15 is the most the 4-bit field can say; the address space ends
// well before.
bool offset_fits(size_t offset, unsigned int depth)
{
	unsigned int bits = GENRADIX_NODE_SHIFT + GENRADIX_ARY_SHIFT * depth;
	return bits >= 64 || offset < (1UL << bits);
}

genradix_node* root_node(unsigned long word)
{
	return reinterpret_cast<genradix_node*>(word & ~GENRADIX_DEPTH_MASK);
}

unsigned int root_depth(unsigned long word) { return word & GENRADIX_DEPTH_MASK; }

unsigned long read_root(const __genradix* radix) { return __atomic_load_n(&radix->root.word, __ATOMIC_ACQUIRE); }

genradix_node* read_child(genradix_node* n, size_t idx)
{
	return __atomic_load_n(&n->children[idx], __ATOMIC_ACQUIRE);
}

genradix_node* alloc_node(gfp_t gfp) { return static_cast<genradix_node*>(kzalloc(sizeof(genradix_node), gfp)); }

void free_nodes(genradix_node* n, unsigned int level)
{
	if (level) {
		for (size_t i = 0; i < GENRADIX_ARY; i++) {
			if (n->children[i])
				free_nodes(n->children[i], level - 1);
		}
	}
	kfree(n);
}

} // namespace

void* __genradix_ptr(__genradix* radix, size_t offset)
{
	unsigned long r = read_root(radix);
	genradix_node* n = root_node(r);
	unsigned int level = root_depth(r);
	if (!n || !offset_fits(offset, level))
		return nullptr;
	while (n && level) {
		n = read_child(n, offset >> level_shift(level));
		offset &= (1UL << level_shift(level)) - 1;
		level--;
	}
	return n ? &n->data[offset] : nullptr;
}

void* __genradix_ptr_alloc(__genradix* radix, size_t offset, genradix_node** preallocated, gfp_t gfp)
{
	genradix_node* spare = nullptr;
	if (preallocated) {
		spare = *preallocated;
		*preallocated = nullptr;
	}
	auto get_spare = [&]() -> genradix_node* {
		if (!spare)
			spare = alloc_node(gfp);
		return spare;
	};

	// Grow until the root covers offset.
	unsigned long r = read_root(radix);
	for (;;) {
		genradix_node* n = root_node(r);
		unsigned int level = root_depth(r);
		if (n && offset_fits(offset, level))
			break;
		genradix_node* new_root = get_spare();
		if (!new_root)
			return nullptr;
		new_root->children[0] = n;
		unsigned long new_word = reinterpret_cast<unsigned long>(new_root) | (n ? level + 1 : 0);
		if (__atomic_compare_exchange_n(&radix->root.word, &r, new_word, false, __ATOMIC_RELEASE,
						__ATOMIC_ACQUIRE)) {
			spare = nullptr;
			r = new_word;
		} else {
			new_root->children[0] = nullptr;
		}
	}

	// Descend, installing missing nodes.
	genradix_node* n = root_node(r);
	unsigned int level = root_depth(r);
	while (level) {
		genradix_node** slot = &n->children[offset >> level_shift(level)];
		offset &= (1UL << level_shift(level)) - 1;
		genradix_node* next = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
		if (!next) {
			genradix_node* fresh = get_spare();
			if (!fresh)
				return nullptr;
			genradix_node* expected = nullptr;
			if (__atomic_compare_exchange_n(slot, &expected, fresh, false, __ATOMIC_RELEASE,
							__ATOMIC_ACQUIRE)) {
				next = fresh;
				spare = nullptr;
			} else {
				next = expected; // another writer's node; keep the spare
			}
		}
		n = next;
		level--;
	}
	kfree(spare);
	return &n->data[offset];
}

int __genradix_prealloc(__genradix* radix, size_t size, gfp_t gfp)
{
	for (size_t offset = 0; offset < size; offset += GENRADIX_NODE_SIZE) {
		if (!__genradix_ptr_alloc(radix, offset, nullptr, gfp))
			return -ENOMEM;
	}
	return 0;
}

void* __genradix_iter_peek(genradix_cursor* iter, __genradix* radix, size_t objs_per_page)
{
	if (iter->offset == SIZE_MAX)
		return nullptr;
restart:
	unsigned long r = read_root(radix);
	genradix_node* n = root_node(r);
	unsigned int level = root_depth(r);
	if (!n || !offset_fits(iter->offset, level))
		return nullptr;
	while (level) {
		size_t i = (iter->offset >> level_shift(level)) & (GENRADIX_ARY - 1);
		while (!read_child(n, i)) {
			size_t objs_size = 1UL << level_shift(level);
			// On to the next child's first byte.
			if (iter->offset + objs_size < iter->offset) {
				iter->offset = SIZE_MAX;
				iter->pos = SIZE_MAX;
				return nullptr;
			}
			iter->offset = (iter->offset + objs_size) & ~(objs_size - 1);
			iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
			if (++i == GENRADIX_ARY)
				goto restart;
		}
		n = read_child(n, i);
		level--;
	}
	return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
}

void* __genradix_iter_peek_prev(genradix_cursor* iter, __genradix* radix, size_t objs_per_page,
				size_t obj_size_plus_page_remainder)
{
	if (iter->offset == SIZE_MAX)
		return nullptr;
restart:
	unsigned long r = read_root(radix);
	genradix_node* n = root_node(r);
	unsigned int level = root_depth(r);
	if (!n)
		return nullptr;
	if (!offset_fits(iter->offset, level)) {
		// Clamp to the tree's last object slot.
		size_t size = genradix_depth_size(level);
		iter->offset = size - obj_size_plus_page_remainder;
		iter->pos = (size >> GENRADIX_NODE_SHIFT) * objs_per_page - 1;
	}
	while (level) {
		size_t i = (iter->offset >> level_shift(level)) & (GENRADIX_ARY - 1);
		for (;;) {
			if (read_child(n, i))
				break;
			size_t objs_size = 1UL << level_shift(level);
			iter->offset = iter->offset & ~(objs_size - 1);
			iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
			if (!iter->offset)
				return nullptr;
			iter->offset -= obj_size_plus_page_remainder;
			iter->pos--;
			if (!i)
				goto restart;
			--i;
		}
		n = read_child(n, i);
		level--;
	}
	return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
}

void __genradix_free(__genradix* radix)
{
	unsigned long r = __atomic_exchange_n(&radix->root.word, 0UL, __ATOMIC_ACQ_REL);
	if (root_node(r))
		free_nodes(root_node(r), root_depth(r));
}

} // namespace tarvo
