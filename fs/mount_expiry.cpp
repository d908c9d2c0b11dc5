// Automounted mounts: attaching the mount an automount point hands back,
// and expiring such mounts when they were not used between two passes of
// the file system's expiry timer.
#include "mount_internal.h"

#include <tarvo/err.h>
#include <tarvo/errno.h>

namespace tarvo {

namespace {

// Drops a new automounted mount that is not going to be attached: off its
// expiry list, and both references the caller handed over.
int discard_automount(mount_view* v, int err)
{
	mount_entry* m = real_mount(v);
	if (!list_empty(&m->me_expiry_link)) {
		mount_tree_lock();
		list_del_init(&m->me_expiry_link);
		mount_tree_unlock();
	}
	mntput(v);
	mntput(v);
	return err;
}

} // namespace

int mount_finish_automount(mount_view* v, const path* p)
{
	if (!v)
		return 0;
	if (IS_ERR(v))
		return int(PTR_ERR(v));
	// The automount point handed back its own mount: a loop.
	if (v->mv_sb == p->p_mount->mv_sb && v->mv_root == p->p_dentry)
		return discard_automount(v, -ELOOP);
	dentry* d = p->p_dentry;
	inode_lock(d->d_node);
	mount_tree_lock();
	int err = -ENOENT;
	if (!(d->d_state_flags & DN_CANT_MOUNT)) {
		// Somebody else mounted here first: that one serves.
		err = 0;
		if (!path_has_mount_on_top(p)) {
			mount_site* s = mount_site_get(d);
			if (IS_ERR(s)) {
				err = int(PTR_ERR(s));
			} else {
				err = mount_add(real_mount(v), s, p, p->p_mount->mv_flags | MNT_SHRINKABLE);
				mount_unlock_site(s);
				if (!err) {
					mntput(v);
					return 0;
				}
				return discard_automount(v, err);
			}
		}
	}
	mount_tree_unlock();
	inode_unlock(d->d_node);
	return discard_automount(v, err);
}

void mnt_set_expiry(mount_view* v, list_links* list)
{
	mount_tree_lock();
	list_add_tail(&real_mount(v)->me_expiry_link, list);
	mount_tree_unlock();
}

void mark_mounts_for_expiry(list_links* list)
{
	if (list_empty(list))
		return;
	LIST_HEAD(graveyard);
	mount_tree_lock();
	mount_hash_lock();
	list_links* pos = list->next;
	while (pos != list) {
		mount_entry* m = container_of(pos, mount_entry, me_expiry_link);
		pos = pos->next;
		// The first pass, or a use since (mntput clears the mark), keeps it.
		if (!__atomic_exchange_n(&m->me_expiry_mark, 1, __ATOMIC_RELAXED) || prop_tree_busy(m, 1))
			continue;
		list_move(&m->me_expiry_link, &graveyard);
	}
	while (!list_empty(&graveyard)) {
		mount_entry* m = container_of(graveyard.next, mount_entry, me_expiry_link);
		mount_ns_touch(m->me_ns);
		mount_umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
	}
	mount_hash_unlock();
	mount_tree_unlock();
}

} // namespace tarvo
