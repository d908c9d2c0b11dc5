// What the mount files share among themselves.
#pragma once

#include <tarvo/fs.h>

namespace tarvo {

void mount_set_site(mount_entry* parent, mount_site* s, mount_entry* m);
void mount_hash_insert(mount_entry* m, mount_entry* parent);
[[nodiscard]] mount_site* mount_unhash_site(mount_entry* m);
void mount_site_put_into(mount_site* s, list_links* dispose);
void mount_globals_init();
// The site of d with one more user, or null (mount_seqlock held).
[[nodiscard]] mount_site* mount_site_lookup(dentry* d);
void mount_caches_setup(hlist_head* mounts, unsigned int m_log2, hlist_head* sites, unsigned int mp_log2);

// Sets write-hold and fails with -EBUSY while writers exist (mount_seqlock
// held); the caller clears write-hold again.
[[nodiscard]] int mount_hold_writers(mount_entry* m);
// True when the new mount flags would clear a flag the mount has locked.
[[nodiscard]] bool mount_clears_locked_flags(const mount_entry* m, int mnt_flags);
// The deprecation warning of mandatory locking, once per boot.
void mount_warn_mandatory_locking();

// ---- Propagation (mount_propagation.cpp; mount_tree_sem held) ----
[[nodiscard]] bool prop_is_peer(const mount_entry* a, const mount_entry* b);
[[nodiscard]] int group_ids_invent(mount_entry* m, bool recurse);
void group_ids_cleanup(mount_entry* m, mount_entry* end);
void group_id_release(mount_entry* m);
// The peer and slave links a copy made with the copy flags gets.
[[nodiscard]] int prop_clone_relations(mount_entry* old, mount_entry* copy, int flags);
// type: one of MS_SHARED, MS_SLAVE, MS_PRIVATE, MS_UNBINDABLE.
void prop_change_type(mount_entry* m, int type);
[[nodiscard]] mount_entry* prop_next(mount_entry* m, mount_entry* origin);
[[nodiscard]] bool prop_tree_busy(mount_entry* m, int refs);
// One copy of source for every mount that receives propagation from dest
// and covers the site's dentry: attached to its receiver (not hashed) and
// chained on copies through me_hash_link.
[[nodiscard]] int prop_copy_to_peers(mount_entry* dest, mount_site* s, mount_entry* source, hlist_head* copies);
// Adds to the unmount list (through me_list_link) the copies of its mounts
// in the mounts that receive propagation from their parents.
void prop_umount_copies(list_links* list);
// True when mounting below `from` would propagate a copy on top of `to`
// at the site's dentry.
[[nodiscard]] bool prop_would_cover(mount_entry* from, mount_entry* to, mount_site* s);
// Clears locked on the copies of m in the mounts that receive propagation
// from m's parent.
void prop_unlock_copies(mount_entry* m);

// ---- Tree changes (mount_tree.cpp) ----
// Attach modes: the source is attached elsewhere already; it goes under the
// top mount of the spot instead of on top of it.
constexpr int ATTACH_MOVE = 0x1;
constexpr int ATTACH_BENEATH = 0x2;
// Attaches the tree of source at the spot whose top mount is top (site s),
// with propagation to the receivers of the destination (mount_tree_sem held).
[[nodiscard]] int mount_attach_tree(mount_entry* source, mount_entry* top, mount_site* s, int modes);
// Moves the attached m onto (parent, s) (mount_seqlock held).
void mount_change_site(mount_entry* parent, mount_site* s, mount_entry* m);

// Room for tree's mounts in ns (-ENOSPC past mount-max).
[[nodiscard]] int mount_ns_reserve(mount_ns* ns, mount_entry* tree);

} // namespace tarvo
