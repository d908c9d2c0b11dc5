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

} // namespace tarvo
