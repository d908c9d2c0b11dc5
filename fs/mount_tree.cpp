// Changes of the mount tree: locking a mountpoint, attaching single mounts
// and trees, unmounting trees, detaching what is mounted on a dentry that
// goes away; and the membership side of mount namespaces.
#include "mount_internal.h"

#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/slab.h>

namespace tarvo {

mount_ns* init_mount_ns;

namespace {

LIST_HEAD(pending_unmounted);
LIST_HEAD(pending_site_dentries);
u64 mount_ns_counter = 1;

} // namespace

// The most mounts one namespace may hold (the "fs" file "mount-max").
int mount_max = 100000;

mount_entry* mount_next_in_tree(mount_entry* m, mount_entry* root)
{
	if (!list_empty(&m->me_children))
		return container_of(m->me_children.next, mount_entry, me_child_link);
	for (;;) {
		if (m == root)
			return nullptr;
		mount_entry* parent = m->me_parent;
		if (m->me_child_link.next != &parent->me_children)
			return container_of(m->me_child_link.next, mount_entry, me_child_link);
		m = parent;
	}
}

// ---- The tree lock ----

void mount_tree_lock() { down_write(&mount_tree_sem); }

void mount_tree_unlock()
{
	LIST_HEAD(mounts);
	LIST_HEAD(dentries);
	list_splice_init(&pending_unmounted, &mounts);
	list_splice_init(&pending_site_dentries, &dentries);
	up_write(&mount_tree_sem);
	dispose_dentry_list(&dentries);
	if (list_empty(&mounts))
		return;
	// Lock-free walkers that found these mounts may still legitimise them.
	synchronize_rcu_expedited();
	while (!list_empty(&mounts)) {
		mount_entry* m = container_of(mounts.next, mount_entry, me_list_link);
		list_del_init(&m->me_list_link);
		mntput(&m->me_view);
	}
}

// ---- Namespaces ----

mount_ns* mount_ns_alloc(bool anonymous)
{
	auto* ns = static_cast<mount_ns*>(kzalloc(sizeof(mount_ns), GFP_KERNEL_ACCOUNT));
	if (!ns)
		return static_cast<mount_ns*>(ERR_PTR(-ENOMEM));
	if (!anonymous)
		ns->mns_id = ++mount_ns_counter;
	atomic_set(&ns->mns_count_refs, 1);
	atomic_set(&ns->mns_passive, 1);
	INIT_LIST_HEAD(&ns->mns_mounts);
	init_waitqueue_head(&ns->mns_poll);
	return ns;
}

void mount_ns_get(mount_ns* ns) { atomic_inc(&ns->mns_count_refs); }

void mount_ns_put(mount_ns* ns)
{
	if (!atomic_dec_and_test(&ns->mns_count_refs))
		return;
	if (ns->mns_root) {
		mount_tree_lock();
		mount_hash_lock();
		mount_umount_tree(ns->mns_root, 0);
		mount_hash_unlock();
		mount_tree_unlock();
	}
	if (atomic_dec_and_test(&ns->mns_passive))
		kfree(ns);
}

void mount_ns_add(mount_ns* ns, mount_entry* m)
{
	WARN_ON(m->me_ns && m->me_ns != MNT_NS_INTERNAL);
	m->me_ns = ns;
	// Members stay in unique-id order; new mounts have the largest ids, so
	// the search from the tail is short.
	list_links* after = ns->mns_mounts.prev;
	while (after != &ns->mns_mounts && container_of(after, mount_entry, me_tree_link)->me_unique_id > m->me_unique_id)
		after = after->prev;
	list_add(&m->me_tree_link, after);
}

void mount_ns_remove(mount_entry* m, list_links* list)
{
	list_del_init(&m->me_tree_link);
	list_add_tail(&m->me_list_link, list);
}

void mount_ns_touch(mount_ns* ns)
{
	if (!ns)
		return;
	ns->mns_event = ++mount_event;
	wake_up_interruptible(&ns->mns_poll);
}

bool mount_in_caller_ns(const mount_entry* m)
{
	// One mount namespace in this system: the initial one.
	return m->me_ns == init_mount_ns;
}

bool mount_is_ours(const mount_view* v) { return mount_in_caller_ns(real_mount(v)); }
bool mount_may_suid(const mount_view* v) { return !(v->mv_flags & MNT_NOSUID) && mount_is_ours(v); }

void init_ns_root(path* root)
{
	mount_entry* m = init_mount_ns->mns_root;
	root->p_mount = &m->me_view;
	root->p_dentry = m->me_view.mv_root;
	path_get(root);
}

// ---- Attaching ----

namespace {

// The mount below which a beneath attach goes, and its mountpoint, counted
// (read under mount_seqlock so that both belong to one placement).
path under_path_of(const path* p)
{
	SpinGuard guard(mount_seqlock.lock);
	mount_entry* m = real_mount(p->p_mount);
	path under = {mntget(&m->me_parent->me_view), dentry_get(m->me_mountpoint)};
	return under;
}

void lock_site_release(dentry* d)
{
	mount_tree_unlock();
	inode_unlock(d->d_node);
}

} // namespace

mount_site* mount_lock_site(path* p, bool beneath)
{
	path under = {};
	for (;;) {
		if (under.p_mount)
			path_put(&under);
		under = {};
		dentry* d = p->p_dentry;
		if (beneath) {
			under = under_path_of(p);
			d = under.p_dentry;
		}
		inode_lock(d->d_node);
		mount_tree_lock();
		mount_entry* m = real_mount(p->p_mount);
		if ((d->d_state_flags & DN_CANT_MOUNT) || !mount_is_mounted(p->p_mount)) {
			lock_site_release(d);
			if (under.p_mount)
				path_put(&under);
			return static_cast<mount_site*>(ERR_PTR(-ENOENT));
		}
		if (beneath && (m->me_parent != real_mount(under.p_mount) || m->me_mountpoint != d)) {
			lock_site_release(d); // moved meanwhile
			continue;
		}
		mount_view* top = mount_lookup_child_counted(p);
		if (top) {
			// Something was mounted here meanwhile: go on top of it.
			lock_site_release(d);
			path_put(p);
			p->p_mount = top;
			p->p_dentry = dentry_get(top->mv_root);
			continue;
		}
		mount_site* s = mount_site_get(d);
		if (IS_ERR(s))
			lock_site_release(d);
		// The locks (or the site) keep the under-path's objects alive.
		if (under.p_mount)
			path_put(&under);
		return s;
	}
}

void mount_unlock_site(mount_site* s)
{
	dentry* d = s->ms_dentry;
	spin_lock(&mount_seqlock.lock);
	mount_site_put_into(s, &pending_site_dentries);
	spin_unlock(&mount_seqlock.lock);
	inode_unlock(d->d_node);
	mount_tree_unlock();
}

void mount_attach(mount_entry* m, mount_entry* parent, mount_site* s, bool beneath)
{
	if (!beneath) {
		mount_set_site(parent, s, m);
		mount_hash_insert(m, parent);
		return;
	}
	// parent is the top mount of the spot: m takes its place and the top
	// goes onto m's root (s is the site of that root).
	mount_entry* top = parent;
	mount_set_site(top->me_parent, top->me_site, m);
	mount_change_site(m, s, top);
	mount_hash_insert(m, m->me_parent);
}

void mount_change_site(mount_entry* parent, mount_site* s, mount_entry* m)
{
	mount_entry* old_parent = m->me_parent;
	mount_site* old_site = mount_unhash_site(m);
	mount_set_site(parent, s, m);
	mount_hash_insert(m, parent);
	if (old_site)
		mount_site_put_into(old_site, &pending_site_dentries);
	mount_add_count(old_parent, -1);
}

int mount_ns_reserve(mount_ns* ns, mount_entry* tree)
{
	u32 max = u32(READ_ONCE(mount_max));
	if (ns->mns_count >= max)
		return -ENOSPC;
	max -= ns->mns_count;
	if (ns->mns_pending >= max)
		return -ENOSPC;
	max -= ns->mns_pending;
	u32 count = 0;
	for (mount_entry* p = tree; p; p = mount_next_in_tree(p, tree))
		count++;
	if (count > max)
		return -ENOSPC;
	ns->mns_pending += count;
	return 0;
}

namespace {

void mount_commit(mount_entry* m)
{
	mount_ns* ns = m->me_parent->me_ns;
	// Mounts already in the namespace (a spot's former top, re-attached
	// onto the new tree) stay where they are in it.
	for (mount_entry* p = m; p; p = mount_next_in_tree(p, m))
		if (!p->me_ns)
			mount_ns_add(ns, p);
	ns->mns_count += ns->mns_pending;
	ns->mns_pending = 0;
	mount_ns_touch(ns);
}

// The next copy that propagation chained on copies, taken off the chain.
mount_entry* pop_copy(hlist_head* copies)
{
	hlist_node* n = copies->first;
	if (!n)
		return nullptr;
	__hlist_del(n);
	INIT_HLIST_NODE(n);
	return container_of(n, mount_entry, me_hash_link);
}

// Hashes and commits the copies that propagation made for a tree attached
// below a shared mount (mount_seqlock held). A mount that already sits
// where a copy goes is moved onto the copy's root (root_site).
void commit_propagated(hlist_head* copies, mount_site* root_site)
{
	while (mount_entry* copy = pop_copy(copies)) {
		copy->me_view.mv_flags &= ~MNT_LOCKED;
		mount_entry* topper = mount_lookup_child(&copy->me_parent->me_view, copy->me_mountpoint);
		mount_hash_insert(copy, copy->me_parent);
		if (topper)
			mount_change_site(copy, root_site, topper);
		mount_commit(copy);
	}
}

// Takes down the copies of a failed attach (mount_seqlock held).
void undo_propagated(hlist_head* copies)
{
	while (mount_entry* copy = pop_copy(copies)) {
		copy->me_parent->me_ns->mns_pending = 0;
		mount_umount_tree(copy, UMOUNT_SYNC);
	}
}

// Moves an attached source to its new place (mount_seqlock held); the
// caller puts its former site.
void attach_moved(mount_entry* source, mount_entry* top, mount_site* s, bool beneath)
{
	(void)mount_unhash_site(source);
	mount_attach(source, top, s, beneath);
	mount_ns_touch(source->me_ns);
}

// Attaches a new (or detached) tree, which leaves its anonymous namespace
// for the destination's (mount_seqlock held).
void attach_new(mount_entry* source, mount_entry* top, mount_entry* dest, mount_site* s, mount_site* root_site,
		bool beneath)
{
	mount_ns* anon = source->me_ns;
	if (anon && anon != MNT_NS_INTERNAL) {
		for (mount_entry* q = source; q; q = mount_next_in_tree(q, source)) {
			list_del_init(&q->me_tree_link);
			q->me_ns = nullptr;
		}
		anon->mns_root = nullptr;
		anon->mns_count = 0;
	}
	if (beneath)
		mount_attach(source, top, root_site, true);
	else
		mount_attach(source, dest, s, false);
	mount_commit(source);
}

} // namespace

int mount_attach_tree(mount_entry* source, mount_entry* top, mount_site* s, int modes)
{
	bool moving = modes & ATTACH_MOVE;
	bool beneath = modes & ATTACH_BENEATH;
	// The site of the source's root: where a spot's former top goes.
	mount_site* root_site = mount_site_get(source->me_view.mv_root);
	if (IS_ERR(root_site))
		return int(PTR_ERR(root_site));
	mount_ns* ns = top->me_ns;
	int err = moving ? 0 : mount_ns_reserve(ns, source);
	mount_entry* dest = beneath ? top->me_parent : top;
	hlist_head copies = {};
	bool shared = dest->me_view.mv_flags & MNT_SHARED;
	if (!err && shared) {
		err = group_ids_invent(source, true);
		if (!err)
			err = prop_copy_to_peers(dest, s, source, &copies);
	}
	mount_hash_lock();
	if (err) {
		undo_propagated(&copies);
		ns->mns_pending = 0;
		mount_site_put_into(root_site, &pending_site_dentries);
		mount_hash_unlock();
		if (shared)
			group_ids_cleanup(source, nullptr);
		return err;
	}
	if (shared)
		for (mount_entry* q = source; q; q = mount_next_in_tree(q, source))
			q->me_view.mv_flags = (q->me_view.mv_flags | MNT_SHARED) & ~MNT_UNBINDABLE;
	if (moving)
		attach_moved(source, top, beneath ? root_site : s, beneath);
	else
		attach_new(source, top, dest, s, root_site, beneath);
	commit_propagated(&copies, root_site);
	mount_site_put_into(root_site, &pending_site_dentries);
	mount_hash_unlock();
	return 0;
}

int mount_graft(mount_entry* m, mount_entry* parent, mount_site* s)
{
	if (m->me_view.mv_sb->flags & SB_NOUSER)
		return -EINVAL;
	if (d_is_dir(s->ms_dentry) != d_is_dir(m->me_view.mv_root))
		return -ENOTDIR;
	return mount_attach_tree(m, parent, s, 0);
}

int mount_add(mount_entry* m, mount_site* s, const path* p, int mnt_flags)
{
	mnt_flags &= ~(MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED);
	mount_entry* parent = real_mount(p->p_mount);
	if (!mount_in_caller_ns(parent)) {
		if (!(mnt_flags & MNT_SHRINKABLE) || !parent->me_ns)
			return -EINVAL;
	}
	if (p->p_mount->mv_sb == m->me_view.mv_sb && p->p_mount->mv_root == p->p_dentry)
		return -EBUSY;
	if (d_is_symlink(m->me_view.mv_root))
		return -EINVAL;
	m->me_view.mv_flags = mnt_flags;
	return mount_graft(m, parent, s);
}

// ---- Unmounting ----

void mount_umount_tree(mount_entry* m, int modes)
{
	LIST_HEAD(tmp);
	if ((modes & UMOUNT_PROPAGATE) && mount_has_parent(m))
		prop_unlock_copies(m);
	for (mount_entry* p = m; p; p = mount_next_in_tree(p, m)) {
		p->me_view.mv_flags |= MNT_UMOUNT;
		if (p->me_ns && p->me_ns != MNT_NS_INTERNAL)
			list_del_init(&p->me_tree_link);
		list_add_tail(&p->me_list_link, &tmp);
	}
	for (list_links* pos = tmp.next; pos != &tmp; pos = pos->next)
		list_del_init(&container_of(pos, mount_entry, me_list_link)->me_child_link);
	if (modes & UMOUNT_PROPAGATE)
		prop_umount_copies(&tmp);
	while (!list_empty(&tmp)) {
		mount_entry* p = container_of(tmp.next, mount_entry, me_list_link);
		list_del_init(&p->me_expiry_link);
		list_del_init(&p->me_list_link);
		mount_ns* ns = p->me_ns;
		if (ns && ns != MNT_NS_INTERNAL) {
			ns->mns_count--;
			if (ns->mns_event != mount_event) {
				ns->mns_event = mount_event;
				wake_up_interruptible(&ns->mns_poll);
			}
		}
		p->me_ns = nullptr;
		if (modes & UMOUNT_SYNC)
			p->me_view.mv_flags |= MNT_SYNC_UMOUNT;
		bool disconnect = true;
		if (mount_has_parent(p) && !(modes & UMOUNT_SYNC) && (p->me_parent->me_view.mv_flags & MNT_UMOUNT))
			disconnect = !((modes & UMOUNT_CONNECTED) || (p->me_view.mv_flags & MNT_LOCKED));
		if (mount_has_parent(p)) {
			mount_entry* parent = p->me_parent;
			mount_add_count(parent, -1);
			if (!disconnect) {
				list_add_tail(&p->me_child_link, &parent->me_children);
			} else {
				mount_site* s = mount_unhash_site(p);
				if (s)
					mount_site_put_into(s, &pending_site_dentries);
			}
		}
		prop_change_type(p, MS_PRIVATE);
		if (disconnect)
			list_add_tail(&p->me_list_link, &pending_unmounted);
	}
}

// ---- Copies and moves ----

namespace {

// The last mount of m's subtree in pre-order.
mount_entry* last_in_subtree(mount_entry* m)
{
	while (!list_empty(&m->me_children))
		m = container_of(m->me_children.prev, mount_entry, me_child_link);
	return m;
}

} // namespace

bool mount_has_locked_children(mount_entry* m, dentry* d)
{
	for (list_links* pos = m->me_children.next; pos != &m->me_children; pos = pos->next) {
		mount_entry* child = container_of(pos, mount_entry, me_child_link);
		if ((child->me_view.mv_flags & MNT_LOCKED) && is_subdir(child->me_mountpoint, d))
			return true;
	}
	return false;
}

mount_entry* mount_copy_tree(mount_entry* root, dentry* d, int flags)
{
	if (!(flags & CL_COPY_UNBINDABLE) && (root->me_view.mv_flags & MNT_UNBINDABLE))
		return static_cast<mount_entry*>(ERR_PTR(-EINVAL));
	mount_entry* res = mount_clone(root, d, flags);
	if (IS_ERR(res))
		return res;
	res->me_mountpoint = root->me_mountpoint;
	int err = 0;
	for (list_links* c = root->me_children.next; !err && c != &root->me_children; c = c->next) {
		mount_entry* child = container_of(c, mount_entry, me_child_link);
		if (!is_subdir(child->me_mountpoint, d))
			continue;
		mount_entry* p = root;
		mount_entry* q = res;
		for (mount_entry* s = child; s; s = mount_next_in_tree(s, child)) {
			if (!(flags & CL_COPY_UNBINDABLE) && (s->me_view.mv_flags & MNT_UNBINDABLE)) {
				if (s->me_view.mv_flags & MNT_LOCKED) {
					err = -EPERM;
					break;
				}
				s = last_in_subtree(s); // skipped with everything below it
				continue;
			}
			while (p != s->me_parent) {
				p = p->me_parent;
				q = q->me_parent;
			}
			mount_entry* copy = mount_clone(s, s->me_view.mv_root, flags);
			if (IS_ERR(copy)) {
				err = int(PTR_ERR(copy));
				break;
			}
			mount_hash_lock();
			mount_attach(copy, q, s->me_site, false);
			mount_hash_unlock();
			p = s;
			q = copy;
		}
	}
	if (err) {
		mount_hash_lock();
		mount_umount_tree(res, UMOUNT_SYNC);
		mount_hash_unlock();
		return static_cast<mount_entry*>(ERR_PTR(err));
	}
	return res;
}

mount_entry* mount_bind_copy(const path* p, bool recurse)
{
	mount_entry* m = real_mount(p->p_mount);
	if (m->me_view.mv_flags & MNT_UNBINDABLE)
		return static_cast<mount_entry*>(ERR_PTR(-EINVAL));
	if (!mount_in_caller_ns(m))
		return static_cast<mount_entry*>(ERR_PTR(-EINVAL));
	if (!recurse && mount_has_locked_children(m, p->p_dentry))
		return static_cast<mount_entry*>(ERR_PTR(-EINVAL));
	mount_entry* copy = recurse ? mount_copy_tree(m, p->p_dentry, CL_COPY_MNT_NS_FILE)
				    : mount_clone(m, p->p_dentry, 0);
	if (!IS_ERR(copy))
		copy->me_view.mv_flags &= ~MNT_LOCKED;
	return copy;
}

namespace {

bool tree_has_unbindable(mount_entry* m)
{
	for (mount_entry* q = m; q; q = mount_next_in_tree(q, m))
		if (q->me_view.mv_flags & MNT_UNBINDABLE)
			return true;
	return false;
}

// True when a is b or one of b's ancestors.
bool is_ancestor_or_self(const mount_entry* a, mount_entry* b)
{
	for (mount_entry* q = b;; q = q->me_parent) {
		if (q == a)
			return true;
		if (!mount_has_parent(q))
			return false;
	}
}

// The checks of a move beneath the top mount p of a spot (site s): p must
// be a root-path, unlocked, non-root mount whose parent's propagation would
// not put copies on top of p or of the moved mount.
int beneath_checks(const path* from, const path* to, mount_entry* old, mount_entry* p, mount_site* s,
		   const mount_view* caller_root)
{
	if (!mount_has_parent(p) || to->p_dentry != p->me_view.mv_root)
		return -EINVAL;
	if ((p->me_view.mv_flags & MNT_LOCKED) || path_has_mount_on_top(from))
		return -EINVAL;
	if (&p->me_view == caller_root || p->me_parent == p->me_ns->mns_root)
		return -EINVAL;
	if (is_ancestor_or_self(p, old))
		return -EINVAL;
	if (prop_would_cover(p->me_parent, p, s) || prop_would_cover(p->me_parent, old, s))
		return -EINVAL;
	return 0;
}

// The checks of moving old (the mount of from) onto to's spot, in order.
int move_checks(const path* from, const path* to, mount_entry* old, mount_entry* p)
{
	bool attached = mount_has_parent(old);
	if (!mount_in_caller_ns(p) || !mount_is_mounted(&old->me_view))
		return -EINVAL;
	if (attached ? !mount_in_caller_ns(old) : old->me_ns->mns_id != 0)
		return -EINVAL;
	if (old->me_view.mv_flags & MNT_LOCKED)
		return -EINVAL;
	if (from->p_dentry != old->me_view.mv_root)
		return -EINVAL;
	if (d_is_dir(to->p_dentry) != d_is_dir(from->p_dentry))
		return -EINVAL;
	// Moving out of a shared mount would need the move propagated to its
	// peers too.
	if (attached && (old->me_parent->me_view.mv_flags & MNT_SHARED))
		return -EINVAL;
	return 0;
}

} // namespace

int mount_move(const path* from, path* to, bool beneath, const mount_view* caller_root)
{
	mount_site* site = mount_lock_site(to, beneath);
	if (IS_ERR(site))
		return int(PTR_ERR(site));
	mount_entry* old = real_mount(from->p_mount);
	mount_entry* top = real_mount(to->p_mount);
	mount_entry* p = top;
	bool attached = mount_has_parent(old);
	mount_entry* old_parent = old->me_parent;
	mount_site* old_site = old->me_site;
	mount_ns* anon = attached ? nullptr : old->me_ns;
	int modes = attached ? ATTACH_MOVE : 0;
	int err = move_checks(from, to, old, p);
	if (!err && beneath) {
		err = beneath_checks(from, to, old, p, site, caller_root);
		p = p->me_parent;
		modes |= ATTACH_BENEATH;
	}
	// An unbindable mount cannot receive the copies a shared spot makes.
	if (!err && (p->me_view.mv_flags & MNT_SHARED) && tree_has_unbindable(old))
		err = -EINVAL;
	if (!err && is_ancestor_or_self(old, p))
		err = -ELOOP;
	if (!err)
		err = mount_attach_tree(old, top, site, modes);
	if (!err) {
		list_del_init(&old->me_expiry_link);
		if (attached && old_site) {
			spin_lock(&mount_seqlock.lock);
			mount_site_put_into(old_site, &pending_site_dentries);
			spin_unlock(&mount_seqlock.lock);
		}
	}
	mount_unlock_site(site);
	if (!err && attached)
		mount_add_count(old_parent, -1);
	if (!err && anon)
		mount_ns_put(anon); // empty now
	return err;
}

void mount_swap_root(mount_entry* new_mnt, mount_entry* root, mount_entry* old, mount_site* site)
{
	mount_hash_lock();
	mount_site* new_site = mount_unhash_site(new_mnt);
	if (new_site)
		mount_site_put_into(new_site, &pending_site_dentries);
	mount_entry* root_parent = root->me_parent;
	mount_site* root_site = mount_unhash_site(root);
	if (root->me_view.mv_flags & MNT_LOCKED) {
		new_mnt->me_view.mv_flags |= MNT_LOCKED;
		root->me_view.mv_flags &= ~MNT_LOCKED;
	}
	mount_attach(root, old, site, false);
	mount_attach(new_mnt, root_parent, root_site, false);
	mount_add_count(root_parent, -1); // root's hold on it passed to new_mnt
	mount_ns_touch(root->me_ns);
	list_del_init(&new_mnt->me_expiry_link);
	mount_site_put_into(root_site, &pending_site_dentries);
	mount_hash_unlock();
}

bool may_umount_tree(mount_view* v)
{
	mount_entry* m = real_mount(v);
	int actual = 0, minimum = 0;
	SpinGuard guard(mount_seqlock.lock);
	for (mount_entry* p = m; p; p = mount_next_in_tree(p, m)) {
		actual += mount_count(p);
		minimum += 2;
	}
	return actual <= minimum;
}

bool may_umount(mount_view* v)
{
	down_read(&mount_tree_sem);
	bool ok;
	{
		SpinGuard guard(mount_seqlock.lock);
		ok = !prop_tree_busy(real_mount(v), 2);
	}
	up_read(&mount_tree_sem);
	return ok;
}

namespace {

// Moves the idle childless shrinkable mounts of parent's tree to the
// graveyard; true when it found any.
bool select_submounts(mount_entry* parent, list_links* graveyard)
{
	bool found = false;
	mount_entry* this_parent = parent;
	list_links* next = this_parent->me_children.next;
	for (;;) {
		while (next != &this_parent->me_children) {
			mount_entry* m = container_of(next, mount_entry, me_child_link);
			next = next->next;
			if (!(m->me_view.mv_flags & MNT_SHRINKABLE))
				continue;
			if (!list_empty(&m->me_children)) {
				this_parent = m;
				next = m->me_children.next;
				continue;
			}
			if (!prop_tree_busy(m, 1)) {
				list_del(&m->me_expiry_link);
				list_add_tail(&m->me_expiry_link, graveyard);
				found = true;
			}
		}
		if (this_parent == parent)
			return found;
		next = this_parent->me_child_link.next;
		this_parent = this_parent->me_parent;
	}
}

} // namespace

void mount_shrink_submounts(mount_entry* m)
{
	LIST_HEAD(graveyard);
	while (select_submounts(m, &graveyard)) {
		while (!list_empty(&graveyard)) {
			mount_entry* dead = container_of(graveyard.next, mount_entry, me_expiry_link);
			mount_ns_touch(dead->me_ns);
			mount_umount_tree(dead, UMOUNT_PROPAGATE | UMOUNT_SYNC);
		}
	}
}

int mount_do_umount(mount_entry* m, int flags)
{
	constexpr int UMOUNT_DETACH = 0x2;
	mount_tree_lock();
	mount_hash_lock();
	int ret = -EINVAL;
	// A namespace root stays (with nothing to fall back on, the namespace
	// would lose its tree); so do locked mounts.
	if (mount_has_parent(m) && !(m->me_view.mv_flags & MNT_LOCKED)) {
		mount_event++;
		bool attached = mount_is_mounted(&m->me_view) || !list_empty(&m->me_list_link);
		ret = 0;
		if (flags & UMOUNT_DETACH) {
			if (attached)
				mount_umount_tree(m, UMOUNT_PROPAGATE);
		} else {
			mount_shrink_submounts(m);
			if (prop_tree_busy(m, 2))
				ret = -EBUSY;
			else if (attached)
				mount_umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
		}
	}
	mount_hash_unlock();
	mount_tree_unlock();
	return ret;
}

void detach_mounts_of_dentry(dentry* d)
{
	mount_tree_lock();
	mount_hash_lock();
	hlist_node* n;
	mount_site* s = mount_site_lookup(d);
	if (s) {
		mount_event++;
		while ((n = s->ms_mounts.first) != nullptr) {
			mount_entry* m = container_of(n, mount_entry, me_site_link);
			if (m->me_view.mv_flags & MNT_UMOUNT) {
				mount_site* old = mount_unhash_site(m);
				if (old)
					mount_site_put_into(old, &pending_site_dentries);
				list_add_tail(&m->me_list_link, &pending_unmounted);
			} else {
				mount_umount_tree(m, UMOUNT_CONNECTED);
			}
		}
		mount_site_put_into(s, &pending_site_dentries);
	}
	mount_hash_unlock();
	mount_tree_unlock();
}

bool dentry_is_local_mountpoint(dentry* d)
{
	if (!d_mountpoint(d) || !init_mount_ns)
		return false;
	down_read(&mount_tree_sem);
	bool found = false;
	for (list_links* pos = init_mount_ns->mns_mounts.next; pos != &init_mount_ns->mns_mounts; pos = pos->next)
		if (container_of(pos, mount_entry, me_tree_link)->me_mountpoint == d &&
		    mount_has_parent(container_of(pos, mount_entry, me_tree_link))) {
			found = true;
			break;
		}
	up_read(&mount_tree_sem);
	return found;
}

bool path_has_mount_on_top(const path* p)
{
	if (!d_mountpoint(p->p_dentry))
		return false;
	{
		RcuReadGuard rcu;
		unsigned int seq = raw_read_seqcount(&mount_seqlock.seq);
		bool found = mount_lookup_child(p->p_mount, p->p_dentry) != nullptr;
		if (!(seq & 1) && !read_seqcount_retry(&mount_seqlock.seq, seq))
			return found;
	}
	SpinGuard guard(mount_seqlock.lock);
	return mount_lookup_child(p->p_mount, p->p_dentry) != nullptr;
}

} // namespace tarvo
