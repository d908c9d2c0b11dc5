// Single-component lookups under a known directory, for file systems and
// the directory operations.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/mnt_idmap.h>

#include "namei_internal.h"

namespace tarvo {

namespace {

// Checks and hashes one component: no empty name, no "." or "..", no '/'
// or NUL inside; then search permission on base.
[[nodiscard]] int lookup_component_prepare(mount_idmap* idmap, const char* chars, dentry* base, int len,
					   hashed_name* name)
{
	name->chars = chars;
	name->length = static_cast<u32>(len);
	name->hash = full_name_hash(base, chars, static_cast<unsigned int>(len));
	if (len <= 0)
		return -EACCES;
	if (chars[0] == '.' && (len == 1 || (len == 2 && chars[1] == '.')))
		return -EACCES;
	for (int i = 0; i < len; i++) {
		if (chars[i] == '/' || chars[i] == '\0')
			return -EACCES;
	}
	if (READ_ONCE(base->d_state_flags) & DN_HASH_OP) {
		int err = base->d_op_table->hash(base, name);
		if (err < 0)
			return err;
	}
	return inode_permission(idmap, d_inode(base), MAY_EXEC);
}

[[nodiscard]] dentry* positive_or_enoent(dentry* d)
{
	if (!IS_ERR(d) && d_is_negative(d)) {
		dput(d);
		return ERR_PTR<dentry>(-ENOENT);
	}
	return d;
}

[[nodiscard]] dentry* lookup_unlocked(mount_idmap* idmap, const char* chars, dentry* base, int len)
{
	hashed_name name;
	int err = lookup_component_prepare(idmap, chars, base, len, &name);
	if (err)
		return ERR_PTR<dentry>(err);
	dentry* d = lookup_cached_revalidated(&name, base, 0);
	if (!d)
		d = lookup_child_slow(&name, base, 0);
	return d;
}

} // namespace

dentry* lookup_cached_revalidated(const hashed_name* name, dentry* dir, u32 flags)
{
	dentry* d = d_lookup(dir, name);
	if (!d)
		return nullptr;
	if (!(READ_ONCE(d->d_state_flags) & DN_REVALIDATE_OP))
		return d;
	int ret = d->d_op_table->revalidate(d, flags);
	if (ret > 0)
		return d;
	if (ret == 0)
		d_invalidate(d);
	dput(d);
	return ret == 0 ? nullptr : ERR_PTR<dentry>(ret);
}

dentry* lookup_one_qstr_excl(const hashed_name* name, dentry* base, u32 flags)
{
	dentry* d = lookup_cached_revalidated(name, base, flags);
	if (d)
		return d;
	inode* dir = d_inode(base);
	if (dir->flags & S_DEAD)
		return ERR_PTR<dentry>(-ENOENT);
	d = d_alloc(base, name);
	if (!d)
		return ERR_PTR<dentry>(-ENOMEM);
	dentry* other = dir->ops->lookup(dir, d, flags);
	if (other) {
		dput(d);
		return other;
	}
	return d;
}

dentry* lookup_one(mount_idmap* idmap, const char* chars, dentry* base, int len)
{
	hashed_name name;
	int err = lookup_component_prepare(idmap, chars, base, len, &name);
	if (err)
		return ERR_PTR<dentry>(err);
	return lookup_one_qstr_excl(&name, base, 0);
}

dentry* lookup_one_len(const char* chars, dentry* base, int len)
{
	return lookup_one(&nop_mnt_idmap, chars, base, len);
}

dentry* try_lookup_one_len(const char* chars, dentry* base, int len)
{
	hashed_name name;
	int err = lookup_component_prepare(&nop_mnt_idmap, chars, base, len, &name);
	if (err)
		return ERR_PTR<dentry>(err);
	return lookup_cached_revalidated(&name, base, 0);
}

dentry* lookup_one_unlocked(mount_idmap* idmap, const char* chars, dentry* base, int len)
{
	return lookup_unlocked(idmap, chars, base, len);
}

dentry* lookup_one_len_unlocked(const char* chars, dentry* base, int len)
{
	return lookup_unlocked(&nop_mnt_idmap, chars, base, len);
}

dentry* lookup_one_positive_unlocked(mount_idmap* idmap, const char* chars, dentry* base, int len)
{
	return positive_or_enoent(lookup_unlocked(idmap, chars, base, len));
}

dentry* lookup_positive_unlocked(const char* chars, dentry* base, int len)
{
	return positive_or_enoent(lookup_unlocked(&nop_mnt_idmap, chars, base, len));
}

int path_pts_sibling(path* p)
{
	dentry* parent = dget_parent(p->p_dentry);
	if (!walk_path_connected(p->p_mount, parent)) {
		dput(parent);
		return -ENOENT;
	}
	dput(p->p_dentry);
	p->p_dentry = parent;
	hashed_name name = {};
	name.chars = "pts";
	name.hash_length = hashlen_string(parent, "pts");
	dentry* child = d_hash_and_lookup(parent, &name);
	if (IS_ERR_OR_NULL(child))
		return -ENOENT;
	p->p_dentry = child;
	dput(parent);
	(void)follow_down(p, 0);
	return 0;
}

} // namespace tarvo
