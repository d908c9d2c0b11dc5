// The inode cache: allocation and initialisation, the last reference
// (cache on the LRU or evict), eviction, reclaim, link counts and time
// stamps.
#include "inode_internal.h"

#include <tarvo/bug.h>
#include <tarvo/cdev.h>
#include <tarvo/cred.h>
#include <tarvo/seams/vfs.h>
#include <tarvo/refcount.h>
#include <tarvo/errno.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/pagemap.h>
#include <tarvo/pipe_fs_i.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/timekeeping.h>
#include <tarvo/wait_bit.h>

namespace tarvo {

atomic_long_t inode_stat_total;
atomic_long_t inode_stat_unused;

namespace {

kmem_cache* inode_cachep;

int no_open(inode*, file*) { return -ENXIO; }

} // namespace

void inode_init_once(void* object)
{
	auto* i = static_cast<inode*>(object);
	memset(i, 0, sizeof(*i));
	INIT_HLIST_NODE(&i->hash_link);
	INIT_LIST_HEAD(&i->io_link);
	INIT_LIST_HEAD(&i->lru_link);
	INIT_LIST_HEAD(&i->sb_link);
	INIT_LIST_HEAD(&i->writeback_link);
	INIT_LIST_HEAD(&i->devices);
	mapping_init_once(&i->data);
}

const inode_operations empty_iops = {};
const address_space_ops empty_aops = {};
const file_operations no_open_fops = { .open = no_open };

void inode_caches_create()
{
	if (!inode_cachep)
		inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0,
						 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, inode_init_once);
}

// ---- State-bit waits ----

void inode_wait_bit_unlock(inode* i, u32 bit)
{
	waitqueue_head* wq = __var_waitqueue(&i->state);
	wait_bit_entry e;
	init_wait_var_entry(&e, &i->state, 0);
	while (i->state & bit) {
		prepare_to_wait(wq, &e.wq_entry, TASK_UNINTERRUPTIBLE);
		spin_unlock(&i->lock);
		schedule();
		finish_wait(wq, &e.wq_entry);
		spin_lock(&i->lock);
	}
	spin_unlock(&i->lock);
}

void inode_wake_bit(inode* i)
{
	smp_mb();
	wake_up_var(&i->state);
}

// ---- Allocation ----

int inode_init_always_gfp(vfs_superblock* sb, inode* i, unsigned int gfp)
{
	i->sb = sb;
	i->blkbits = sb->block_shift;
	i->op_flags = sb->xattr_handlers ? IOP_XATTR : 0;
	i->flags = 0;
	i->state = 0;
	atomic_set(&i->sequence, 0);
	atomic_set(&i->count, 1);
	i->ops = &empty_iops;
	i->fops = &no_open_fops;
	i->ino = 0;
	i->nlink = 1;
	i->write_hint = 0;
	i->uid = i->gid = 0;
	atomic_set(&i->write_count, 0);
	atomic_set(&i->read_count, 0);
	i->size = 0;
	i->blocks = 0;
	i->pipe = nullptr;
	i->rdev = 0;
	i->dirtied_at = 0;
	i->generation = 0;
	spin_lock_init(&i->lock);
	i->bytes = 0;
	init_rwsem(&i->i_rwsem);
	atomic_set(&i->dio_count, 0);
	i->private_data = nullptr;
	address_space* m = &i->data;
	m->write_error_seq = 0;
	m->mmap_writable = 0;
	m->private_data = nullptr;
	m->next_writeback_index = 0;
	m->ops = &empty_aops;
	m->owner_inode = i;
	m->flags = 0;
	m->alloc_flags = MAPPING_DEFAULT_GFP;
	if (sb->internal_flags & SB_I_STABLE_WRITES)
		mapping_set_flag(m, 7);
	i->mapping = m;
	INIT_HLIST_HEAD(&i->aliases);
	i->notify_mask = 0;
	i->lock_ctx = nullptr;
	atomic_inc(&inode_stat_total);
	return 0;
}

inode* inode_alloc(vfs_superblock* sb)
{
	inode* i;
	if (sb->ops->alloc_inode) {
		i = sb->ops->alloc_inode(sb);
	} else {
		inode_caches_create();
		i = static_cast<inode*>(kmem_cache_alloc_noprof(inode_cachep, GFP_KERNEL));
	}
	if (!i)
		return nullptr;
	inode_init_always_gfp(sb, i, GFP_KERNEL);
	return i;
}

void free_inode_nonrcu(inode* i) { kmem_cache_free(inode_cachep, i); }

