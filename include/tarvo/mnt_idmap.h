// Mount ID maps: how the owner and group ids a file system stores are seen
// through a mount. There are no user namespaces in this system, so every
// map is the identity except invalid_mnt_idmap, which maps every id to the
// invalid id; permission and attribute code still call through here.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct user_namespace;

using vfsuid_t = u32;
using vfsgid_t = u32;
constexpr u32 INVALID_VFSID = 0xffffffffu;

// One extent of an id map: ids [first, first + count) map onto
// [lower_first, lower_first + count).
struct idmap_extent {
	u32 first;
	u32 lower_first;
	u32 count;
};

constexpr unsigned int IDMAP_INLINE_EXTENTS = 5;

struct id_map {
	union {
		idmap_extent extent[IDMAP_INLINE_EXTENTS];
		struct {
			idmap_extent* forward;
			idmap_extent* reverse;
		};
	};
	u32 nr_extents;
};

struct mount_idmap {
	id_map user_ranges;
	id_map group_ranges;
	int count; // atomic; the two static maps are never counted
};

extern mount_idmap nop_mnt_idmap;
extern mount_idmap invalid_mnt_idmap;

[[nodiscard]] constexpr bool vfsid_valid(u32 id) { return id != INVALID_VFSID; }

[[nodiscard]] vfsuid_t make_vfsuid(const mount_idmap* idmap, const user_namespace* fs_ns, u32 uid);
[[nodiscard]] vfsgid_t make_vfsgid(const mount_idmap* idmap, const user_namespace* fs_ns, u32 gid);
[[nodiscard]] u32 from_vfsuid(const mount_idmap* idmap, const user_namespace* fs_ns, vfsuid_t uid);
[[nodiscard]] u32 from_vfsgid(const mount_idmap* idmap, const user_namespace* fs_ns, vfsgid_t gid);
// Whether the caller is in the (mapped) group.
[[nodiscard]] bool vfsgid_in_group_p(vfsgid_t gid);

[[nodiscard]] mount_idmap* mnt_idmap_get(mount_idmap* idmap);
void mnt_idmap_put(mount_idmap* idmap);
// A counted map copied from a namespace's user and group maps (error
// pointer: ENOMEM, EINVAL for a map without extents).
[[nodiscard]] mount_idmap* alloc_mnt_idmap(const id_map* users, const id_map* groups);

} // namespace tarvo
