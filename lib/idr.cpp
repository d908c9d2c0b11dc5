// ID allocators: the idr over the radix tree's free-ID search, and the ida
// over an XArray of 1024-bit chunks.
#include <tarvo/idr.h>
#include <tarvo/slab.h>

namespace tarvo {

// ---- idr ----------------------------------------------------------------------

int idr_alloc_u32(idr* idr, void* ptr, u32* nextid, unsigned long max, gfp_t gfp)
{
	radix_tree_cursor iter;
	u32 base = idr->base;
	u32 id = *nextid;

	if (WARN_ON_ONCE(!(idr->root.flags & ROOT_IS_IDR)))
		idr->root.flags |= IDR_RT_MARKER;
	if (max < base)
		return -ENOSPC;

	id = (id < base) ? 0 : id - base;
	radix_tree_iter_init(&iter, id);
	void** slot = idr_find_free_slot(&idr->root, &iter, gfp, max - base);
	if (IS_ERR(slot))
		return static_cast<int>(PTR_ERR(slot));

	*nextid = static_cast<u32>(iter.index + base);
	radix_tree_cursor_replace(&idr->root, &iter, slot, ptr);
	radix_tree_cursor_tag_clear(&idr->root, &iter, IDR_FREE);
	return 0;
}

int idr_alloc(idr* idr, void* ptr, int start, int end, gfp_t gfp)
{
	u32 id = start;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? end - 1 : IDR_INT_MAX, gfp);
	if (ret)
		return ret;
	return static_cast<int>(id);
}

int idr_alloc_cyclic(idr* idr, void* ptr, int start, int end, gfp_t gfp)
{
	u32 id = idr->next;
	int max = end > 0 ? end - 1 : IDR_INT_MAX;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	if (static_cast<int>(id) < start)
		id = start;

	int err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	if (err == -ENOSPC && id > static_cast<u32>(start)) {
		id = start;
		err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	}
	if (err)
		return err;
	idr->next = id + 1;
	return static_cast<int>(id);
}

void* idr_remove(idr* idr, unsigned long id)
{
	return radix_tree_delete_item(&idr->root, id - idr->base, nullptr);
}

void* idr_find(const idr* idr, unsigned long id) { return radix_tree_lookup(&idr->root, id - idr->base); }

void* idr_replace(idr* idr, void* ptr, unsigned long id)
{
	radix_tree_node* node = nullptr;
	void** slot = nullptr;

	id -= idr->base;
	void* entry = radix_tree_lookup_at(&idr->root, id, &node, &slot);
	if (!slot || radix_tree_tag_get(&idr->root, id, IDR_FREE))
		return ERR_PTR(-ENOENT);
	radix_tree_replace_at(&idr->root, node, slot, ptr);
	return entry;
}

int idr_for_each(const idr* idr, int (*fn)(int id, void* p, void* data), void* data)
{
	radix_tree_cursor iter;
	void** slot;
	unsigned long base = idr->base;

	radix_tree_for_each_slot(slot, &idr->root, &iter, 0) {
		unsigned long id = iter.index + base;
		if (WARN_ON_ONCE(id > static_cast<unsigned long>(IDR_INT_MAX)))
			break;
		int ret = fn(static_cast<int>(id), rcu_dereference(*slot), data);
		if (ret)
			return ret;
	}
	return 0;
}

void* idr_get_next_ul(const idr* idr, unsigned long* nextid)
{
	radix_tree_cursor iter;
	void** slot;
	void* entry = nullptr;
	unsigned long base = idr->base;
	unsigned long id = *nextid;

	id = (id < base) ? 0 : id - base;
	radix_tree_for_each_slot(slot, &idr->root, &iter, id) {
		entry = rcu_dereference(*slot);
		if (!entry)
			continue;
		if (!xa_is_internal(entry))
			break;
		// The head's own internal entry is a node reference being
		// walked; anything else internal is being moved: look again.
		if (slot != &idr->root.head && !xa_is_retry(entry))
			break;
		slot = radix_tree_iter_retry(&iter);
	}
	if (!slot)
		return nullptr;
	*nextid = iter.index + base;
	return entry;
}

