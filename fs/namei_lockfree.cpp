// The lock-free first pass of a walk: no references, no locks, nothing
// written to shared memory until the end. It walks the common case only:
// plain components found in the dentry cache, no revalidation, no mounts
// crossed, no "..", no links to follow, no descriptor to start from. Each
// step validates what it read with the parent dentry's d_change_seq after
// the child was found, so the chain it walked existed at once; the end
// takes references on the result (a live dentry whose sequence has not
// moved, a mount that mount_seqlock says is still there).
//
// Anything else answers ECHILD and the caller walks again in reference
// mode, which gives the same answer with references held. Errors are never
// decided here: a step that would fail is walked again to report it.
//
// Everything read is freed only after an RCU grace period (dentries,
// inodes, mounts), and names are read under the dentry's sequence, so the
// pass never touches freed memory while it holds the RCU read lock.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs_struct.h>
#include <tarvo/rcupdate.h>

#include "namei_internal.h"

namespace tarvo {

namespace {

constexpr int ECHILD_RETRY = -ECHILD;

// The start: the root for absolute names, else the working directory,
// read under the record's sequence so root or cwd and its dentry sequence
// belong together.
[[nodiscard]] int lockfree_start(const char* name, path* at, unsigned int* seq)
{
	fs_struct* fs = current_fs();
	unsigned int fs_seq;
	do {
		fs_seq = read_seqcount_begin(&fs->fs_seq);
		*at = *name == '/' ? fs->fs_root : fs->fs_pwd;
		if (!at->p_mount)
			return ECHILD_RETRY;
		*seq = raw_read_seqcount(&at->p_dentry->d_change_seq) & ~1u;
	} while (read_seqcount_retry(&fs->fs_seq, fs_seq));
	return 0;
}

// Takes references on the result; false when what was walked changed. The
// references taken on a failed attempt go to *drop, released by the caller
// once out of the RCU read section (a last reference may sleep).
[[nodiscard]] bool lockfree_legitimize(const path* p, unsigned int seq, unsigned int mount_seq, path* drop)
{
	int res = mount_legitimize(p->p_mount, mount_seq);
	if (res) {
		if (res < 0)
			drop->p_mount = p->p_mount;
		return false;
	}
	drop->p_mount = p->p_mount;
	if (!lockref_get_not_dead(&p->p_dentry->d_ref))
		return false;
	if (read_seqcount_retry(&p->p_dentry->d_change_seq, seq)) {
		drop->p_dentry = p->p_dentry;
		return false;
	}
	*drop = {};
	return true;
}

// Steps to the child named by the component at name; false to give up.
[[nodiscard]] bool lockfree_step(path* at, unsigned int* seq, hashed_name* last, bool more, u32 flags)
{
	dentry* parent = at->p_dentry;
	inode* dir = READ_ONCE(parent->d_node);
	if (!dir || READ_ONCE(parent->d_state_flags) & DN_HASH_OP)
		return false;
	if (inode_permission(at->p_mount->mv_idmap, dir, MAY_EXEC | MAY_NOT_BLOCK))
		return false;
	unsigned int child_seq;
	dentry* d = dentry_lookup_lockfree(parent, last, &child_seq);
	if (!d || read_seqcount_retry(&parent->d_change_seq, *seq))
		return false;
	u32 dflags = READ_ONCE(d->d_state_flags);
	if (dflags & (DN_REVALIDATE_OP | DN_MANAGED_MASK))
		return false;
	u32 type = dflags & DN_TYPE_MASK;
	if (type == DN_TYPE_NEGATIVE)
		return false;
	if (type == DN_TYPE_SYMLINK && (more || (flags & LK_FOLLOW)))
		return false;
	if (more && type != DN_TYPE_DIR)
		return false;
	at->p_dentry = d;
	*seq = child_seq;
	return true;
}

// Walks name under the RCU read lock; with `parent_only` it stops before
// the last component and leaves it in *last. 0 with a counted result, or
// ECHILD (with references to give back in *drop).
[[nodiscard]] int lockfree_walk_rcu(path_name* pn, u32 flags, path* result, hashed_name* last, int* last_type,
				    bool parent_only, path* drop)
{
	const char* name = pn->pn_chars;
	unsigned int mount_seq = read_seqcount_begin(&mount_seqlock.seq);
	path at;
	unsigned int seq;
	if (lockfree_start(name, &at, &seq))
		return ECHILD_RETRY;
	int type = LAST_ROOT;
	while (*name == '/')
		name++;
	while (*name) {
		hashed_name comp;
		comp.chars = name;
		comp.hash_length = hash_component(at.p_dentry, name);
		unsigned int len = comp.length;
		const char* next = name + len;
		while (*next == '/')
			next++;
		bool more = *next != '\0';
		bool trailing_slash = !more && name[len] == '/';
		bool dots = name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'));
		type = LAST_NORM;
		if (dots)
			type = len == 1 ? LAST_DOT : LAST_DOTDOT;
		if (!more && parent_only) {
			if (type == LAST_NORM && inode_permission(at.p_mount->mv_idmap, READ_ONCE(at.p_dentry->d_node),
								  MAY_EXEC | MAY_NOT_BLOCK))
				return ECHILD_RETRY;
			*last = comp;
			break;
		}
		if (dots || trailing_slash)
			return ECHILD_RETRY; // ".", ".." and trailing slashes: the full walk
		if (!lockfree_step(&at, &seq, &comp, more, flags))
			return ECHILD_RETRY;
		name = next;
	}
	if (!parent_only && (flags & LK_DIRECTORY) && d_entry_type(at.p_dentry) != DN_TYPE_DIR)
		return ECHILD_RETRY;
	if (READ_ONCE(at.p_dentry->d_state_flags) & DN_WEAK_REVALIDATE_OP)
		return ECHILD_RETRY;
	if (!lockfree_legitimize(&at, seq, mount_seq, drop))
		return ECHILD_RETRY;
	*result = at;
	if (last_type)
		*last_type = type;
	return 0;
}

[[nodiscard]] int lockfree_walk(path_name* pn, u32 flags, path* result, hashed_name* last, int* last_type,
				bool parent_only)
{
	path drop = {};
	int err;
	{
		RcuReadGuard rcu;
		err = lockfree_walk_rcu(pn, flags, result, last, last_type, parent_only, &drop);
	}
	if (drop.p_dentry)
		dput(drop.p_dentry);
	if (drop.p_mount)
		mntput(drop.p_mount);
	return err;
}

// Flags the lock-free pass leaves to the full walk.
constexpr u32 LOCKFREE_UNSUPPORTED = LK_SCOPED | LK_NO_XDEV | LK_NO_SYMLINKS | LK_NO_MAGICLINKS | LK_DOWN |
				      LK_MOUNTPOINT | LK_REVAL | LK_LINKAT_EMPTY | LK_EMPTY;

[[nodiscard]] bool lockfree_applies(int dfd, path_name* name, u32 flags, const path* root)
{
	return dfd == AT_FDCWD && !root && !(flags & LOCKFREE_UNSUPPORTED) && name->pn_chars[0];
}

} // namespace

int walk_lookup_lockfree(int dfd, path_name* name, u32 flags, path* result, const path* root)
{
	if (!lockfree_applies(dfd, name, flags, root))
		return ECHILD_RETRY;
	return lockfree_walk(name, flags, result, nullptr, nullptr, false);
}

int walk_parent_lockfree(int dfd, path_name* name, u32 flags, path* parent, hashed_name* last, int* last_type,
			 const path* root)
{
	if (!lockfree_applies(dfd, name, flags, root))
		return ECHILD_RETRY;
	int err = lockfree_walk(name, flags, parent, last, last_type, true);
	if (err)
		return err;
	// A name that is all slashes, or ends in "." or "..", names no
	// component to stop before: the full walk decides those.
	if (*last_type != LAST_NORM) {
		path_put(parent);
		return ECHILD_RETRY;
	}
	return 0;
}

} // namespace tarvo
