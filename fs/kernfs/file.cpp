// Kernfs attribute-file nodes.
#include <tarvo/errno.h>

#include "kernfs_internal.h"

namespace tarvo {

constexpr u16 S_IFREG_MODE = 0100000;

kernfs_node* kernfs_make_file(kernfs_node* parent, const char* name, u16 mode, u32 uid, u32 gid, s64 size,
			      const kernfs_file_ops* ops, void* priv, const void* ns)
{
	kernfs_node* kn = kernfs_alloc_child(parent, name, (mode & 07777) | S_IFREG_MODE, uid, gid, KERNFS_FILE);
	if (!kn)
		return static_cast<kernfs_node*>(ERR_PTR(-ENOMEM));
	kn->file.ops = ops;
	kn->file.size = size;
	kn->ns = ns;
	kn->priv = priv;
	if (ops->show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;
	if (ops->release)
		kn->flags |= KERNFS_HAS_RELEASE;
	if (int err = kernfs_publish_node(kn)) {
		kernfs_put(kn);
		return static_cast<kernfs_node*>(ERR_PTR(err));
	}
	return kn;
}

} // namespace tarvo
