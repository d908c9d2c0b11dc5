// Dentry lifetime: the last reference either keeps an entry cached on its
// super block's LRU or kills it (and then its parent, up the chain); the
// reclaim paths (prune, whole-super-block and subtree shrinking), the
// locked tree walk they use, and the unmount-time teardown.
#include "dcache_internal.h"

#include <tarvo/bug.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>

namespace tarvo {

// ---- LRU membership (entry lock held) ----

void dentry_lru_add(dentry* d)
{
	fs_lru* lru = &d->d_super->dentry_lru;
	d->d_state_flags |= DN_ON_LRU;
	atomic_inc(&dentry_stat_unused);
	if (d_is_negative(d))
		atomic_inc(&dentry_stat_negative);
	SpinGuard guard(lru->lock);
	list_add_tail(&d->d_lru_link, &lru->items);
	lru->count++;
}

void dentry_lru_del(dentry* d)
{
	fs_lru* lru = &d->d_super->dentry_lru;
	d->d_state_flags &= ~DN_ON_LRU;
	atomic_dec(&dentry_stat_unused);
	if (d_is_negative(d))
		atomic_dec(&dentry_stat_negative);
	SpinGuard guard(lru->lock);
	list_del_init(&d->d_lru_link);
	lru->count--;
}

namespace {

// Puts d on a private dispose list (entry locked).
void dentry_to_dispose_list(dentry* d, list_links* list)
{
	if (d->d_state_flags & DN_ON_SHRINK_LIST)
		return;
	if (d->d_state_flags & DN_ON_LRU)
		dentry_lru_del(d);
	d->d_state_flags |= DN_ON_LRU | DN_ON_SHRINK_LIST;
	atomic_inc(&dentry_stat_unused);
	list_add(&d->d_lru_link, list);
}

void dentry_off_dispose_list(dentry* d)
{
	d->d_state_flags &= ~(DN_ON_LRU | DN_ON_SHRINK_LIST);
	atomic_dec(&dentry_stat_unused);
	list_del_init(&d->d_lru_link);
}

// Whether an entry whose count reached 0 stays cached. Without the lock
// the answer "keep" is only given when nothing needs changing.
bool dentry_retain(dentry* d, bool locked)
{
	u32 flags = READ_ONCE(d->d_state_flags);
	if (d_unhashed(d) || (flags & DN_DISCONNECTED))
		return false;
	if (flags & DN_DELETE_OP) {
		if (!locked || d->d_op_table->d_delete(d))
			return false;
	}
	if (flags & DN_DONT_CACHE)
		return false;
	if (!(flags & DN_ON_LRU)) {
		if (!locked)
			return false;
		dentry_lru_add(d);
		return true;
	}
	if (!(flags & DN_REFERENCED)) {
		if (!locked)
			return false;
		d->d_state_flags |= DN_REFERENCED;
	}
	return true;
}

// With the entry locked and its count 0, also lock its inode (inode lock
// first). False (both unlocked but the entry) when someone took a reference.
bool dentry_lock_for_kill(dentry* d)
{
	if (d->d_ref.count)
		return false;
	inode* i = d->d_node;
	if (!i || spin_trylock(&i->lock))
		return true;
	for (;;) {
		spin_unlock(&d->d_ref.lock);
		spin_lock(&i->lock);
		spin_lock(&d->d_ref.lock);
		if (d->d_node == i)
			break;
		spin_unlock(&i->lock);
		i = d->d_node;
		if (!i)
			break;
	}
	if (!d->d_ref.count)
		return true;
	if (i)
		spin_unlock(&i->lock);
	return false;
}

// Unbinds the inode (entry and inode locked); unlocks both.
void dentry_drop_inode(dentry* d)
{
	inode* i = d->d_node;
	write_seqcount_begin(&d->d_change_seq);
	bool counted = (d->d_state_flags & (DN_ON_LRU | DN_ON_SHRINK_LIST)) == DN_ON_LRU;
	dentry_set_type(d, DN_TYPE_NEGATIVE);
	if (counted)
		atomic_inc(&dentry_stat_negative);
	d->d_node = nullptr;
	__hlist_del(&d->d_alias_link);
	INIT_HLIST_NODE(&d->d_alias_link);
	write_seqcount_end(&d->d_change_seq);
	spin_unlock(&d->d_ref.lock);
	spin_unlock(&i->lock);
	if (d->d_op_table && d->d_op_table->iput)
		d->d_op_table->iput(d, i);
	else
		iput(i);
}

// Kills d (entry and inode locked). Returns the parent, locked with count
// 0, when this dropped the parent's last reference; else none.
dentry* dentry_teardown(dentry* d)
{
	d->d_ref.count = -128; // dead
	if (d->d_state_flags & DN_PRUNE_OP)
		d->d_op_table->prune(d);
	if ((d->d_state_flags & (DN_ON_LRU | DN_ON_SHRINK_LIST)) == DN_ON_LRU)
		dentry_lru_del(d);
	__d_drop(d);
	if (d->d_node)
		dentry_drop_inode(d);
	else
		spin_unlock(&d->d_ref.lock);
	atomic_dec(&dentry_stat_total);
	if (d->d_op_table && d->d_op_table->release)
		d->d_op_table->release(d);

	dentry* parent = nullptr;
	if (!IS_ROOT(d)) {
		parent = d->d_parent_entry;
		spin_lock(&parent->d_ref.lock);
	}
	spin_lock(&d->d_ref.lock);
	d->d_state_flags |= DN_KILLED;
	if (parent && !hlist_unhashed(&d->d_sibling_link)) {
		// A walk resuming from d must skip the cursors that follow it.
		hlist_node* next = d->d_sibling_link.next;
		__hlist_del(&d->d_sibling_link);
		while (next && (container_of(next, dentry, d_sibling_link)->d_state_flags & DN_CURSOR))
			next = next->next;
		d->d_sibling_link.next = next;
		d->d_sibling_link.pprev = nullptr;
	}
	bool on_list = d->d_state_flags & DN_ON_SHRINK_LIST;
	spin_unlock(&d->d_ref.lock);
	if (!on_list)
		dentry_free_memory(d);
	if (!parent)
		return nullptr;
	if (--parent->d_ref.count) {
		spin_unlock(&parent->d_ref.lock);
		return nullptr;
	}
	return parent;
}

// Kills d and, while each parent drops to 0 and is not retained, the parents.
void dentry_teardown_chain(dentry* d)
{
	while ((d = dentry_teardown(d)) != nullptr) {
		if (dentry_retain(d, true) || !dentry_lock_for_kill(d)) {
			spin_unlock(&d->d_ref.lock);
			return;
		}
	}
}

} // namespace

// ---- References ----

dentry* dentry_get(dentry* d)
{
	if (d)
		lockref_get(&d->d_ref);
	return d;
}

void dput(dentry* d)
{
	if (!d)
		return;
	int left = lockref_put_return(&d->d_ref);
	if (left > 0)
		return;
	if (left == 0) {
		RcuReadGuard rcu;
		if (dentry_retain(d, false))
			return;
		spin_lock(&d->d_ref.lock);
	} else {
		// The lock was held: fall back to it.
		spin_lock(&d->d_ref.lock);
		if (WARN_ON(d->d_ref.count <= 0)) {
			spin_unlock(&d->d_ref.lock);
			return;
		}
		if (--d->d_ref.count) {
			spin_unlock(&d->d_ref.lock);
			return;
		}
	}
	if (d->d_ref.count || dentry_retain(d, true) || !dentry_lock_for_kill(d)) {
		spin_unlock(&d->d_ref.lock);
		return;
	}
	dentry_teardown_chain(d);
}

dentry* dget_parent(dentry* d)
{
	{
		RcuReadGuard rcu;
		unsigned int seq = raw_read_seqcount(&d->d_change_seq) & ~1u;
		dentry* parent = READ_ONCE(d->d_parent_entry);
		if (lockref_get_not_zero(&parent->d_ref)) {
			if (!read_seqcount_retry(&d->d_change_seq, seq))
				return parent;
			dput(parent);
		}
	}
	for (;;) {
		dentry* parent = READ_ONCE(d->d_parent_entry);
		spin_lock(&parent->d_ref.lock);
		if (parent != READ_ONCE(d->d_parent_entry)) {
			spin_unlock(&parent->d_ref.lock);
			continue;
		}
		WARN_ON(!parent->d_ref.count);
		parent->d_ref.count++;
		spin_unlock(&parent->d_ref.lock);
		return parent;
	}
}

void dput_into_list(dentry* d, list_links* dispose)
{
	if (lockref_put_or_lock(&d->d_ref))
		return;
	// Locked with the count at 1.
	d->d_ref.count--;
	if (dentry_retain(d, true)) {
		spin_unlock(&d->d_ref.lock);
		return;
	}
	dentry_to_dispose_list(d, dispose);
	spin_unlock(&d->d_ref.lock);
}

void dispose_dentry_list(list_links* dispose)
{
	while (!list_empty(dispose)) {
		dentry* d = container_of(dispose->prev, dentry, d_lru_link);
		spin_lock(&d->d_ref.lock);
		if (!dentry_lock_for_kill(d)) {
			bool killed = d->d_state_flags & DN_KILLED;
			dentry_off_dispose_list(d);
			spin_unlock(&d->d_ref.lock);
			if (killed)
				dentry_free_memory(d);
			continue;
		}
		dentry_off_dispose_list(d);
		dentry_teardown_chain(d);
	}
}

// ---- LRU reclaim ----

namespace {

enum lru_verdict { LRU_REMOVED, LRU_ROTATE, LRU_SKIP };

lru_verdict lru_isolate_for_prune(dentry* d, list_links* dispose)
{
	if (!spin_trylock(&d->d_ref.lock))
		return LRU_SKIP;
	lru_verdict v = LRU_REMOVED;
	if (d->d_ref.count) {
		// In use: drop it from the LRU, the next release re-adds it.
		d->d_state_flags &= ~DN_ON_LRU;
		atomic_dec(&dentry_stat_unused);
		if (d_is_negative(d))
			atomic_dec(&dentry_stat_negative);
		list_del_init(&d->d_lru_link);
	} else if (d->d_state_flags & DN_REFERENCED) {
		d->d_state_flags &= ~DN_REFERENCED;
		v = LRU_ROTATE;
	} else {
		if (d_is_negative(d))
			atomic_dec(&dentry_stat_negative);
		d->d_state_flags |= DN_ON_SHRINK_LIST;
		list_move(&d->d_lru_link, dispose);
	}
	spin_unlock(&d->d_ref.lock);
	return v;
}

lru_verdict lru_isolate_for_flush(dentry* d, list_links* dispose)
{
	if (!spin_trylock(&d->d_ref.lock))
		return LRU_SKIP;
	if (d_is_negative(d))
		atomic_dec(&dentry_stat_negative);
	d->d_state_flags |= DN_ON_SHRINK_LIST;
	list_move(&d->d_lru_link, dispose);
	spin_unlock(&d->d_ref.lock);
	return LRU_REMOVED;
}

// Walks up to nr entries from the LRU head with `isolate`; returns the
// number removed.
unsigned long dentry_lru_walk(vfs_superblock* sb, unsigned long nr, list_links* dispose,
			      lru_verdict (*isolate)(dentry*, list_links*))
{
	fs_lru* lru = &sb->dentry_lru;
	unsigned long removed = 0;
	SpinGuard guard(lru->lock);
	list_links* pos = lru->items.next;
	while (nr-- && pos != &lru->items) {
		list_links* next = pos->next;
		dentry* d = container_of(pos, dentry, d_lru_link);
		switch (isolate(d, dispose)) {
		case LRU_REMOVED:
			lru->count--;
			removed++;
			break;
		case LRU_ROTATE:
			list_move_tail(pos, &lru->items);
			break;
		case LRU_SKIP:
			break;
		}
		pos = next;
	}
	return removed;
}

} // namespace

unsigned long dentry_prune_sb(vfs_superblock* sb, unsigned long nr_to_scan)
{
	LIST_HEAD(dispose);
	unsigned long freed = dentry_lru_walk(sb, nr_to_scan, &dispose, lru_isolate_for_prune);
	dispose_dentry_list(&dispose);
	return freed;
}

void shrink_dcache_sb(vfs_superblock* sb)
{
	do {
		LIST_HEAD(dispose);
		(void)dentry_lru_walk(sb, 1024, &dispose, lru_isolate_for_flush);
		dispose_dentry_list(&dispose);
	} while (READ_ONCE(sb->dentry_lru.count) > 0);
}

void d_prune_aliases(inode* i)
{
	LIST_HEAD(dispose);
	spin_lock(&i->lock);
	for (hlist_node* n = i->aliases.first; n; n = n->next) {
		dentry* d = container_of(n, dentry, d_alias_link);
		spin_lock(&d->d_ref.lock);
		if (!d->d_ref.count)
			dentry_to_dispose_list(d, &dispose);
		spin_unlock(&d->d_ref.lock);
	}
	spin_unlock(&i->lock);
	dispose_dentry_list(&dispose);
}

// ---- The locked tree walk ----

void dentry_tree_walk(dentry* root, void* data, d_walk_ret (*enter)(void* data, dentry* d))
{
	bool holding_rename = false;
	unsigned int seq = rename_lock_read_begin();
again:
	dentry* dir = root;
	spin_lock(&dir->d_ref.lock);
	bool retry = true;
	switch (enter(data, dir)) {
	case D_WALK_QUIT:
	case D_WALK_SKIP:
		goto out_unlock;
	case D_WALK_NORETRY:
		retry = false;
		break;
	case D_WALK_CONTINUE:
		break;
	}
	{
		hlist_node* next = dir->d_child_list.first;
	resume:
		while (next) {
			dentry* d = container_of(next, dentry, d_sibling_link);
			next = next->next;
			if (d->d_state_flags & DN_CURSOR)
				continue;
			spin_lock(&d->d_ref.lock);
			switch (enter(data, d)) {
			case D_WALK_QUIT:
				spin_unlock(&d->d_ref.lock);
				goto out_unlock;
			case D_WALK_NORETRY:
				retry = false;
				break;
			case D_WALK_SKIP:
				spin_unlock(&d->d_ref.lock);
				continue;
			case D_WALK_CONTINUE:
				break;
			}
			if (d->d_child_list.first) {
				spin_unlock(&dir->d_ref.lock);
				dir = d;
				next = d->d_child_list.first;
				goto resume;
			}
			spin_unlock(&d->d_ref.lock);
		}
		// End of a directory: go back up to the parent.
		if (dir != root) {
			dentry* child = dir;
			dir = child->d_parent_entry;
			spin_unlock(&child->d_ref.lock);
			spin_lock(&dir->d_ref.lock);
			if (!holding_rename && rename_lock_read_retry(seq))
				goto rename_retry;
			// Resume after child, skipping killed siblings.
			next = child->d_sibling_link.next;
			while (next && (container_of(next, dentry, d_sibling_link)->d_state_flags & DN_KILLED))
				next = next->next;
			goto resume;
		}
		if (!holding_rename && rename_lock_read_retry(seq))
			goto rename_retry;
	}
out_unlock:
	spin_unlock(&dir->d_ref.lock);
	if (holding_rename)
		spin_unlock(&rename_lock.lock);
	return;

rename_retry:
	spin_unlock(&dir->d_ref.lock);
	if (!retry)
		return;
	holding_rename = true;
	spin_lock(&rename_lock.lock);
	goto again;
}

// ---- Subtree shrinking ----

namespace {

struct select_data {
	dentry* start;
	dentry* victim;
	list_links dispose;
	long found;
};

d_walk_ret select_collect(void* p, dentry* d)
{
	auto* data = static_cast<select_data*>(p);
	if (d == data->start)
		return D_WALK_CONTINUE;
	if (d->d_state_flags & DN_ON_SHRINK_LIST) {
		data->found++;
	} else if (d->d_ref.count == 0) {
		dentry_to_dispose_list(d, &data->dispose);
		data->found++;
	} else if (d->d_ref.count < 0) {
		data->found++;
	}
	if (!list_empty(&data->dispose))
		return need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
	return D_WALK_CONTINUE;
}

d_walk_ret select_collect_victim(void* p, dentry* d)
{
	auto* data = static_cast<select_data*>(p);
	if (d == data->start)
		return D_WALK_CONTINUE;
	if (d->d_state_flags & DN_ON_SHRINK_LIST) {
		if (!d->d_ref.count) {
			data->victim = d;
			return D_WALK_QUIT;
		}
	} else if (d->d_ref.count == 0) {
		dentry_to_dispose_list(d, &data->dispose);
	}
	if (!list_empty(&data->dispose))
		return need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
	return D_WALK_CONTINUE;
}

} // namespace

void shrink_dcache_parent(dentry* parent)
{
	for (;;) {
		select_data data{ parent, nullptr, {}, 0 };
		INIT_LIST_HEAD(&data.dispose);
		dentry_tree_walk(parent, &data, select_collect);
		if (!list_empty(&data.dispose)) {
			dispose_dentry_list(&data.dispose);
			continue;
		}
		cond_resched();
		if (!data.found)
			break;
		data.victim = nullptr;
		dentry_tree_walk(parent, &data, select_collect_victim);
		if (data.victim) {
			// Another reclaimer's list holds it: kill it here; that
			// owner then only frees the memory (DN_KILLED).
			dentry* v = data.victim;
			spin_lock(&v->d_ref.lock);
			if (!v->d_ref.count && dentry_lock_for_kill(v))
				dentry_teardown_chain(v);
			else
				spin_unlock(&v->d_ref.lock);
		}
		dispose_dentry_list(&data.dispose);
	}
}

// ---- Tree kill and unmount teardown ----

void dentry_tree_kill(dentry* root)
{
	dentry_tree_walk(root, root, [](void* data, dentry* d) {
		if (d == data)
			return D_WALK_CONTINUE;
		if (d_unhashed(d) || d_is_negative(d))
			return D_WALK_SKIP;
		if (!(d->d_state_flags & DN_TREE_KILL)) {
			d->d_state_flags |= DN_TREE_KILL;
			d->d_ref.count--;
		}
		return D_WALK_CONTINUE;
	});
}

namespace {

d_walk_ret umount_check(void* data, dentry* d)
{
	auto* start = static_cast<dentry*>(data);
	if (d->d_child_list.first)
		return D_WALK_CONTINUE;
	if (d == start && d->d_ref.count == 1)
		return D_WALK_CONTINUE;
	inode* i = d->d_node;
	pr_err("BUG: Dentry %p{i=%lx,n=%s}  still in use (%d) [unmount of %s %s]\n", static_cast<void*>(d),
	       i ? static_cast<unsigned long>(i->ino) : 0ul, d->d_qname.chars, d->d_ref.count,
	       d->d_super->fs_type->name, d->d_super->id);
	return D_WALK_CONTINUE;
}

void dentry_tree_drop(dentry* d)
{
	shrink_dcache_parent(d);
	dentry_tree_walk(d, d, umount_check);
	d_drop(d);
	dput(d);
}

} // namespace

void dcache_umount_teardown(vfs_superblock* sb)
{
	dentry* root = sb->root;
	sb->root = nullptr;
	if (root)
		dentry_tree_drop(root);
	while (hlist_bl_first(&sb->anon_roots)) {
		dentry* d = dentry_get(container_of(hlist_bl_first(&sb->anon_roots), dentry, d_hash_link));
		dentry_tree_drop(d);
	}
}

// ---- Mount points ----

int dentry_set_mounted(dentry* d)
{
	int ret = -ENOENT;
	rename_lock_write_begin();
	for (dentry* p = d->d_parent_entry; !IS_ROOT(p); p = p->d_parent_entry) {
		if (d_unhashed(p))
			goto out;
	}
	spin_lock(&d->d_ref.lock);
	if (!d_unlinked(d)) {
		ret = -EBUSY;
		if (!d_mountpoint(d)) {
			d->d_state_flags |= DN_MOUNTED;
			ret = 0;
		}
	}
	spin_unlock(&d->d_ref.lock);
out:
	rename_lock_write_end();
	return ret;
}

namespace {

struct submount_check {
	const path* p;
	int found;
};

} // namespace

int path_has_submounts(const path* p)
{
	submount_check data{ p, 0 };
	spin_lock(&mount_seqlock.lock);
	dentry_tree_walk(p->p_dentry, &data, [](void* arg, dentry* d) {
		auto* c = static_cast<submount_check*>(arg);
		if (!d_mountpoint(d))
			return D_WALK_CONTINUE;
		mount_entry* m = mount_lookup_child(c->p->p_mount, d);
		if (m && !(m->me_view.mv_flags & MNT_SYNC_UMOUNT)) {
			c->found = 1;
			return D_WALK_QUIT;
		}
		return D_WALK_CONTINUE;
	});
	spin_unlock(&mount_seqlock.lock);
	return data.found;
}

void d_invalidate(dentry* d)
{
	spin_lock(&d->d_ref.lock);
	if (d_unhashed(d)) {
		spin_unlock(&d->d_ref.lock);
		return;
	}
	__d_drop(d);
	spin_unlock(&d->d_ref.lock);
	if (!d->d_node)
		return;
	shrink_dcache_parent(d);
	bool found_any = false;
	for (;;) {
		dentry* mounted = nullptr;
		dentry_tree_walk(d, &mounted, [](void* arg, dentry* e) {
			if (!d_mountpoint(e))
				return D_WALK_CONTINUE;
			e->d_ref.count++;
			*static_cast<dentry**>(arg) = e;
			return D_WALK_QUIT;
		});
		if (!mounted)
			break;
		found_any = true;
		if (d_mountpoint(mounted))
			detach_mounts_of_dentry(mounted);
		dput(mounted);
	}
	if (found_any)
		shrink_dcache_parent(d);
}

} // namespace tarvo