void inode_sb_list_add(inode* i)
{
	vfs_superblock* sb = i->sb;
	SpinGuard guard(sb->inodes_lock);
	list_add(&i->sb_link, &sb->inodes);
}

inode* new_unlisted_inode(vfs_superblock* sb) { return inode_alloc(sb); }

inode* new_inode(vfs_superblock* sb)
{
	inode* i = inode_alloc(sb);
	if (i)
		inode_sb_list_add(i);
	return i;
}

void inode_destroy(inode* i)
{
	BUG_ON(!list_empty(&i->lru_link));
	if (!i->nlink) {
		WARN_ON(atomic_read(&i->sb->remove_count) == 0);
		atomic_dec(&i->sb->remove_count);
	}
	atomic_dec(&inode_stat_total);
	const superblock_ops* ops = i->sb->ops;
	if (ops->destroy_inode) {
		ops->destroy_inode(i);
		if (!ops->free_inode)
			return;
	}
	i->free_cb = ops->free_inode;
	call_rcu(&i->free_rcu, [](rcu_head* head) {
		inode* dead = container_of(head, inode, free_rcu);
		if (dead->free_cb)
			dead->free_cb(dead);
		else
			free_inode_nonrcu(dead);
	});
}

// ---- References ----

void ihold(inode* i) { WARN_ON(atomic_inc_return(&i->count) < 2); }

inode* igrab(inode* i)
{
	SpinGuard guard(i->lock);
	if (i->state & (I_FREEING | I_WILL_FREE))
		return nullptr;
	atomic_inc(&i->count);
	return i;
}

int generic_delete_inode(inode*) { return 1; }

int inode_needs_sync(inode* i)
{
	if ((i->sb->flags & SB_SYNCHRONOUS) || (i->flags & S_SYNC))
		return 1;
	if (S_ISDIR(i->mode) && ((i->sb->flags & SB_DIRSYNC) || (i->flags & S_DIRSYNC)))
		return 1;
	return 0;
}

namespace {

// Whether the page cache can go with the inode: empty, or only a shadow
// entry left at its head.
bool mapping_shrinkable(const inode* i)
{
	void* head = READ_ONCE(i->data.pages.head);
	return !head || (uintptr_t(head) & 1);
}

} // namespace

// Called with i->lock held, so that reclaim (which only try-locks inodes
// under the LRU lock) cannot take the inode away between the checks and
// the add.
void inode_lru_add(inode* i, bool rotate)
{
	if (i->state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE))
		return;
	if (atomic_read(&i->count) || !(i->sb->flags & SB_ACTIVE) || !mapping_shrinkable(i))
		return;
	fs_lru* lru = &i->sb->inode_lru;
	SpinGuard guard(lru->lock);
	if (list_empty(&i->lru_link)) {
		list_add_tail(&i->lru_link, &lru->items);
		lru->count++;
		atomic_inc(&inode_stat_unused);
	} else if (rotate) {
		i->state |= I_REFERENCED;
	}
}

void inode_lru_remove(inode* i)
{
	fs_lru* lru = &i->sb->inode_lru;
	SpinGuard guard(lru->lock);
	if (!list_empty(&i->lru_link)) {
		list_del_init(&i->lru_link);
		lru->count--;
		atomic_dec(&inode_stat_unused);
	}
}

void iput(inode* i)
{
	if (!i)
		return;
	BUG_ON(i->state & I_CLEAR);
	for (;;) {
		if (!atomic_dec_and_lock(&i->count, &i->lock))
			return;
		if (i->nlink && (i->state & I_DIRTY_TIME)) {
			// Only the times are dirty: make them count before caching.
			atomic_inc(&i->count);
			i->state = (i->state & ~I_DIRTY_TIME) | I_DIRTY_SYNC;
			spin_unlock(&i->lock);
			continue;
		}
		break;
	}
	WARN_ON(i->state & I_NEW);
	const superblock_ops* ops = i->sb->ops;
	bool drop = ops->drop_inode ? ops->drop_inode(i) : (!i->nlink || hlist_unhashed(&i->hash_link));
	if (!drop && !(i->state & I_DONTCACHE) && (i->sb->flags & SB_ACTIVE)) {
		inode_lru_add(i, true);
		spin_unlock(&i->lock);
		return;
	}
	if (!drop) {
		// Written back before it goes (no writeback layer yet: nothing
		// is dirty beyond the flags, which clear here).
		i->state |= I_WILL_FREE;
		i->state &= ~I_DIRTY_ALL;
		i->state &= ~I_WILL_FREE;
	}
	i->state |= I_FREEING;
	spin_unlock(&i->lock);
	inode_lru_remove(i);
	inode_evict(i);
}

// ---- Eviction ----

