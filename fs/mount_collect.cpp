// Private copies of mounts for kernel users: a copy of one mount that
// belongs to no namespace (for file systems stacked on a directory of
// another), and a copy of a whole tree to walk over and drop again.
#include "mount_internal.h"

#include <tarvo/capability.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>

namespace tarvo {

mount_view* mount_clone_internal(const path* p)
{
	mount_entry* copy = mount_clone(real_mount(p->p_mount), p->p_dentry, CL_PRIVATE);
	if (IS_ERR(copy))
		return ERR_CAST<mount_view>(copy);
	copy->me_view.mv_flags |= MNT_INTERNAL;
	return &copy->me_view;
}

mount_view* clone_private_mount(const path* p)
{
	mount_entry* m = real_mount(p->p_mount);
	int err = -EINVAL;
	mount_entry* copy = nullptr;
	down_read(&mount_tree_sem);
	if (m->me_view.mv_flags & MNT_UNBINDABLE)
		goto out;
	if (!mount_in_caller_ns(m))
		goto out;
	err = -EPERM;
	if (!capable(CAP_SYS_ADMIN))
		goto out;
	// The copy would show what a locked mount below hides.
	err = -EINVAL;
	if (mount_has_locked_children(m, p->p_dentry))
		goto out;
	copy = mount_clone(m, p->p_dentry, CL_PRIVATE);
	if (IS_ERR(copy)) {
		err = int(PTR_ERR(copy));
		goto out;
	}
	copy->me_ns = MNT_NS_INTERNAL; // long-term: released by kern_unmount
	err = 0;
out:
	up_read(&mount_tree_sem);
	return err ? static_cast<mount_view*>(ERR_PTR(err)) : &copy->me_view;
}

mount_view* mount_collect(const path* p)
{
	mount_entry* m = real_mount(p->p_mount);
	mount_tree_lock();
	mount_entry* copy = static_cast<mount_entry*>(ERR_PTR(-EINVAL));
	if (mount_in_caller_ns(m))
		copy = mount_copy_tree(m, p->p_dentry, CL_COPY_UNBINDABLE | CL_PRIVATE | CL_COPY_MNT_NS_FILE);
	mount_tree_unlock();
	return IS_ERR(copy) ? ERR_CAST<mount_view>(copy) : &copy->me_view;
}

void mount_drop_collected(mount_view* v)
{
	mount_tree_lock();
	mount_hash_lock();
	mount_umount_tree(real_mount(v), 0);
	mount_hash_unlock();
	mount_tree_unlock();
}

int mount_iterate(int (*fn)(mount_view*, void*), void* arg, mount_view* root)
{
	mount_entry* top = real_mount(root);
	for (mount_entry* m = top; m; m = mount_next_in_tree(m, top))
		if (int ret = fn(&m->me_view, arg))
			return ret;
	return 0;
}

} // namespace tarvo
