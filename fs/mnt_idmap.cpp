// Mount ID maps. Without user namespaces every created map is an identity
// map; only invalid_mnt_idmap changes ids.
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/groups.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

namespace tarvo {

mount_idmap nop_mnt_idmap = {};
mount_idmap invalid_mnt_idmap = {};

namespace {

[[nodiscard]] bool is_static(const mount_idmap* idmap)
{
	return idmap == &nop_mnt_idmap || idmap == &invalid_mnt_idmap;
}

[[nodiscard]] u32 map_id(const mount_idmap* idmap, u32 id)
{
	return idmap == &invalid_mnt_idmap ? INVALID_VFSID : id;
}

void free_extents(id_map* map)
{
	if (map->nr_extents <= IDMAP_INLINE_EXTENTS)
		return;
	kfree(map->forward);
	kfree(map->reverse);
}

[[nodiscard]] int copy_id_map(id_map* to, const id_map* from)
{
	if (from->nr_extents == 0)
		return -EINVAL;
	if (from->nr_extents <= IDMAP_INLINE_EXTENTS) {
		*to = *from;
		return 0;
	}
	size_t bytes = from->nr_extents * sizeof(idmap_extent);
	auto* forward = static_cast<idmap_extent*>(kmalloc(bytes, GFP_KERNEL));
	auto* reverse = static_cast<idmap_extent*>(kmalloc(bytes, GFP_KERNEL));
	if (!forward || !reverse) {
		kfree(forward);
		kfree(reverse);
		return -ENOMEM;
	}
	memcpy(forward, from->forward, bytes);
	memcpy(reverse, from->reverse, bytes);
	to->forward = forward;
	to->reverse = reverse;
	to->nr_extents = from->nr_extents;
	return 0;
}

} // namespace

vfsuid_t make_vfsuid(const mount_idmap* idmap, const user_namespace*, u32 uid) { return map_id(idmap, uid); }
vfsgid_t make_vfsgid(const mount_idmap* idmap, const user_namespace*, u32 gid) { return map_id(idmap, gid); }
u32 from_vfsuid(const mount_idmap* idmap, const user_namespace*, vfsuid_t uid) { return map_id(idmap, uid); }
u32 from_vfsgid(const mount_idmap* idmap, const user_namespace*, vfsgid_t gid) { return map_id(idmap, gid); }

bool vfsgid_in_group_p(vfsgid_t gid) { return vfsid_valid(gid) && in_group_p(gid); }

mount_idmap* mnt_idmap_get(mount_idmap* idmap)
{
	if (!is_static(idmap))
		__atomic_add_fetch(&idmap->count, 1, __ATOMIC_RELAXED);
	return idmap;
}

void mnt_idmap_put(mount_idmap* idmap)
{
	if (is_static(idmap))
		return;
	if (__atomic_sub_fetch(&idmap->count, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	free_extents(&idmap->user_ranges);
	free_extents(&idmap->group_ranges);
	kfree(idmap);
}

mount_idmap* alloc_mnt_idmap(const id_map* users, const id_map* groups)
{
	auto* idmap = static_cast<mount_idmap*>(kzalloc(sizeof(mount_idmap), GFP_KERNEL));
	if (!idmap)
		return ERR_PTR<mount_idmap>(-ENOMEM);
	idmap->count = 1;
	int err = copy_id_map(&idmap->user_ranges, users);
	if (!err) {
		err = copy_id_map(&idmap->group_ranges, groups);
		if (err)
			free_extents(&idmap->user_ranges);
	}
	if (err) {
		kfree(idmap);
		return ERR_PTR<mount_idmap>(err);
	}
	return idmap;
}

} // namespace tarvo
