// The kernfs node tree: naming and ordering of children, node IDs,
// reference counts, activation, removal with draining, moves and lookups.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/timekeeping.h>
#include <tarvo/util.h>

#include "kernfs_internal.h"

namespace tarvo {

DEFINE_SPINLOCK(kernfs_id_lock);
DEFINE_RWLOCK(kernfs_name_lock);
static kmem_cache* kernfs_node_cache;

constexpr u16 S_IFDIR_MODE = 0040000;
constexpr u16 S_ISGID_MODE = 0002000;

kernfs_hierarchy* kernfs_hierarchy_of(const kernfs_node* kn)
{
	if (!kernfs_is_dir(kn))
		kn = kn->parent;
	return kn->dir.hierarchy;
}

// --- Hashing and order ----------------------------------------------------------------

u32 kernfs_child_hash(const char* name, const void* ns)
{
	u64 h = reinterpret_cast<unsigned long>(ns);
	for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; c++)
		h = (h + (static_cast<u64>(*c) << 4) + (*c >> 4)) * 11;
	u32 folded = static_cast<u32>((h * 0x61C8864680B583EBULL) >> 32) & 0x7fffffff;
	// 0, 1 and the end mark are directory-reading positions.
	if (folded < 2)
		folded += 2;
	if (folded >= 0x7fffffff)
		folded = 0x7ffffffe;
	return folded;
}

static int kernfs_name_cmp(u32 hash, const char* name, const void* ns, const kernfs_node* kn)
{
	if (hash != kn->hash)
		return hash < kn->hash ? -1 : 1;
	if (ns != kn->ns)
		return reinterpret_cast<unsigned long>(ns) < reinterpret_cast<unsigned long>(kn->ns) ? -1 : 1;
	return strcmp(name, kn->name);
}

static int kernfs_insert_child(kernfs_node* kn)
{
	kernfs_node* parent = kn->parent;
	rb_tree_node** link = &parent->dir.children.node;
	rb_tree_node* above = nullptr;
	while (*link) {
		kernfs_node* pos = rb_entry(*link, kernfs_node, sibling);
		above = *link;
		const int cmp = kernfs_name_cmp(kn->hash, kn->name, kn->ns, pos);
		if (cmp == 0)
			return -EEXIST;
		link = cmp < 0 ? &(*link)->left : &(*link)->right;
	}
	rb_link_node(&kn->sibling, above, link);
	rb_insert_color(&kn->sibling, &parent->dir.children);
	kernfs_hierarchy* h = kernfs_hierarchy_of(parent);
	down_write(&h->kernfs_iattr_rwsem);
	if (kernfs_is_dir(kn))
		parent->dir.child_dirs++;
	parent->dir.change_seq++;
	up_write(&h->kernfs_iattr_rwsem);
	return 0;
}

// Only the first caller unlinks the node.
static bool kernfs_detach_child(kernfs_node* kn)
{
	if (!kernfs_is_linked(kn))
		return false;
	kernfs_node* parent = kn->parent;
	kernfs_hierarchy* h = kernfs_hierarchy_of(parent);
	down_write(&h->kernfs_iattr_rwsem);
	if (kernfs_is_dir(kn))
		parent->dir.child_dirs--;
	parent->dir.change_seq++;
	up_write(&h->kernfs_iattr_rwsem);
	rb_erase(&kn->sibling, &parent->dir.children);
	RB_CLEAR_NODE(&kn->sibling);
	return true;
}

void kernfs_stamp_parent(kernfs_node* parent)
{
	kernfs_hierarchy* h = kernfs_hierarchy_of(parent);
	down_write(&h->kernfs_iattr_rwsem);
	if (kernfs_iattrs* attrs = parent->attrs) {
		ktime_get_real_ts64(&attrs->ctime);
		attrs->mtime = attrs->ctime;
	}
	up_write(&h->kernfs_iattr_rwsem);
}

// --- Allocation -------------------------------------------------------------------------

static void kernfs_free_rcu(rcu_head* head)
{
	kernfs_node* kn = entry_of(head, kernfs_node, rcu);
	kfree_const(kn->name);
	kfree(kn->attrs);
	kmem_cache_free(kernfs_node_cache, kn);
}

static void kernfs_release_id(kernfs_hierarchy* h, kernfs_node* kn)
{
	SpinIrqSaveGuard guard(kernfs_id_lock);
	(void)idr_remove(&h->ids, static_cast<u32>(kn->id));
}

