// The in-memory attribute store of memory-backed file systems: a tree of
// records under a reader-writer spinlock. A name that compares greater goes
// to the left, so an in-order walk lists names in descending byte order.
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/util.h>
#include <tarvo/xattr.h>

namespace tarvo {

namespace {

// What one record costs beyond its name and value.
constexpr size_t MEM_XATTR_OVERHEAD = 40;

[[nodiscard]] mem_xattr* record_of(rb_tree_node* n) { return rb_entry(n, mem_xattr, node); }

// Where name sits: *found when present, else the link to attach it at.
// The caller holds the store's lock.
[[nodiscard]] rb_tree_node** find_slot(mem_xattr_store* store, const char* name, rb_tree_node** parent,
				       mem_xattr** found)
{
	rb_tree_node** link = &store->tree.node;
	*parent = nullptr;
	*found = nullptr;
	while (*link) {
		mem_xattr* x = record_of(*link);
		int order = strcmp(name, x->name);
		if (order == 0) {
			*found = x;
			return link;
		}
		*parent = *link;
		link = order > 0 ? &(*link)->left : &(*link)->right;
	}
	return link;
}

void insert_at(mem_xattr_store* store, mem_xattr* x, rb_tree_node* parent, rb_tree_node** link)
{
	rb_link_node(&x->node, parent, link);
	rb_insert_color(&x->node, &store->tree);
}

[[nodiscard]] mem_xattr* find(mem_xattr_store* store, const char* name)
{
	rb_tree_node* parent;
	mem_xattr* found;
	(void)find_slot(store, name, &parent, &found);
	return found;
}

// The set or removal proper, under the write lock: the record taken out of
// the tree (or null), or an error pointer.
[[nodiscard]] mem_xattr* replace_locked(mem_xattr_store* store, const char* name, mem_xattr* fresh, int flags)
{
	rb_tree_node* parent;
	mem_xattr* old;
	rb_tree_node** link = find_slot(store, name, &parent, &old);
	if (old) {
		if (flags & XATTR_CREATE)
			return ERR_PTR<mem_xattr>(-EEXIST);
		if (fresh)
			rb_replace_node(&old->node, &fresh->node, &store->tree);
		else
			rb_erase(&old->node, &store->tree);
		return old;
	}
	if (flags & XATTR_REPLACE)
		return ERR_PTR<mem_xattr>(-ENODATA);
	if (fresh)
		insert_at(store, fresh, parent, link);
	return nullptr;
}

} // namespace

void mem_xattr_store_init(mem_xattr_store* store)
{
	store->tree = RB_ROOT;
	rwlock_init(&store->lock);
}

size_t mem_xattr_space(const char* name, size_t size) { return MEM_XATTR_OVERHEAD + strlen(name) + size; }

mem_xattr* mem_xattr_alloc(const void* value, size_t size)
{
	size_t total;
	if (__builtin_add_overflow(sizeof(mem_xattr), size, &total))
		return nullptr;
	auto* x = static_cast<mem_xattr*>(kvmalloc(total, GFP_KERNEL_ACCOUNT));
	if (!x)
		return nullptr;
	x->name = nullptr;
	x->size = size;
	memcpy(x->value, value, size);
	return x;
}

void mem_xattr_free(mem_xattr* x)
{
	if (!x)
		return;
	kfree(x->name);
	kvfree(x);
}

int mem_xattr_get(mem_xattr_store* store, const char* name, void* buffer, size_t size)
{
	int result = -ENODATA;
	read_lock(&store->lock);
	if (mem_xattr* x = find(store, name)) {
		result = static_cast<int>(x->size);
		if (buffer && size < x->size)
			result = -ERANGE;
		else if (buffer)
			memcpy(buffer, x->value, x->size);
	}
	read_unlock(&store->lock);
	return result;
}

mem_xattr* mem_xattr_set(mem_xattr_store* store, const char* name, const void* value, size_t size, int flags)
{
	mem_xattr* fresh = nullptr;
	if (value) {
		fresh = mem_xattr_alloc(value, size);
		if (!fresh)
			return ERR_PTR<mem_xattr>(-ENOMEM);
		fresh->name = kstrdup(name, GFP_KERNEL_ACCOUNT);
		if (!fresh->name) {
			mem_xattr_free(fresh);
			return ERR_PTR<mem_xattr>(-ENOMEM);
		}
	}
	write_lock(&store->lock);
	mem_xattr* old = replace_locked(store, name, fresh, flags);
	write_unlock(&store->lock);
	if (IS_ERR(old))
		mem_xattr_free(fresh);
	return old;
}

void mem_xattr_add(mem_xattr_store* store, mem_xattr* x)
{
	write_lock(&store->lock);
	rb_tree_node** link = &store->tree.node;
	rb_tree_node* parent = nullptr;
	while (*link) {
		parent = *link;
		// Equal names go to the right of the ones already there.
		link = strcmp(x->name, record_of(*link)->name) > 0 ? &(*link)->left : &(*link)->right;
	}
	insert_at(store, x, parent, link);
	write_unlock(&store->lock);
}

ssize_t mem_xattr_list(inode*, mem_xattr_store* store, char* buffer, size_t size)
{
	if (buffer && size > static_cast<size_t>(0x7fffffffffffffffULL))
		return -ERANGE;
	// Untrusted callers do not see the trusted namespace's names.
	const bool trusted = cap_check(current_cred(), CAP_SYS_ADMIN) == 0;
	size_t used = 0;
	ssize_t err = 0;
	read_lock(&store->lock);
	for (rb_tree_node* n = rb_first(&store->tree); n && !err; n = rb_next(n)) {
		const char* name = record_of(n)->name;
		if (!trusted && xattr_has_prefix(name, XATTR_TRUSTED_PREFIX))
			continue;
		size_t len = strlen(name) + 1;
		if (buffer && size - used < len)
			err = -ERANGE;
		else if (buffer)
			memcpy(buffer + used, name, len);
		used += len;
	}
	read_unlock(&store->lock);
	return err ? err : static_cast<ssize_t>(used);
}

void mem_xattr_store_free(mem_xattr_store* store, size_t* freed_space)
{
	mem_xattr* x;
	mem_xattr* next;
	rbtree_postorder_for_each_entry_safe(x, next, &store->tree, node) {
		if (freed_space)
			*freed_space += mem_xattr_space(x->name, x->size);
		mem_xattr_free(x);
	}
	store->tree = RB_ROOT;
}

} // namespace tarvo