void clear_inode(inode* i)
{
	BUG_ON(!mapping_empty(&i->data));
	BUG_ON(!list_empty(&i->data.private_list));
	BUG_ON(!(i->state & I_FREEING));
	BUG_ON(i->state & I_CLEAR);
	BUG_ON(!list_empty(&i->writeback_link));
	i->state = I_FREEING | I_CLEAR;
}

void inode_evict(inode* i)
{
	BUG_ON(!(i->state & I_FREEING));
	BUG_ON(!list_empty(&i->lru_link));
	if (!list_empty(&i->io_link))
		list_del_init(&i->io_link);
	if (!list_empty(&i->sb_link)) {
		SpinGuard guard(i->sb->inodes_lock);
		list_del_init(&i->sb_link);
	}
	spin_lock(&i->lock);
	inode_wait_bit_unlock(i, I_LRU_ISOLATING);

	const superblock_ops* ops = i->sb->ops;
	if (ops->evict_inode) {
		ops->evict_inode(i);
	} else {
		truncate_inode_pages_final(&i->data);
		clear_inode(i);
	}
	if (S_ISCHR(i->mode) && i->cdev)
		cdev_inode_detach(i);
	if (!hlist_unhashed(&i->hash_link))
		remove_inode_hash(i);

	spin_lock(&i->lock);
	BUG_ON(i->state != (I_FREEING | I_CLEAR));
	spin_unlock(&i->lock);
	inode_wake_bit(i);
	inode_destroy(i);
}

void inode_dispose_list(list_links* head)
{
	while (!list_empty(head)) {
		inode* i = container_of(head->next, inode, lru_link);
		list_del_init(&i->lru_link);
		inode_evict(i);
		cond_resched();
	}
}

namespace {

void evict_unused(vfs_superblock* sb, bool state_first)
{
	LIST_HEAD(dispose);
again:
	spin_lock(&sb->inodes_lock);
	for (list_links* pos = sb->inodes.next; pos != &sb->inodes; pos = pos->next) {
		inode* i = container_of(pos, inode, sb_link);
		if (atomic_read(&i->count))
			continue;
		spin_lock(&i->lock);
		if (atomic_read(&i->count) || (i->state & (I_NEW | I_FREEING | I_WILL_FREE))) {
			spin_unlock(&i->lock);
			continue;
		}
		i->state |= I_FREEING;
		spin_unlock(&i->lock);
		inode_lru_remove(i);
		list_add(&i->lru_link, &dispose);
		if (need_resched()) {
			spin_unlock(&sb->inodes_lock);
			cond_resched();
			inode_dispose_list(&dispose);
			goto again;
		}
	}
	spin_unlock(&sb->inodes_lock);
	inode_dispose_list(&dispose);
	(void)state_first;
}

} // namespace

void evict_inodes(vfs_superblock* sb) { evict_unused(sb, false); }
void inode_invalidate_sb(vfs_superblock* sb) { evict_unused(sb, true); }

unsigned long inode_prune_sb(vfs_superblock* sb, unsigned long nr_to_scan)
{
	LIST_HEAD(dispose);
	unsigned long freed = 0;
	fs_lru* lru = &sb->inode_lru;
	spin_lock(&lru->lock);
	list_links* pos = lru->items.next;
	while (nr_to_scan-- && pos != &lru->items) {
		list_links* next = pos->next;
		inode* i = container_of(pos, inode, lru_link);
		if (!spin_trylock(&i->lock)) {
			pos = next;
			continue;
		}
		if (atomic_read(&i->count) || (i->state & ~I_REFERENCED)) {
			list_del_init(&i->lru_link);
			lru->count--;
			atomic_dec(&inode_stat_unused);
			spin_unlock(&i->lock);
		} else if (i->state & I_REFERENCED) {
			i->state &= ~I_REFERENCED;
			list_move_tail(&i->lru_link, &lru->items);
			spin_unlock(&i->lock);
		} else if (!mapping_shrinkable(i)) {
			// Drop its clean pages first; the next pass may free it.
			i->state |= I_LRU_ISOLATING;
			spin_unlock(&i->lock);
			spin_unlock(&lru->lock);
			(void)invalidate_mapping_pages(&i->data, 0, ~0ul);
			spin_lock(&i->lock);
			i->state &= ~I_LRU_ISOLATING;
			spin_unlock(&i->lock);
			inode_wake_bit(i);
			spin_lock(&lru->lock);
			pos = lru->items.next;
			continue;
		} else {
			WARN_ON(i->state & I_NEW);
			i->state |= I_FREEING;
			list_move(&i->lru_link, &dispose);
			lru->count--;
			atomic_dec(&inode_stat_unused);
			spin_unlock(&i->lock);
			freed++;
		}
		pos = next;
	}
	spin_unlock(&lru->lock);
	inode_dispose_list(&dispose);
	return freed;
}