static kernfs_node* kernfs_alloc_node(kernfs_hierarchy* h, kernfs_node* parent, const char* name, u16 mode,
				      u32 uid, u32 gid, u16 kind)
{
	const char* own_name = kstrdup_const(name, GFP_KERNEL);
	if (!own_name)
		return nullptr;
	auto* kn = static_cast<kernfs_node*>(kmem_cache_alloc_noprof(kernfs_node_cache, GFP_KERNEL | __GFP_ZERO));
	if (!kn) {
		kfree_const(own_name);
		return nullptr;
	}
	int id;
	{
		SpinIrqSaveGuard guard(kernfs_id_lock);
		id = idr_alloc_cyclic(&h->ids, kn, 1, 0, GFP_ATOMIC);
		if (id >= 0 && static_cast<u32>(id) < h->last_low_id)
			h->generation++;
		h->last_low_id = static_cast<u32>(id);
	}
	if (id < 0) {
		kfree_const(own_name);
		kmem_cache_free(kernfs_node_cache, kn);
		return nullptr;
	}
	kn->id = (static_cast<u64>(h->generation) << 32) | static_cast<u32>(id);
	kn->count = 1;
	RB_CLEAR_NODE(&kn->sibling);
	kn->mode = mode;
	kn->active = KERNFS_INACTIVE_OFFSET;
	kn->flags = kind;
	kn->name = own_name;
	if (uid || gid) {
		auto* attrs = static_cast<kernfs_iattrs*>(kzalloc(sizeof(kernfs_iattrs), GFP_KERNEL));
		if (!attrs) {
			kernfs_release_id(h, kn);
			kfree_const(own_name);
			kmem_cache_free(kernfs_node_cache, kn);
			return nullptr;
		}
		attrs->uid = uid;
		attrs->gid = gid;
		kn->attrs = attrs;
	}
	(void)parent;
	return kn;
}

kernfs_node* kernfs_alloc_child(kernfs_node* parent, const char* name, u16 mode, u32 uid, u32 gid, u16 kind)
{
	if (parent->mode & S_ISGID_MODE) {
		if (parent->attrs)
			gid = parent->attrs->gid;
		if (kind == KERNFS_DIR)
			mode |= S_ISGID_MODE;
	}
	kernfs_node* kn = kernfs_alloc_node(kernfs_hierarchy_of(parent), parent, name, mode, uid, gid, kind);
	if (kn) {
		kernfs_get(parent);
		kn->parent = parent;
	}
	return kn;
}

// --- References -------------------------------------------------------------------------

void kernfs_get(kernfs_node* kn)
{
	if (!kn)
		return;
	WARN_ON(__atomic_fetch_add(&kn->count, 1, __ATOMIC_RELAXED) == 0);
}

static void kernfs_hierarchy_free_rcu(rcu_head* head)
{
	kernfs_hierarchy* h = entry_of(head, kernfs_hierarchy, rcu);
	kfree(h);
}

