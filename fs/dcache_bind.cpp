// Binding inodes to dentries (instantiation, adds that end a lookup,
// splicing a directory alias into place, roots and disconnected aliases)
// and moving dentries under rename_lock.
#include "dcache_internal.h"

#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

// Sets the inode and type (entry lock held, inode lock held).
void dentry_bind_inode(dentry* d, inode* i)
{
	u32 type = dentry_type_for_inode(i);
	if ((d->d_state_flags & (DN_ON_LRU | DN_ON_SHRINK_LIST)) == DN_ON_LRU)
		atomic_dec(&dentry_stat_negative);
	hlist_add_head(&d->d_alias_link, &i->aliases);
	write_seqcount_begin(&d->d_change_seq);
	dentry_set_type(d, type);
	WRITE_ONCE(d->d_node, i);
	write_seqcount_end(&d->d_change_seq);
}

// Adds d to the hash with inode i (or negative); i->lock held when i is
// given. Ends an in-lookup entry's lookup. Unlocks the inode.
void dentry_add_locked(dentry* d, inode* i)
{
	spin_lock(&d->d_ref.lock);
	inode* dir = nullptr;
	u32 dir_start = 0;
	if (d->d_state_flags & DN_IN_LOOKUP) {
		dir = d->d_parent_entry->d_node;
		dir_start = dir_add_begin(dir);
		__d_lookup_unhash_wake(d);
	}
	if (i)
		dentry_bind_inode(d, i);
	hlist_bl_head* b = dcache_bucket(d->d_qname.hash);
	hlist_bl_lock(b);
	hlist_bl_add_head_rcu(&d->d_hash_link, b);
	hlist_bl_unlock(b);
	if (dir)
		dir_add_end(dir, dir_start);
	spin_unlock(&d->d_ref.lock);
	if (i)
		spin_unlock(&i->lock);
}

} // namespace

void d_instantiate(dentry* d, inode* i)
{
	WARN_ON(!hlist_unhashed(&d->d_alias_link));
	if (!i)
		return;
	WARN_ON(d->d_state_flags & DN_IN_LOOKUP);
	spin_lock(&i->lock);
	spin_lock(&d->d_ref.lock);
	dentry_bind_inode(d, i);
	spin_unlock(&d->d_ref.lock);
	spin_unlock(&i->lock);
}

void d_instantiate_new(dentry* d, inode* i)
{
	BUG_ON(!i);
	d_instantiate(d, i);
	unlock_new_inode(i);
}

void d_mark_tmpfile(file* f, inode* i)
{
	dentry* d = f->f_location.p_dentry;
	BUG_ON(d->d_qname.chars != reinterpret_cast<const char*>(d->d_iname) || !hlist_unhashed(&d->d_alias_link) ||
	       !d_unhashed(d) || IS_ROOT(d));
	spin_lock(&d->d_parent_entry->d_ref.lock);
	spin_lock(&d->d_ref.lock);
	int len = snprintf(reinterpret_cast<char*>(d->d_iname), DNAME_INLINE_LEN, "#%llu",
			   static_cast<unsigned long long>(i->ino));
	WRITE_ONCE(d->d_qname.length, static_cast<u32>(len));
	spin_unlock(&d->d_ref.lock);
	spin_unlock(&d->d_parent_entry->d_ref.lock);
}

void d_tmpfile(file* f, inode* i)
{
	// Nothing writes inodes back: there is no dirty mark to set.
	drop_nlink(i);
	d_mark_tmpfile(f, i);
	d_instantiate(f->f_location.p_dentry, i);
}

void d_add(dentry* d, inode* i)
{
	if (i)
		spin_lock(&i->lock);
	dentry_add_locked(d, i);
}

dentry* d_make_root(inode* i)
{
	if (!i)
		return nullptr;
	dentry* root = d_alloc_anon(i->sb);
	if (!root) {
		iput(i);
		return nullptr;
	}
	d_instantiate(root, i);
	return root;
}

namespace {

dentry* dentry_obtain_alias(inode* i, bool disconnected)
{
	if (!i)
		return static_cast<dentry*>(ERR_PTR(-ESTALE));
	if (IS_ERR(i))
		return reinterpret_cast<dentry*>(i);
	if (dentry* d = d_find_any_alias(i)) {
		iput(i);
		return d;
	}
	dentry* fresh = d_alloc_anon(i->sb);
	if (!fresh) {
		iput(i);
		return static_cast<dentry*>(ERR_PTR(-ENOMEM));
	}
	spin_lock(&i->lock);
	for (hlist_node* n = i->aliases.first; n; n = n->next) {
		dentry* d = container_of(n, dentry, d_alias_link);
		if (lockref_get_not_dead(&d->d_ref)) {
			// A racing caller made one first.
			spin_unlock(&i->lock);
			dput(fresh);
			iput(i);
			return d;
		}
	}
	spin_lock(&fresh->d_ref.lock);
	dentry_bind_inode(fresh, i);
	if (disconnected)
		fresh->d_state_flags |= DN_DISCONNECTED;
	else {
		hlist_bl_lock(&i->sb->anon_roots);
		hlist_bl_add_head_rcu(&fresh->d_hash_link, &i->sb->anon_roots);
		hlist_bl_unlock(&i->sb->anon_roots);
	}
	spin_unlock(&fresh->d_ref.lock);
	spin_unlock(&i->lock);
	return fresh;
}

} // namespace