void* idr_get_next(const idr* idr, int* nextid)
{
	unsigned long id = *nextid;
	void* entry = idr_get_next_ul(idr, &id);
	if (WARN_ON_ONCE(id > static_cast<unsigned long>(IDR_INT_MAX)))
		return nullptr;
	*nextid = static_cast<int>(id);
	return entry;
}

void idr_destroy(idr* idr)
{
	void* head = rcu_dereference_protected(idr->root.head);
	if (radix_tree_is_internal_node(head))
		radix_tree_free_nodes(xa_to_node(head));
	RCU_INIT_POINTER<void>(idr->root.head, nullptr);
	idr->root.flags |= xa_flag::mark(IDR_FREE);
}

// ---- ida ----------------------------------------------------------------------

static bool ida_test_bit(const ida_bitmap* b, unsigned int bit)
{
	return (b->bitmap[bit / 64] >> (bit % 64)) & 1;
}

static void ida_set_bit(ida_bitmap* b, unsigned int bit) { b->bitmap[bit / 64] |= 1UL << (bit % 64); }
static void ida_clear_bit(ida_bitmap* b, unsigned int bit) { b->bitmap[bit / 64] &= ~(1UL << (bit % 64)); }

// First clear bit at or after `bit` among the first `nbits` of `words`.
static unsigned int first_zero_bit(const unsigned long* words, unsigned int nbits, unsigned int bit)
{
	while (bit < nbits) {
		unsigned long word = ~words[bit / 64] & (~0UL << (bit % 64));
		if (word) {
			unsigned int found = (bit & ~63U) + __builtin_ctzl(word);
			return found < nbits ? found : nbits;
		}
		bit = (bit & ~63U) + 64;
	}
	return nbits;
}

static bool ida_bitmap_full(const ida_bitmap* b)
{
	for (unsigned long word : b->bitmap)
		if (~word)
			return false;
	return true;
}

static bool ida_bitmap_empty(const ida_bitmap* b)
{
	for (unsigned long word : b->bitmap)
		if (word)
			return false;
	return true;
}

// A bitmap for a chunk: the spare one, else one had without sleeping.
static ida_bitmap* ida_take_bitmap(ida_bitmap** spare)
{
	ida_bitmap* bitmap = *spare;
	*spare = nullptr;
	if (!bitmap)
		bitmap = static_cast<ida_bitmap*>(kzalloc(sizeof(ida_bitmap), GFP_NOWAIT));
	return bitmap;
}

// Returned by the locked attempt when a bitmap could not be had without
// sleeping.
constexpr int IDA_NEED_BITMAP = -EAGAIN;