// ---- Link counts ----

void drop_nlink(inode* i)
{
	WARN_ON(i->nlink == 0);
	if (i->nlink == 0)
		return;
	if (--i->nlink == 0)
		atomic_inc(&i->sb->remove_count);
}

void clear_nlink(inode* i)
{
	if (i->nlink) {
		i->nlink = 0;
		atomic_inc(&i->sb->remove_count);
	}
}

void set_nlink(inode* i, unsigned int n)
{
	if (!n) {
		clear_nlink(i);
		return;
	}
	if (i->nlink == 0)
		atomic_dec(&i->sb->remove_count);
	i->nlink = n;
}

void inc_nlink(inode* i)
{
	if (i->nlink == 0) {
		WARN_ON(!(i->state & I_LINKABLE));
		atomic_dec(&i->sb->remove_count);
	}
	i->nlink++;
}

// ---- Time stamps ----

timespec64 timestamp_truncate(timespec64 ts, inode* i)
{
	vfs_superblock* sb = i->sb;
	unsigned int gran = sb->time_gran;
	if (ts.tv_sec < sb->time_min)
		ts.tv_sec = sb->time_min;
	if (ts.tv_sec > sb->time_max)
		ts.tv_sec = sb->time_max;
	if (ts.tv_sec == sb->time_min || ts.tv_sec == sb->time_max)
		ts.tv_nsec = 0;
	if (gran == 1) {
	} else if (gran == 1000000000u) {
		ts.tv_nsec = 0;
	} else if (gran > 1 && gran < 1000000000u) {
		ts.tv_nsec -= ts.tv_nsec % gran;
	} else {
		WARN(1, "invalid file time granularity: %u", gran);
	}
	return ts;
}

timespec64 current_time(inode* i)
{
	timespec64 now;
	ktime_get_coarse_real_ts64(&now);
	return timestamp_truncate(now, i);
}

timespec64 inode_set_ctime_current(inode* i)
{
	timespec64 now = current_time(i);
	inode_set_ctime_to_ts(i, now);
	return now;
}

int inode_update_timestamps(inode* i, int which)
{
	int updated = 0;
	timespec64 now;
	if (which & (S_MTIME | S_CTIME | S_VERSION)) {
		s64 old_c = i->ctime_sec, old_m = i->mtime_sec;
		u32 old_cn = i->ctime_nsec, old_mn = i->mtime_nsec;
		now = inode_set_ctime_current(i);
		if (now.tv_sec != old_c || u32(now.tv_nsec) != old_cn)
			updated |= S_CTIME;
		if (now.tv_sec != old_m || u32(now.tv_nsec) != old_mn) {
			inode_set_mtime_to_ts(i, now);
			updated |= S_MTIME;
		}
		if (i->sb->flags & SB_I_VERSION) {
			u64 v = atomic_read(&i->version);
			if ((v & 1) || updated) {
				atomic_set(&i->version, (v | 1) + 1);
				updated |= S_VERSION;
			}
		}
	} else {
		now = current_time(i);
	}
	if ((which & S_ATIME) && (now.tv_sec != i->atime_sec || u32(now.tv_nsec) != i->atime_nsec)) {
		inode_set_atime_to_ts(i, now);
		updated |= S_ATIME;
	}
	return updated;
}

int generic_update_time(inode* i, int which)
{
	int updated = inode_update_timestamps(i, which);
	u32 dirty = 0;
	if (updated & (S_ATIME | S_MTIME | S_CTIME))
		dirty = (i->sb->flags & SB_LAZYTIME) ? I_DIRTY_TIME : I_DIRTY_SYNC;
	if (updated & S_VERSION)
		dirty |= I_DIRTY_SYNC;
	if (i->sb->ops->dirty_inode && dirty)
		i->sb->ops->dirty_inode(i, int(dirty));
	SpinGuard guard(i->lock);
	i->state |= dirty;
	return updated;
}

int inode_update_time(inode* i, int which)
{
	if (i->ops->update_time)
		return i->ops->update_time(i, which);
	(void)generic_update_time(i, which);
	return 0;
}

