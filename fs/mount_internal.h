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

} // namespace tarvo
