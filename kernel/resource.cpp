// Resource trees: claiming, inserting, releasing and moving ranges of the
// memory and I/O-port trees, busy regions of drivers, and finding free
// windows. Children lie inside their parent; siblings are sorted by start
// and never overlap.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/ioport.h>
#include <tarvo/printk.h>
#include <tarvo/rwlock.h>
#include <tarvo/slab.h>
#include <tarvo/wait.h>

namespace tarvo {

resource_range ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
resource_range iomem_resource = {0, ~0ull, "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};

DEFINE_RWLOCK(resource_tree_lock);

// Muxed regions: a waiter sleeps until a muxed region is given back.
static DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);
static unsigned long muxed_release_count;

// --- Tree shape (write lock held) ------------------------------------------------------------

// Links `node` among root's children; the range in the way (root itself
// when it does not fit), or null.
static resource_range* resource_claim_child(resource_range* root, resource_range* node)
{
	if (node->end < node->start || node->start < root->start || node->end > root->end)
		return root;
	resource_range** p = &root->child;
	for (;;) {
		resource_range* tmp = *p;
		if (!tmp || tmp->start > node->end) {
			node->sibling = tmp;
			*p = node;
			node->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < node->start)
			continue;
		return tmp;
	}
}

// Takes `old` out of its parent's list, with its subtree or lifting its
// children into its place.
static int resource_unlink(resource_range* old, bool drop_children)
{
	resource_range* parent = old->parent;
	if (!parent)
		return -EINVAL;
	resource_range** p = &parent->child;
	while (*p && *p != old)
		p = &(*p)->sibling;
	if (!*p)
		return -EINVAL;
	if (drop_children || !old->child) {
		*p = old->sibling;
	} else {
		resource_range* last = old->child;
		for (resource_range* c = old->child; c; c = c->sibling) {
			c->parent = parent;
			last = c;
		}
		*p = old->child;
		last->sibling = old->sibling;
	}
	old->parent = nullptr;
	return 0;
}

static resource_range* resource_insert(resource_range* parent, resource_range* node)
{
	resource_range* first;
	for (;; parent = first) {
		first = resource_claim_child(parent, node);
		if (!first)
			return nullptr;
		if (first == parent)
			return first;
		if (WARN_ON(first == node)) // inserted twice
			return first;
		if (first->start > node->start || first->end < node->end)
			break;
		if (first->start == node->start && first->end == node->end)
			break;
	}
	// `node` must contain `first` and every later sibling that starts before its end.
	resource_range* next = first;
	for (;; next = next->sibling) {
		if (next->start < node->start || next->end > node->end)
			return next;
		if (!next->sibling || next->sibling->start > node->end)
			break;
	}
	node->parent = parent;
	node->sibling = next->sibling;
	node->child = first;
	next->sibling = nullptr;
	for (resource_range* c = first; c; c = c->sibling)
		c->parent = node;
	if (parent->child == first) {
		parent->child = node;
	} else {
		resource_range* prev = parent->child;
		while (prev->sibling != first)
			prev = prev->sibling;
		prev->sibling = node;
	}
	return nullptr;
}

// --- Claiming and releasing ------------------------------------------------------------------

static resource_range* write_locked(resource_range* (*change)(resource_range*, resource_range*),
				   resource_range* parent, resource_range* node)
{
	write_lock(&resource_tree_lock);
	resource_range* conflict = change(parent, node);
	write_unlock(&resource_tree_lock);
	return conflict;
}

resource_range* request_resource_conflict(resource_range* root, resource_range* new_res)
{
	return write_locked(resource_claim_child, root, new_res);
}

int request_resource(resource_range* root, resource_range* new_res)
{
	return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

resource_range* insert_resource_conflict(resource_range* parent, resource_range* new_res)
{
	return write_locked(resource_insert, parent, new_res);
}

int insert_resource(resource_range* parent, resource_range* new_res)
{
	return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(resource_range* root, resource_range* new_res)
{
	if (new_res->parent)
		return;
	write_lock(&resource_tree_lock);
	for (;;) {
		resource_range* conflict = resource_insert(root, new_res);
		if (!conflict || conflict == root)
			break;
		if (conflict->start < new_res->start)
			new_res->start = conflict->start;
		if (conflict->end > new_res->end)
			new_res->end = conflict->end;
		pr_info("resource: Expanded resource %s due to conflict with %s\n", new_res->name, conflict->name);
	}
	write_unlock(&resource_tree_lock);
}

int release_resource(resource_range* old)
{
	write_lock(&resource_tree_lock);
	const int ret = resource_unlink(old, true);
	write_unlock(&resource_tree_lock);
	return ret;
}

int remove_resource(resource_range* old)
{
	write_lock(&resource_tree_lock);
	const int ret = resource_unlink(old, false);
	write_unlock(&resource_tree_lock);
	return ret;
}

static bool resource_fits_in_place(const resource_range* res, resource_size_t start, resource_size_t end)
{
	if (const resource_range* parent = res->parent) {
		if (start < parent->start || end > parent->end)
			return false;
		if (res->sibling && res->sibling->start <= end)
			return false;
		const resource_range* prev = parent->child;
		if (prev != res) {
			while (prev->sibling != res)
				prev = prev->sibling;
			if (start <= prev->end)
				return false;
		}
	}
	for (const resource_range* c = res->child; c; c = c->sibling)
		if (c->start < start || c->end > end)
			return false;
	return true;
}

int adjust_resource(resource_range* res, resource_size_t start, resource_size_t size)
{
	const resource_size_t end = start + size - 1;
	write_lock(&resource_tree_lock);
	const bool fits = end >= start && resource_fits_in_place(res, start, end);
	if (fits) {
		res->start = start;
		res->end = end;
	}
	write_unlock(&resource_tree_lock);
	return fits ? 0 : -EBUSY;
}

resource_range* resource_find_child_at(resource_range* root, resource_size_t start)
{
	read_lock(&resource_tree_lock);
	resource_range* found = root->child;
	while (found && found->start != start)
		found = found->sibling;
	read_unlock(&resource_tree_lock);
	return found;
}

void resource_drop_descendants(resource_range* res)
{
	write_lock(&resource_tree_lock);
	for (resource_range* c = res->child; c;) {
		resource_range* next = c->sibling;
		const resource_size_t size = resource_size(c);
		c->start = 0;
		c->end = size - 1;
		c->parent = nullptr;
		c->sibling = nullptr;
		c = next;
	}
	res->child = nullptr;
	write_unlock(&resource_tree_lock);
}

resource_size_t resource_align_of(const resource_range* res)
{
	if (res->flags & IORESOURCE_SIZEALIGN)
		return resource_size(res);
	if (res->flags & IORESOURCE_STARTALIGN)
		return res->start;
	return 0;
}

// --- Free windows ---------------------------------------------------------------------------------

static resource_size_t align_up(resource_size_t v, resource_size_t align, bool* overflow)
{
	if (align <= 1)
		return v;
	const resource_size_t up = (v + align - 1) / align * align;
	*overflow = up < v;
	return up;
}

// Tries one gap: clipped to the window, aligned, then the proposal checked.
static bool resource_try_gap(resource_range gap, resource_range* new_res, resource_size_t size,
			     const resource_window* w)
{
	if (gap.start < w->min)
		gap.start = w->min;
	if (gap.end > w->max)
		gap.end = w->max;
	bool overflow = false;
	const resource_size_t aligned = align_up(gap.start, w->align, &overflow);
	if (overflow || gap.end < gap.start || aligned > gap.end)
		return false;
	gap.start = aligned;
	const resource_size_t proposal = w->align_fn ? w->align_fn(w->align_data, &gap, size, w->align) : gap.start;
	const resource_size_t last = proposal + size - 1;
	if (!size || last < proposal || proposal < gap.start || last > gap.end)
		return false;
	new_res->start = proposal;
	new_res->end = last;
	return true;
}

// Looks for `size` bytes in a gap between root's children, `old` counting
// as free space.
static int resource_find_window(resource_range* root, resource_range* old, resource_range* new_res,
				resource_size_t size, const resource_window* w)
{
	resource_range avail = {root->start, 0, nullptr, new_res->flags & ~IORESOURCE_UNSET, 0, nullptr, nullptr,
				nullptr};
	resource_range* next = root->child;
	if (next && next->start == root->start) {
		if (next != old)
			avail.start = next->end + 1;
		if (next != old && next->end == root->end)
			return -EBUSY;
		next = next->sibling;
	}
	for (;;) {
		avail.end = !next ? root->end : next == old ? next->end : next->start - 1;
		if (avail.end >= avail.start && resource_try_gap(avail, new_res, size, w))
			return 0;
		if (!next || next->end == root->end)
			return -EBUSY;
		if (next != old)
			avail.start = next->end + 1;
		next = next->sibling;
	}
}

int find_resource_space(resource_range* root, resource_range* new_res, resource_size_t size,
			const resource_window* window)
{
	read_lock(&resource_tree_lock);
	const int ret = resource_find_window(root, nullptr, new_res, size, window);
	read_unlock(&resource_tree_lock);
	return ret;
}

static int reallocate_resource(resource_range* root, resource_range* old, resource_size_t size,
			       const resource_window* w)
{
	resource_range candidate = *old;
	write_lock(&resource_tree_lock);
	int err = resource_find_window(root, old, &candidate, size, w);
	if (!err) {
		if (candidate.start >= old->start && candidate.end <= old->end) {
			old->start = candidate.start;
			old->end = candidate.end;
		} else if (old->child) {
			err = -EBUSY;
		} else if (old->start >= candidate.start && old->end <= candidate.end) {
			old->start = candidate.start;
			old->end = candidate.end;
		} else {
			(void)resource_unlink(old, true);
			old->start = candidate.start;
			old->end = candidate.end;
			BUG_ON(resource_claim_child(root, old));
		}
	}
	write_unlock(&resource_tree_lock);
	return err;
}

int allocate_resource(resource_range* root, resource_range* new_res, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align,
		      resource_size_t (*align_fn)(void*, const resource_range*, resource_size_t, resource_size_t),
		      void* align_data)
{
	const resource_window w = {min, max, align, align_fn, align_data};
	if (new_res->parent)
		return reallocate_resource(root, new_res, size, &w);
	write_lock(&resource_tree_lock);
	int err = resource_find_window(root, nullptr, new_res, size, &w);
	if (!err && resource_claim_child(root, new_res))
		err = -EBUSY;
	write_unlock(&resource_tree_lock);
	return err;
}

// --- Busy regions ---------------------------------------------------------------------------------

resource_range* __request_region(resource_range* parent, resource_size_t start, resource_size_t n,
				 const char* name, unsigned long flags)
{
	auto* res = static_cast<resource_range*>(kzalloc(sizeof(resource_range), GFP_KERNEL));
	if (!res)
		return nullptr;
	write_lock(&resource_tree_lock);
	for (;;) {
		res->name = name;
		res->start = start;
		res->end = start + n - 1;
		res->flags = (parent->flags & (IORESOURCE_TYPE_BITS | IORESOURCE_EXT_TYPE_BITS)) | IORESOURCE_BUSY |
			     flags;
		res->desc = parent->desc;
		resource_range* conflict = resource_claim_child(parent, res);
		if (!conflict)
			break;
		if (parent == &iomem_resource && conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY)
			pr_warn("resource: Unaddressable device %s %pR conflicts with %pR\n", conflict->name,
				conflict, res);
		if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
			parent = conflict;
			continue;
		}
		if (conflict != parent && (conflict->flags & flags & IORESOURCE_MUXED)) {
			const unsigned long seen = muxed_release_count;
			write_unlock(&resource_tree_lock);
			wait_event(muxed_resource_wait,
				   [seen] { return __atomic_load_n(&muxed_release_count, __ATOMIC_ACQUIRE) != seen; });
			write_lock(&resource_tree_lock);
			continue;
		}
		write_unlock(&resource_tree_lock);
		kfree(res);
		return nullptr;
	}
	write_unlock(&resource_tree_lock);
	return res;
}

void __release_region(resource_range* parent, resource_size_t start, resource_size_t n)
{
	const resource_size_t end = start + n - 1;
	write_lock(&resource_tree_lock);
	resource_range** p = &parent->child;
	while (resource_range* res = *p) {
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & IORESOURCE_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			write_unlock(&resource_tree_lock);
			if (res->flags & IORESOURCE_MUXED) {
				__atomic_add_fetch(&muxed_release_count, 1, __ATOMIC_RELEASE);
				wake_up_all(&muxed_resource_wait);
			}
			kfree(res);
			return;
		}
		p = &res->sibling;
	}
	write_unlock(&resource_tree_lock);
	pr_warn("resource: Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

// --- Start-up from the boot line ------------------------------------------------------------------

resource_list_item* resource_list_create_entry(resource_range* res, size_t extra_size)
{
	auto* entry = static_cast<resource_list_item*>(kzalloc(sizeof(resource_list_item) + extra_size, GFP_KERNEL));
	if (entry) {
		INIT_LIST_HEAD(&entry->node);
		entry->res = res ? res : &entry->__res;
	}
	return entry;
}

void resource_list_free(list_links* head)
{
	while (!list_empty(head)) {
		list_links* n = head->next;
		list_del(n);
		kfree(entry_of(n, resource_list_item, node));
	}
}

} // namespace tarvo