// One attempt under the lock: returns the bit taken in the state's chunk,
// -ENOSPC or IDA_NEED_BITMAP. When the array itself needs memory the state
// carries -ENOMEM and the bitmap meant for the chunk stays in `*spare`.
static int ida_alloc_locked(xarray_state* xas, unsigned int min, unsigned int max, ida_bitmap** spare)
{
	unsigned int bit = min % IDA_BITMAP_BITS;

	for (;;) {
		void* entry = xas_find_marked(xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
		if (xas->index > min / IDA_BITMAP_BITS)
			bit = 0;
		if (xas->index * IDA_BITMAP_BITS + bit > max)
			return -ENOSPC;

		ida_bitmap* bitmap;
		if (xa_is_value(entry)) {
			unsigned long tmp = xa_to_value(entry);
			if (bit < BITS_PER_XA_VALUE) {
				bit = first_zero_bit(&tmp, BITS_PER_XA_VALUE, bit);
				if (xas->index * IDA_BITMAP_BITS + bit > max)
					return -ENOSPC;
				if (bit < BITS_PER_XA_VALUE) {
					tmp |= 1UL << bit;
					xas_store(xas, xa_mk_value(tmp));
					return static_cast<int>(bit);
				}
			}
			// The chunk outgrows a value entry: move it to a bitmap.
			// Replacing an entry never needs a node.
			bitmap = ida_take_bitmap(spare);
			if (!bitmap)
				return IDA_NEED_BITMAP;
			bitmap->bitmap[0] = tmp;
			xas_store(xas, bitmap);
		} else {
			bitmap = static_cast<ida_bitmap*>(entry);
		}

		if (bitmap) {
			bit = first_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
			if (xas->index * IDA_BITMAP_BITS + bit > max)
				return -ENOSPC;
			if (bit == IDA_BITMAP_BITS)
				continue;
			ida_set_bit(bitmap, bit);
			if (ida_bitmap_full(bitmap))
				xas_clear_mark(xas, XA_FREE_MARK);
			return static_cast<int>(bit);
		}

		if (bit < BITS_PER_XA_VALUE) {
			xas_store(xas, xa_mk_value(1UL << bit));
			return static_cast<int>(bit);
		}
		bitmap = ida_take_bitmap(spare);
		if (!bitmap)
			return IDA_NEED_BITMAP;
		ida_set_bit(bitmap, bit);
		xas_store(xas, bitmap);
		if (xas_error(xas)) {
			ida_clear_bit(bitmap, bit);
			*spare = bitmap;
		}
		return static_cast<int>(bit);
	}
}

int ida_alloc_range(ida* ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
	ida_bitmap* spare = nullptr;
	int bit;

	if (static_cast<int>(min) < 0)
		return -ENOSPC;
	if (static_cast<int>(max) < 0)
		max = IDR_INT_MAX;

	for (;;) {
		{
			SpinIrqSaveGuard lock(ida->xa.lock);
			bit = ida_alloc_locked(&xas, min, max, &spare);
		}
		if (bit == IDA_NEED_BITMAP) {
			spare = static_cast<ida_bitmap*>(kzalloc(sizeof(ida_bitmap), gfp));
			if (!spare)
				return -ENOMEM;
		} else if (!xas_nomem(&xas, gfp)) {
			break;
		}
		xas_set(&xas, min / IDA_BITMAP_BITS);
	}

	kfree(spare);
	if (bit < 0)
		return bit;
	if (xas_error(&xas))
		return xas_error(&xas);
	return static_cast<int>(xas.index * IDA_BITMAP_BITS + bit);
}

void ida_free(ida* ida, unsigned int id)
{
	XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
	unsigned int bit = id % IDA_BITMAP_BITS;
	ida_bitmap* to_free = nullptr;

	if (static_cast<int>(id) < 0)
		return;
	{
		SpinIrqSaveGuard lock(ida->xa.lock);
		void* entry = xas_load(&xas);
		bool allocated;
		if (xa_is_value(entry)) {
			unsigned long v = xa_to_value(entry);
			allocated = bit < BITS_PER_XA_VALUE && (v & (1UL << bit));
			if (allocated) {
				v &= ~(1UL << bit);
				xas_store(&xas, v ? xa_mk_value(v) : nullptr);
			}
		} else {
			auto* bitmap = static_cast<ida_bitmap*>(entry);
			allocated = bitmap && ida_test_bit(bitmap, bit);
			if (allocated) {
				ida_clear_bit(bitmap, bit);
				xas_set_mark(&xas, XA_FREE_MARK);
				if (ida_bitmap_empty(bitmap)) {
					xas_store(&xas, nullptr);
					to_free = bitmap;
				}
			}
		}
		if (allocated) {
			kfree(to_free);
			return;
		}
	}
	WARN(1, "ida_free called for id=%d which is not allocated.\n", static_cast<int>(id));
}

void ida_destroy(ida* ida)
{
	XA_STATE(xas, &ida->xa, 0);
	SpinIrqSaveGuard lock(ida->xa.lock);
	for (void* entry = xas_find(&xas, ~0UL); entry; entry = xas_find(&xas, ~0UL)) {
		if (!xa_is_value(entry))
			kfree(entry);
		xas_store(&xas, nullptr);
	}
}

} // namespace tarvo