void kernfs_put(kernfs_node* kn)
{
	if (!kn || __atomic_sub_fetch(&kn->count, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	for (;;) {
		kernfs_node* parent = kn->parent;
		if (kernfs_active_count(kn) != KERNFS_INACTIVE_OFFSET)
			WARN_ONCE(true, "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
				  parent ? parent->name : "", kn->name, kernfs_active_count(kn));
		if (kernfs_kind_of(kn) == KERNFS_LINK)
			kernfs_put(kn->link.target);
		kernfs_release_id(h, kn);
		call_rcu(&kn->rcu, kernfs_free_rcu);
		if (!parent) {
			// The top node went: the hierarchy goes with it.
			idr_destroy(&h->ids);
			call_rcu(&h->rcu, kernfs_hierarchy_free_rcu);
			return;
		}
		kn = parent;
		if (__atomic_sub_fetch(&kn->count, 1, __ATOMIC_ACQ_REL) != 0)
			return;
	}
}

// --- Publishing ---------------------------------------------------------------------------

static bool kernfs_ns_matches(const kernfs_node* parent, const char* name, const void* ns)
{
	const bool tagged_parent = parent->flags & KERNFS_NAMESPACED;
	if (tagged_parent == (ns != nullptr))
		return true;
	pr_warn("kernfs: ns %s in '%s' for '%s'\n", tagged_parent ? "required" : "invalid", parent->name, name);
	return false;
}

int kernfs_publish_node(kernfs_node* kn)
{
	kernfs_node* parent = kn->parent;
	kernfs_hierarchy* h = kernfs_hierarchy_of(parent);
	down_write(&h->kernfs_rwsem);
	int err = 0;
	if (!kernfs_ns_matches(parent, kn->name, kn->ns) || !kernfs_is_dir(parent))
		err = -EINVAL;
	else if (parent->flags & (KERNFS_REMOVING | KERNFS_SEALED))
		err = -ENOENT;
	if (!err) {
		kn->hash = kernfs_child_hash(kn->name, kn->ns);
		err = kernfs_insert_child(kn);
	}
	if (!err)
		kernfs_stamp_parent(parent);
	up_write(&h->kernfs_rwsem);
	if (!err && !(h->flags & KERNFS_HIER_CREATE_DEACTIVATED))
		kernfs_open_subtree(kn);
	return err;
}

kernfs_node* kernfs_make_dir(kernfs_node* parent, const char* name, u16 mode, u32 uid, u32 gid, void* priv,
			     const void* ns)
{
	kernfs_node* kn = kernfs_alloc_child(parent, name, mode | S_IFDIR_MODE, uid, gid, KERNFS_DIR);
	if (!kn)
		return static_cast<kernfs_node*>(ERR_PTR(-ENOMEM));
	kn->dir.hierarchy = parent->dir.hierarchy;
	kn->ns = ns;
	kn->priv = priv;
	if (int err = kernfs_publish_node(kn)) {
		kernfs_put(kn);
		return static_cast<kernfs_node*>(ERR_PTR(err));
	}
	return kn;
}

kernfs_node* kernfs_make_sealed_dir(kernfs_node* parent, const char* name)
{
	kernfs_node* kn = kernfs_alloc_child(parent, name, S_IFDIR_MODE | 0555, 0, 0, KERNFS_DIR);
	if (!kn)
		return static_cast<kernfs_node*>(ERR_PTR(-ENOMEM));
	kn->dir.hierarchy = parent->dir.hierarchy;
	kn->flags |= KERNFS_SEALED;
	if (int err = kernfs_publish_node(kn)) {
		kernfs_put(kn);
		return static_cast<kernfs_node*>(ERR_PTR(err));
	}
	return kn;
}

void kernfs_mark_namespaced(kernfs_node* kn)
{
	WARN_ON_ONCE(!kernfs_is_dir(kn) || !RB_EMPTY_ROOT(&kn->dir.children));
	kn->flags |= KERNFS_NAMESPACED;
}

kernfs_hierarchy* kernfs_new_hierarchy(const kernfs_dir_hooks* hooks, u32 flags, void* priv)
{
	auto* h = static_cast<kernfs_hierarchy*>(kzalloc(sizeof(kernfs_hierarchy), GFP_KERNEL));
	if (!h)
		return static_cast<kernfs_hierarchy*>(ERR_PTR(-ENOMEM));
	idr_init(&h->ids);
	init_rwsem(&h->kernfs_rwsem);
	init_rwsem(&h->kernfs_iattr_rwsem);
	init_rwsem(&h->kernfs_supers_rwsem);
	INIT_LIST_HEAD(&h->supers);
	init_waitqueue_head(&h->deactivate_waitq);
	h->hooks = hooks;
	h->flags = flags;
	kernfs_node* top = kernfs_alloc_node(h, nullptr, "", S_IFDIR_MODE | 0555, 0, 0, KERNFS_DIR);
	if (!top) {
		idr_destroy(&h->ids);
		kfree(h);
		return static_cast<kernfs_hierarchy*>(ERR_PTR(-ENOMEM));
	}
	top->priv = priv;
	top->dir.hierarchy = h;
	h->top = top;
	if (!(flags & KERNFS_HIER_CREATE_DEACTIVATED))
		kernfs_open_subtree(top);
	return h;
}

void kernfs_drop_hierarchy(kernfs_hierarchy* h)
{
	kernfs_node* top = h->top;
	kernfs_get(top);
	kernfs_delete(top);
	kernfs_put(top);
}

// --- Walking a subtree ------------------------------------------------------------------

kernfs_node* kernfs_first_leaf(kernfs_node* kn)
{
	while (kernfs_is_dir(kn) && !RB_EMPTY_ROOT(&kn->dir.children))
		kn = rb_entry(rb_first(&kn->dir.children), kernfs_node, sibling);
	return kn;
}

kernfs_node* kernfs_next_postorder(kernfs_node* pos, kernfs_node* root)
{
	if (pos == root)
		return nullptr;
	if (rb_tree_node* next = rb_next(&pos->sibling))
		return kernfs_first_leaf(rb_entry(next, kernfs_node, sibling));
	return pos->parent;
}

// --- Activation -------------------------------------------------------------------------

// Tree lock held for writing.
static void kernfs_open_gate(kernfs_node* kn)
{
	kn->flags |= KERNFS_WAS_ACTIVATED;
	if (kernfs_is_active(kn) || (kn->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)))
		return;
	WARN_ON_ONCE(kn->parent && !kernfs_is_linked(kn));
	WARN_ON_ONCE(kernfs_active_count(kn) != KERNFS_INACTIVE_OFFSET);
	__atomic_fetch_sub(&kn->active, KERNFS_INACTIVE_OFFSET, __ATOMIC_ACQ_REL);
}

void kernfs_open_subtree(kernfs_node* kn)
{
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	down_write(&h->kernfs_rwsem);
	for (kernfs_node* pos = kernfs_first_leaf(kn); pos; pos = kernfs_next_postorder(pos, kn))
		kernfs_open_gate(pos);
	up_write(&h->kernfs_rwsem);
}

kernfs_node* kernfs_active_enter(kernfs_node* kn)
{
	if (!kn)
		return nullptr;
	int v = kernfs_active_count(kn);
	while (v >= 0)
		if (__atomic_compare_exchange_n(&kn->active, &v, v + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return kn;
	return nullptr;
}

void kernfs_active_exit(kernfs_node* kn)
{
	if (!kn)
		return;
	if (__atomic_sub_fetch(&kn->active, 1, __ATOMIC_RELEASE) == KERNFS_INACTIVE_OFFSET)
		wake_up_all(&kernfs_hierarchy_of(kn)->deactivate_waitq);
}

void kernfs_suspend_guard(kernfs_node* kn) { kernfs_active_exit(kn); }

void kernfs_resume_guard(kernfs_node* kn) { __atomic_fetch_add(&kn->active, 1, __ATOMIC_ACQUIRE); }

// Waits (tree lock released meanwhile) until no operation is in flight on
// a deactivated node.
static void kernfs_wait_inactive(kernfs_node* kn)
{
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	WARN_ON_ONCE(kernfs_is_active(kn));
	if (kernfs_active_count(kn) == KERNFS_INACTIVE_OFFSET)
		return;
	up_write(&h->kernfs_rwsem);
	wait_event(h->deactivate_waitq, [kn] { return kernfs_active_count(kn) == KERNFS_INACTIVE_OFFSET; });
	down_write(&h->kernfs_rwsem);
}

static void kernfs_deactivate(kernfs_node* kn)
{
	if (kernfs_is_active(kn))
		__atomic_fetch_add(&kn->active, KERNFS_INACTIVE_OFFSET, __ATOMIC_ACQ_REL);
}

void kernfs_set_visible(kernfs_node* kn, bool show)
{
	if (WARN_ON_ONCE(kernfs_is_dir(kn)))
		return;
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	down_write(&h->kernfs_rwsem);
	if (show) {
		kn->flags &= ~KERNFS_HIDDEN;
		if (kn->flags & KERNFS_WAS_ACTIVATED)
			kernfs_open_gate(kn);
	} else {
		kn->flags |= KERNFS_HIDDEN;
		kernfs_deactivate(kn);
		kernfs_wait_inactive(kn);
	}
	up_write(&h->kernfs_rwsem);
}

// --- Removal ------------------------------------------------------------------------------

// Tree lock held for writing.
static void kernfs_delete_locked(kernfs_node* kn)
{
	if (!kn || (kn->parent && !kernfs_is_linked(kn)))
		return;
	for (kernfs_node* pos = kernfs_first_leaf(kn); pos; pos = kernfs_next_postorder(pos, kn)) {
		pos->flags |= KERNFS_REMOVING;
		kernfs_deactivate(pos);
	}
	kernfs_node* pos;
	do {
		pos = kernfs_first_leaf(kn);
		kernfs_get(pos);
		kernfs_wait_inactive(pos);
		if (!pos->parent || kernfs_detach_child(pos)) {
			if (pos->parent)
				kernfs_stamp_parent(pos->parent);
			kernfs_put(pos); // the tree's reference
		}
		kernfs_put(pos);
	} while (pos != kn);
}

void kernfs_delete(kernfs_node* kn)
{
	if (!kn)
		return;
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	down_write(&h->kernfs_rwsem);
	kernfs_delete_locked(kn);
	up_write(&h->kernfs_rwsem);
}

int kernfs_delete_child(kernfs_node* parent, const char* name, const void* ns)
{
	if (!parent) {
		pr_warn("kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	kernfs_hierarchy* h = kernfs_hierarchy_of(parent);
	down_write(&h->kernfs_rwsem);
	kernfs_node* kn = kernfs_lookup_child(parent, name, ns);
	if (kn) {
		kernfs_get(kn);
		kernfs_delete_locked(kn);
		kernfs_put(kn);
	}
	up_write(&h->kernfs_rwsem);
	return kn ? 0 : -ENOENT;
}

bool kernfs_delete_self(kernfs_node* kn)
{
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	bool removed = false;
	down_write(&h->kernfs_rwsem);
	kernfs_suspend_guard(kn);
	if (!(kn->flags & KERNFS_SELF_REMOVE_CLAIMED)) {
		kn->flags |= KERNFS_SELF_REMOVE_CLAIMED;
		kernfs_delete_locked(kn);
		kn->flags |= KERNFS_SELF_REMOVE_DONE;
		removed = true;
	} else {
		auto finished = [kn] {
			return (READ_ONCE(kn->flags) & KERNFS_SELF_REMOVE_DONE) &&
			       kernfs_active_count(kn) == KERNFS_INACTIVE_OFFSET;
		};
		while (!finished()) {
			up_write(&h->kernfs_rwsem);
			wait_event(h->deactivate_waitq, finished);
			down_write(&h->kernfs_rwsem);
		}
		WARN_ON_ONCE(kernfs_is_linked(kn));
	}
	kernfs_resume_guard(kn);
	up_write(&h->kernfs_rwsem);
	return removed;
}

// --- Moving ---------------------------------------------------------------------------------

int kernfs_move_node(kernfs_node* kn, kernfs_node* new_parent, const char* new_name, const void* new_ns)
{
	if (!kn->parent)
		return -EINVAL;
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	down_write(&h->kernfs_rwsem);
	int err = 0;
	const char* fresh_name = nullptr;
	if (!kernfs_is_active(kn) || !kernfs_is_active(new_parent) || (new_parent->flags & KERNFS_SEALED))
		err = -ENOENT;
	else if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
		goto out; // nothing changes
	else if (kernfs_lookup_child(new_parent, new_name, new_ns))
		err = -EEXIST;
	else if (strcmp(kn->name, new_name) != 0 && !(fresh_name = kstrdup_const(new_name, GFP_KERNEL)))
		err = -ENOMEM;
	if (!err) {
		kernfs_node* old_parent = kn->parent;
		const char* old_name = nullptr;
		(void)kernfs_detach_child(kn);
		kernfs_get(new_parent);
		unsigned long flags;
		write_lock_irqsave(&kernfs_name_lock, flags);
		kn->parent = new_parent;
		kn->ns = new_ns;
		if (fresh_name) {
			old_name = kn->name;
			kn->name = fresh_name;
		}
		write_unlock_irqrestore(&kernfs_name_lock, flags);
		kn->hash = kernfs_child_hash(kn->name, kn->ns);
		WARN_ON(kernfs_insert_child(kn));
		kernfs_put(old_parent);
		kfree_const(old_name);
	}
out:
	up_write(&h->kernfs_rwsem);
	return err;
}

// --- Lookup --------------------------------------------------------------------------------

kernfs_node* kernfs_lookup_child(kernfs_node* parent, const char* name, const void* ns)
{
	if (!kernfs_ns_matches(parent, name, ns))
		return nullptr;
	const u32 hash = kernfs_child_hash(name, ns);
	rb_tree_node* pos = parent->dir.children.node;
	while (pos) {
		kernfs_node* kn = rb_entry(pos, kernfs_node, sibling);
		const int cmp = kernfs_name_cmp(hash, name, ns, kn);
		if (cmp == 0)
			return kn;
		pos = cmp < 0 ? pos->left : pos->right;
	}
	return nullptr;
}

kernfs_node* kernfs_find_and_get_ns(kernfs_node* parent, const char* name, const void* ns)
{
	kernfs_hierarchy* h = kernfs_hierarchy_of(parent);
	down_read(&h->kernfs_rwsem);
	kernfs_node* kn = kernfs_lookup_child(parent, name, ns);
	kernfs_get(kn);
	up_read(&h->kernfs_rwsem);
	return kn;
}

kernfs_node* kernfs_node_by_id(kernfs_hierarchy* h, u64 id)
{
	rcu_read_lock();
	auto* kn = static_cast<kernfs_node*>(idr_find(&h->ids, static_cast<u32>(id)));
	if (kn && (kn->id != id || !kernfs_is_active(kn)))
		kn = nullptr;
	if (kn) {
		int c = __atomic_load_n(&kn->count, __ATOMIC_RELAXED);
		bool got = false;
		while (c && !got)
			got = __atomic_compare_exchange_n(&kn->count, &c, c + 1, false, __ATOMIC_ACQUIRE,
							  __ATOMIC_RELAXED);
		if (!got)
			kn = nullptr;
	}
	rcu_read_unlock();
	return kn;
}

void kernfs_start_up()
{
	kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), alignof(kernfs_node),
					      SLAB_PANIC, nullptr);
}

} // namespace tarvo
