// Kernfs link nodes and the relative text they read as.
#include <tarvo/errno.h>
#include <tarvo/string.h>

#include "kernfs_internal.h"

namespace tarvo {

constexpr u16 S_IFLNK_MODE = 0120000;
constexpr size_t KERNFS_LINK_MAX = 4096;

kernfs_node* kernfs_make_link(kernfs_node* parent, const char* name, kernfs_node* target)
{
	const u32 uid = target->attrs ? target->attrs->uid : 0;
	const u32 gid = target->attrs ? target->attrs->gid : 0;
	kernfs_node* kn = kernfs_alloc_child(parent, name, S_IFLNK_MODE | 0777, uid, gid, KERNFS_LINK);
	if (!kn)
		return static_cast<kernfs_node*>(ERR_PTR(-ENOMEM));
	if (parent->flags & KERNFS_NAMESPACED)
		kn->ns = target->ns;
	kn->link.target = target;
	kernfs_get(target);
	if (int err = kernfs_publish_node(kn)) {
		kernfs_put(kn);
		return static_cast<kernfs_node*>(ERR_PTR(err));
	}
	return kn;
}

static bool kernfs_is_ancestor(const kernfs_node* base, const kernfs_node* target)
{
	for (const kernfs_node* kn = target->parent; kn; kn = kn->parent)
		if (kn == base)
			return true;
	return false;
}

int kernfs_link_target_text(kernfs_node* base, kernfs_node* target, char* buf)
{
	size_t ups = 0;
	for (; base->parent && !kernfs_is_ancestor(base, target); base = base->parent) {
		if ((ups + 1) * 3 >= KERNFS_LINK_MAX)
			return -ENAMETOOLONG;
		memcpy(buf + ups * 3, "../", 3);
		ups++;
	}
	size_t len = 0;
	for (const kernfs_node* kn = target; kn && kn != base; kn = kn->parent)
		len += strlen(kn->name) + 1;
	if (len < 2)
		return -EINVAL;
	len--;
	if (ups * 3 + len >= KERNFS_LINK_MAX)
		return -ENAMETOOLONG;
	char* end = buf + ups * 3 + len;
	*end = '\0';
	for (const kernfs_node* kn = target; kn != base; kn = kn->parent) {
		const size_t n = strlen(kn->name);
		end -= n;
		memcpy(end, kn->name, n);
		if (kn->parent != base)
			*--end = '/';
	}
	return 0;
}

} // namespace tarvo
