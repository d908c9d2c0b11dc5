// What the dentry-cache files share among themselves (not for other code).
#pragma once

#include <stddef.h>
#include <tarvo/fs.h>

namespace tarvo {

// Names longer than the inline room: counted, freed after a grace period.
struct long_name_block {
	atomic_t count;
	rcu_head rcu;
	char name[];
};

[[nodiscard]] inline bool dname_is_inline(const dentry* d)
{
	return d->d_qname.chars == reinterpret_cast<const char*>(d->d_iname);
}
[[nodiscard]] inline long_name_block* long_name_of(const char* chars)
{
	return reinterpret_cast<long_name_block*>(const_cast<char*>(chars) - offsetof(long_name_block, name));
}
[[nodiscard]] inline long_name_block* dname_external(const dentry* d) { return long_name_of(d->d_qname.chars); }

// Counters (summed for dentry-state).
extern atomic_long_t dentry_stat_total;
extern atomic_long_t dentry_stat_unused;
extern atomic_long_t dentry_stat_negative;

[[nodiscard]] hlist_bl_head* dcache_bucket(u32 hash);
[[nodiscard]] u32 dentry_type_for_inode(inode* i);
void dentry_set_type(dentry* d, u32 type);
void dentry_free_memory(dentry* d);
void dentry_name_put(long_name_block* block);
void dentry_lru_add(dentry* d);
void dentry_lru_del(dentry* d);
void d_wait_lookup(dentry* d);
void rename_lock_write_begin();
void rename_lock_write_end();
[[nodiscard]] unsigned int rename_lock_read_begin();
[[nodiscard]] bool rename_lock_read_retry(unsigned int seq);

} // namespace tarvo