dentry* d_obtain_alias(inode* i) { return dentry_obtain_alias(i, true); }
dentry* d_obtain_root(inode* i) { return dentry_obtain_alias(i, false); }

// ---- Moving ----

namespace {

bool is_below(const dentry* new_dentry, const dentry* old_dentry)
{
	for (const dentry* p = new_dentry; !IS_ROOT(p); p = READ_ONCE(p->d_parent_entry))
		if (READ_ONCE(p->d_parent_entry) == old_dentry)
			return true;
	return false;
}

} // namespace

bool is_subdir(const dentry* new_dentry, const dentry* old_dentry)
{
	if (new_dentry == old_dentry)
		return true;
	auto walk = [&] { return is_below(new_dentry, old_dentry); };
	{
		RcuReadGuard rcu;
		unsigned int seq = rename_lock_read_begin();
		bool result = walk();
		if (!rename_lock_read_retry(seq))
			return result;
	}
	spin_lock(&rename_lock.lock);
	bool result = walk();
	spin_unlock(&rename_lock.lock);
	return result;
}

dentry* dentry_ancestor_child(dentry* ancestor, dentry* d)
{
	for (dentry* p = d; !IS_ROOT(p); p = p->d_parent_entry)
		if (p->d_parent_entry == ancestor)
			return p;
	return nullptr;
}

namespace {

void copy_name(dentry* to, dentry* from)
{
	long_name_block* old = dname_is_inline(to) ? nullptr : dname_external(to);
	if (dname_is_inline(from)) {
		memcpy(to->d_iname, from->d_iname, from->d_qname.length + 1);
		WRITE_ONCE(to->d_qname.chars, reinterpret_cast<const char*>(to->d_iname));
	} else {
		atomic_inc(&dname_external(from)->count);
		WRITE_ONCE(to->d_qname.chars, from->d_qname.chars);
	}
	WRITE_ONCE(to->d_qname.hash_length, from->d_qname.hash_length);
	if (old)
		dentry_name_put(old);
}

void swap_names(dentry* a, dentry* b)
{
	bool a_in = dname_is_inline(a), b_in = dname_is_inline(b);
	if (!a_in && !b_in) {
		const char* t = a->d_qname.chars;
		a->d_qname.chars = b->d_qname.chars;
		b->d_qname.chars = t;
	} else if (a_in && b_in) {
		unsigned char tmp[DNAME_INLINE_LEN];
		memcpy(tmp, a->d_iname, DNAME_INLINE_LEN);
		memcpy(a->d_iname, b->d_iname, DNAME_INLINE_LEN);
		memcpy(b->d_iname, tmp, DNAME_INLINE_LEN);
	} else {
		dentry* in = a_in ? a : b;
		dentry* ext = a_in ? b : a;
		const char* block = ext->d_qname.chars;
		memcpy(ext->d_iname, in->d_iname, in->d_qname.length + 1);
		ext->d_qname.chars = reinterpret_cast<const char*>(ext->d_iname);
		in->d_qname.chars = block;
	}
	u64 t = a->d_qname.hash_length;
	a->d_qname.hash_length = b->d_qname.hash_length;
	b->d_qname.hash_length = t;
}

void rehash_locked(dentry* d)
{
	hlist_bl_head* b = dcache_bucket(d->d_qname.hash);
	hlist_bl_lock(b);
	hlist_bl_add_head_rcu(&d->d_hash_link, b);
	hlist_bl_unlock(b);
}

void unhash_locked(dentry* d)
{
	if (d_unhashed(d))
		return;
	hlist_bl_head* b = dcache_bucket(d->d_qname.hash);
	hlist_bl_lock(b);
	hlist_bl_del_rcu(&d->d_hash_link);
	hlist_bl_unlock(b);
}

void relink_child(dentry* d, dentry* parent)
{
	if (!hlist_unhashed(&d->d_sibling_link))
		__hlist_del(&d->d_sibling_link);
	hlist_add_head(&d->d_sibling_link, &parent->d_child_list);
}

// rename_lock held for writing.
void dentry_move_locked(dentry* d, dentry* target, bool exchange)
{
	if (WARN_ON(d == target))
		return;
	WARN_ON(!d->d_node);
	dentry* old_parent = d->d_parent_entry;
	dentry* new_parent = target->d_parent_entry;
	dentry* p = dentry_ancestor_child(old_parent, target);
	// Parent locks, ancestor first; remembered for the unlock.
	dentry* locked[2] = { nullptr, nullptr };
	if (IS_ROOT(d)) {
		locked[0] = new_parent;
	} else if (!p) {
		locked[0] = new_parent;
		if (old_parent != new_parent)
			locked[1] = old_parent;
	} else {
		BUG_ON(p == d);
		locked[0] = old_parent;
		if (old_parent != new_parent)
			locked[1] = new_parent;
	}
	for (dentry* l : locked)
		if (l)
			spin_lock(&l->d_ref.lock);
	spin_lock(&d->d_ref.lock);
	spin_lock(&target->d_ref.lock);

	inode* dir = nullptr;
	u32 dir_start = 0;
	if (target->d_state_flags & DN_IN_LOOKUP) {
		dir = new_parent->d_node;
		dir_start = dir_add_begin(dir);
		__d_lookup_unhash_wake(target);
	}
	write_seqcount_begin(&d->d_change_seq);
	write_seqcount_begin(&target->d_change_seq);
	unhash_locked(d);
	unhash_locked(target);

	if (!exchange) {
		copy_name(d, target);
		d->d_parent_entry = new_parent;
		if (old_parent != new_parent) {
			new_parent->d_ref.count++;
			if (old_parent != d) // a root held no reference on itself
				WARN_ON(--old_parent->d_ref.count == 0);
		}
	} else {
		swap_names(d, target);
		d->d_parent_entry = new_parent;
		target->d_parent_entry = old_parent;
		relink_child(target, old_parent);
		rehash_locked(target);
	}
	relink_child(d, new_parent);
	rehash_locked(d);
	write_seqcount_end(&target->d_change_seq);
	write_seqcount_end(&d->d_change_seq);
	if (dir)
		dir_add_end(dir, dir_start);

	for (dentry* l : locked)
		if (l)
			spin_unlock(&l->d_ref.lock);
	spin_unlock(&target->d_ref.lock);
	spin_unlock(&d->d_ref.lock);
}

} // namespace