namespace {

bool times_equal(s64 sec, u32 nsec, timespec64 t) { return sec == t.tv_sec && nsec == u32(t.tv_nsec); }

// Which of modification, change and version a write would update.
int inode_time_update_mask(inode* i)
{
	if (i->flags & S_NOCMTIME)
		return 0;
	timespec64 now = current_time(i);
	int mask = 0;
	if (!times_equal(i->mtime_sec, i->mtime_nsec, now))
		mask |= S_MTIME;
	if (!times_equal(i->ctime_sec, i->ctime_nsec, now))
		mask |= S_CTIME;
	if ((i->sb->flags & SB_I_VERSION) && (atomic_read(&i->version) & 1))
		mask |= S_VERSION;
	return mask;
}

// a >= b for two time stamps.
bool time_not_before(s64 a_sec, u32 a_nsec, s64 b_sec, u32 b_nsec)
{
	return a_sec > b_sec || (a_sec == b_sec && a_nsec >= b_nsec);
}

} // namespace

bool atime_update_needed(const path* p, inode* i)
{
	const mount_view* mnt = p->p_mount;
	if (i->flags & S_NOATIME)
		return false;
	if (i->sb->flags & (SB_RDONLY | SB_NOATIME))
		return false;
	if (S_ISDIR(i->mode) && (i->sb->flags & SB_NODIRATIME))
		return false;
	if ((mnt->mv_flags & MNT_NOATIME) || (S_ISDIR(i->mode) && (mnt->mv_flags & MNT_NODIRATIME)))
		return false;
	timespec64 now = current_time(i);
	if (mnt->mv_flags & MNT_RELATIME) {
		bool stale = time_not_before(i->mtime_sec, i->mtime_nsec, i->atime_sec, i->atime_nsec) ||
			     time_not_before(i->ctime_sec, i->ctime_nsec, i->atime_sec, i->atime_nsec) ||
			     now.tv_sec - i->atime_sec >= 24 * 60 * 60;
		if (!stale)
			return false;
	}
	return !times_equal(i->atime_sec, i->atime_nsec, now);
}

void touch_atime(const path* p)
{
	inode* i = p->p_dentry->d_node;
	if (!atime_update_needed(p, i))
		return;
	// The freeze levels join here once freezing is built.
	if (mnt_get_write_access(p->p_mount))
		return;
	(void)inode_update_time(i, S_ATIME);
	mnt_put_write_access(p->p_mount);
}

int file_update_time(file* f)
{
	inode* i = f->f_node;
	int mask = inode_time_update_mask(i);
	if (!mask)
		return 0;
	if (mnt_get_write_access(f->f_location.p_mount))
		return 0;
	int ret = inode_update_time(i, mask);
	mnt_put_write_access(f->f_location.p_mount);
	return ret;
}

// ---- Others ----

void init_special_inode(inode* i, umode_t mode, dev_t rdev)
{
	i->mode = mode;
	if (S_ISCHR(mode)) {
		i->fops = &def_chr_fops;
		i->rdev = rdev;
	} else if (S_ISBLK(mode)) {
		// Block-device files open through the block layer, which this
		// build does not have yet: they keep the no-open operations.
		i->rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		i->fops = &pipe_file_ops;
	} else if (!S_ISSOCK(mode)) {
		pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, i->sb->id,
			 static_cast<unsigned long>(i->ino));
	}
}

void inode_init_owner(mount_idmap*, inode* i, const inode* dir, umode_t mode)
{
	const cred* c = current_cred();
	i->uid = c->fsuid;
	if (dir && (dir->mode & S_ISGID)) {
		i->gid = dir->gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		i->gid = c->fsgid;
	}
	i->mode = mode;
}

void inode_set_flags(inode* i, u32 flags, u32 mask)
{
	WARN_ON_ONCE(flags & ~mask);
	u32 old = __atomic_load_n(&i->flags, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&i->flags, &old, (old & ~mask) | flags, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_RELAXED)) {
	}
}

void inode_nohighmem(inode*) {}

void lock_two_nondirectories(inode* a, inode* b)
{
	if (a)
		WARN_ON_ONCE(S_ISDIR(a->mode));
	if (b)
		WARN_ON_ONCE(S_ISDIR(b->mode));
	if (a > b) {
		inode* t = a;
		a = b;
		b = t;
	}
	if (a)
		inode_lock(a);
	if (b && b != a)
		inode_lock(b);
}

void unlock_two_nondirectories(inode* a, inode* b)
{
	if (a)
		inode_unlock(a);
	if (b && b != a)
		inode_unlock(b);
}

void inode_state_refresh(long out[7])
{
	long total = atomic_read(&inode_stat_total), unused = atomic_read(&inode_stat_unused);
	out[0] = total < 0 ? 0 : total;
	out[1] = unused < 0 ? 0 : unused;
	for (int k = 2; k < 7; k++)
		out[k] = 0;
}

} // namespace tarvo
