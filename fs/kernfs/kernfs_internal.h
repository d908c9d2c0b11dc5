// Kernfs internals shared by the node tree, files, links and the mount.
#pragma once

#include <tarvo/kernfs.h>
#include <tarvo/rwlock.h>
#include <tarvo/spinlock.h>

namespace tarvo {

extern spinlock_t kernfs_id_lock;
extern rwlock_t kernfs_name_lock;

[[nodiscard]] inline int kernfs_active_count(const kernfs_node* kn)
{
	return __atomic_load_n(&kn->active, __ATOMIC_ACQUIRE);
}
[[nodiscard]] inline bool kernfs_is_active(const kernfs_node* kn) { return kernfs_active_count(kn) >= 0; }
[[nodiscard]] inline bool kernfs_is_linked(const kernfs_node* kn) { return !RB_EMPTY_NODE(&kn->sibling); }

// The change and modification times of a directory whose children changed.
void kernfs_stamp_parent(kernfs_node* parent);

} // namespace tarvo