void d_move(dentry* d, dentry* target)
{
	rename_lock_write_begin();
	dentry_move_locked(d, target, false);
	rename_lock_write_end();
}

void dentry_exchange(dentry* a, dentry* b)
{
	rename_lock_write_begin();
	WARN_ON(!a->d_node || !b->d_node);
	WARN_ON(IS_ROOT(a) || IS_ROOT(b));
	dentry_move_locked(a, b, true);
	rename_lock_write_end();
}

dentry* d_splice_alias(inode* i, dentry* d)
{
	if (IS_ERR(i))
		return reinterpret_cast<dentry*>(i);
	BUG_ON(!d_unhashed(d));
	if (!i) {
		dentry_add_locked(d, nullptr);
		return nullptr;
	}
	spin_lock(&i->lock);
	if (S_ISDIR(i->mode)) {
		dentry* alias = nullptr;
		for (hlist_node* n = i->aliases.first; n; n = n->next) {
			dentry* a = container_of(n, dentry, d_alias_link);
			if (lockref_get_not_dead(&a->d_ref)) {
				alias = a;
				break;
			}
		}
		if (alias) {
			spin_unlock(&i->lock);
			rename_lock_write_begin();
			if (is_below(d, alias)) {
				rename_lock_write_end();
				pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n", d->d_qname.chars,
					i->sb->fs_type->name, i->sb->id);
				dput(alias);
				iput(i);
				return static_cast<dentry*>(ERR_PTR(-ELOOP));
			}
			if (!IS_ROOT(alias) && alias->d_parent_entry != d->d_parent_entry &&
			    !mutex_trylock(&i->sb->s_vfs_rename_mutex)) {
				rename_lock_write_end();
				dput(alias);
				iput(i);
				return static_cast<dentry*>(ERR_PTR(-ESTALE));
			}
			bool took_mutex = !IS_ROOT(alias) && alias->d_parent_entry != d->d_parent_entry;
			dentry_move_locked(alias, d, false);
			if (took_mutex)
				mutex_unlock(&i->sb->s_vfs_rename_mutex);
			rename_lock_write_end();
			iput(i);
			return alias;
		}
	}
	dentry_add_locked(d, i);
	return nullptr;
}

} // namespace tarvo
