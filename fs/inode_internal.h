// What the inode-cache files share among themselves.
#pragma once

#include <tarvo/fs.h>

namespace tarvo {

extern atomic_long_t inode_stat_total;
extern atomic_long_t inode_stat_unused;

// Sleeps until `bit` of i->state clears; i->lock held on entry, dropped on
// return.
void inode_wait_bit_unlock(inode* i, u32 bit);
void inode_wake_bit(inode* i);
[[nodiscard]] inode* inode_alloc(vfs_superblock* sb);
void inode_destroy(inode* i);
void inode_evict(inode* i);
void inode_lru_remove(inode* i);
void inode_dispose_list(list_links* head);

} // namespace tarvo
