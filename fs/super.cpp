// Super blocks: finding or creating an instance for a context (waiting for
// instances that are being torn down), the standard tree builders, active
// and passive references, shutdown, anonymous device numbers, iteration
// and the per-instance shrinker halves.
#include <tarvo/fs.h>

#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/idr.h>
#include <tarvo/printk.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/wait_bit.h>

namespace tarvo {

namespace {

LIST_HEAD(super_blocks);
spinlock_t sb_lock;
ida anon_dev_ida;
bool anon_dev_ida_ready;
const superblock_ops default_op = {};

void fs_lru_init(fs_lru* lru)
{
	spin_lock_init(&lru->lock);
	INIT_LIST_HEAD(&lru->items);
	lru->count = 0;
}

void super_free(vfs_superblock* sb)
{
	for (int k = 0; k < SB_FREEZE_LEVELS; k++)
		percpu_free_rwsem(&sb->freeze_state.rw_sem[k]);
	kfree(sb->subtype);
	kfree(sb);
}

vfs_superblock* super_alloc(file_system_type* type, u64 flags)
{
	auto* sb = static_cast<vfs_superblock*>(kzalloc(sizeof(vfs_superblock), GFP_KERNEL));
	if (!sb)
		return nullptr;
	INIT_LIST_HEAD(&sb->mounts);
	INIT_LIST_HEAD(&sb->all_link);
	init_rwsem(&sb->s_umount);
	down_write(&sb->s_umount);
	for (int k = 0; k < SB_FREEZE_LEVELS; k++) {
		if (percpu_init_rwsem(&sb->freeze_state.rw_sem[k]) < 0) {
			up_write(&sb->s_umount);
			for (int j = 0; j < k; j++)
				percpu_free_rwsem(&sb->freeze_state.rw_sem[j]);
			kfree(sb);
			return nullptr;
		}
	}
	sb->flags = flags;
	INIT_HLIST_NODE(&sb->type_link);
	INIT_HLIST_BL_HEAD(&sb->anon_roots);
	mutex_init(&sb->s_sync_lock);
	INIT_LIST_HEAD(&sb->inodes);
	spin_lock_init(&sb->inodes_lock);
	spin_lock_init(&sb->wb_list_lock);
	INIT_LIST_HEAD(&sb->wb_inodes);
	sb->passive_count = 1;
	atomic_set(&sb->active_count, 1);
	mutex_init(&sb->s_vfs_rename_mutex);
	sb->max_bytes = 0x7FFFFFFF;
	sb->ops = &default_op;
	sb->time_gran = 1000000000;
	sb->time_min = s64(0x8000000000000000ull);
	sb->time_max = 0x7FFFFFFFFFFFFFFFll;
	sb->block_shift = 12;
	sb->block_size = 4096;
	fs_lru_init(&sb->dentry_lru);
	fs_lru_init(&sb->inode_lru);
	return sb;
}

void super_discard_unused(vfs_superblock* sb)
{
	up_write(&sb->s_umount);
	super_free(sb);
}

// Sets a life-cycle flag and wakes those waiting for it.
void super_set_flag(vfs_superblock* sb, u64 flag)
{
	__atomic_fetch_or(&sb->flags, flag, __ATOMIC_SEQ_CST);
	smp_mb();
	wake_up_var(&sb->flags);
}

bool super_flag(vfs_superblock* sb, u64 flag) { return __atomic_load_n(&sb->flags, __ATOMIC_ACQUIRE) & flag; }

// Sleeps until cond(sb) holds, testing after every wake-up of sb->flags.
template <typename Cond> void super_wait(vfs_superblock* sb, Cond cond)
{
	waitqueue_head* wq = __var_waitqueue(&sb->flags);
	wait_bit_entry e;
	init_wait_var_entry(&e, &sb->flags, 0);
	for (;;) {
		prepare_to_wait(wq, &e.wq_entry, TASK_UNINTERRUPTIBLE);
		if (cond(sb))
			break;
		schedule();
	}
	finish_wait(wq, &e.wq_entry);
}

// Drops a passive reference; sb_lock held.
void super_put_passive_locked(vfs_superblock* sb)
{
	if (--sb->passive_count > 0)
		return;
	list_del_init(&sb->all_link);
	if (!hlist_unhashed(&sb->type_link)) {
		__hlist_del(&sb->type_link);
		INIT_HLIST_NODE(&sb->type_link);
	}
	WARN_ON(!list_empty(&sb->mounts));
	file_system_type* type = sb->fs_type;
	call_rcu(&sb->free_rcu, [](rcu_head* head) { super_free(container_of(head, vfs_superblock, free_rcu)); });
	if (type)
		fs_type_put(type);
}

void super_put_passive(vfs_superblock* sb)
{
	SpinGuard guard(sb_lock);
	super_put_passive_locked(sb);
}

void super_mark_dead(vfs_superblock* sb)
{
	if (super_flag(sb, SB_DEAD))
		return;
	spin_lock(&sb_lock);
	super_set_flag(sb, SB_DEAD);
	spin_unlock(&sb_lock);
}

// sb_lock held on entry, dropped on return. True with s_umount held for
// writing and an extra active reference; false once the instance is dead.
bool super_grab_active(vfs_superblock* sb)
{
	sb->passive_count++;
	spin_unlock(&sb_lock);
	bool locked = superblock_lock(sb, true);
	if (locked) {
		int active = atomic_read(&sb->active_count);
		while (active && !atomic_try_cmpxchg(&sb->active_count, &active, active + 1)) {
		}
		if (active) {
			super_put_passive(sb);
			return true;
		}
		up_write(&sb->s_umount);
	}
	super_wait(sb, [](vfs_superblock* s) { return super_flag(s, SB_DEAD); });
	super_put_passive(sb);
	return false;
}

void super_publish(vfs_superblock* sb, file_system_type* type)
{
	sb->fs_type = type;
	(void)strscpy(sb->id, type->name, sizeof(sb->id));
	list_add_tail(&sb->all_link, &super_blocks);
	hlist_add_head(&sb->type_link, &type->instances);
}

} // namespace

// ---- Locking ----

bool superblock_lock(vfs_superblock* sb, bool exclusive)
{
	super_wait(sb, [](vfs_superblock* s) { return super_flag(s, SB_BORN | SB_DYING); });
	if (super_flag(sb, SB_DYING))
		return false;
	if (exclusive)
		down_write(&sb->s_umount);
	else
		down_read(&sb->s_umount);
	if (super_flag(sb, SB_DYING)) {
		superblock_unlock(sb, exclusive);
		return false;
	}
	WARN_ON_ONCE(!super_flag(sb, SB_BORN));
	return true;
}

void superblock_unlock(vfs_superblock* sb, bool exclusive)
{
	if (exclusive)
		up_write(&sb->s_umount);
	else
		up_read(&sb->s_umount);
}

bool superblock_trylock_shared(vfs_superblock* sb)
{
	if (!down_read_trylock(&sb->s_umount))
		return false;
	if (!super_flag(sb, SB_DYING) && sb->root && super_flag(sb, SB_BORN))
		return true;
	up_read(&sb->s_umount);
	return false;
}

bool fc_mount_permitted(fs_context*) { return capable(CAP_SYS_ADMIN); }

// ---- Finding and creating ----

vfs_superblock* sget_fc(fs_context* fc, int (*test)(vfs_superblock*, fs_context*),
			int (*set)(vfs_superblock*, fs_context*))
{
	vfs_superblock* fresh = nullptr;
	for (;;) {
		spin_lock(&sb_lock);
		vfs_superblock* match = nullptr;
		if (test) {
			for (hlist_node* n = fc->type->instances.first; n; n = n->next) {
				vfs_superblock* old = container_of(n, vfs_superblock, type_link);
				if (super_flag(old, SB_DEAD))
					continue;
				if (test(old, fc)) {
					match = old;
					break;
				}
			}
		}
		if (match) {
			if (fc->exclusive) {
				spin_unlock(&sb_lock);
				if (fresh)
					super_discard_unused(fresh);
				warnfc(fc, "reusing existing filesystem not allowed");
				return static_cast<vfs_superblock*>(ERR_PTR(-EBUSY));
			}
			if (super_grab_active(match)) {
				if (fresh)
					super_discard_unused(fresh);
				return match;
			}
			continue;
		}
		if (!fresh) {
			spin_unlock(&sb_lock);
			fresh = super_alloc(fc->type, fc->requested_flags & ~SB_SUBMOUNT);
			if (!fresh)
				return static_cast<vfs_superblock*>(ERR_PTR(-ENOMEM));
			continue;
		}
		fresh->fs_private = fc->sb_private;
		int err = set(fresh, fc);
		if (err) {
			fresh->fs_private = nullptr;
			spin_unlock(&sb_lock);
			super_discard_unused(fresh);
			return static_cast<vfs_superblock*>(ERR_PTR(err));
		}
		fc->sb_private = nullptr;
		fresh->internal_flags |= fc->sb_internal_flags;
		super_publish(fresh, fc->type);
		spin_unlock(&sb_lock);
		fs_type_get(fc->type);
		return fresh;
	}
}

vfs_superblock* sget(file_system_type* type, int (*test)(vfs_superblock*, void*), int (*set)(vfs_superblock*, void*),
		     int flags, void* data)
{
	vfs_superblock* fresh = nullptr;
	for (;;) {
		spin_lock(&sb_lock);
		vfs_superblock* match = nullptr;
		if (test) {
			for (hlist_node* n = type->instances.first; n; n = n->next) {
				vfs_superblock* old = container_of(n, vfs_superblock, type_link);
				if (!super_flag(old, SB_DEAD) && test(old, data)) {
					match = old;
					break;
				}
			}
		}
		if (match) {
			if (super_grab_active(match)) {
				if (fresh)
					super_discard_unused(fresh);
				return match;
			}
			continue;
		}
		if (!fresh) {
			spin_unlock(&sb_lock);
			fresh = super_alloc(type, u64(unsigned(flags)) & ~SB_SUBMOUNT);
			if (!fresh)
				return static_cast<vfs_superblock*>(ERR_PTR(-ENOMEM));
			continue;
		}
		int err = set(fresh, data);
		if (err) {
			spin_unlock(&sb_lock);
			super_discard_unused(fresh);
			return static_cast<vfs_superblock*>(ERR_PTR(err));
		}
		super_publish(fresh, type);
		spin_unlock(&sb_lock);
		fs_type_get(type);
		return fresh;
	}
}

// ---- Anonymous devices ----

int get_anon_bdev(u32* dev)
{
	if (!__atomic_load_n(&anon_dev_ida_ready, __ATOMIC_ACQUIRE)) {
		ida_init(&anon_dev_ida);
		__atomic_store_n(&anon_dev_ida_ready, true, __ATOMIC_RELEASE);
	}
	int minor = ida_alloc_range(&anon_dev_ida, 1, MINORMASK, GFP_ATOMIC);
	if (minor == -ENOSPC)
		return -EMFILE;
	if (minor < 0)
		return minor;
	*dev = MKDEV(0, unsigned(minor));
	return 0;
}

void free_anon_bdev(u32 dev) { ida_free(&anon_dev_ida, MINOR(dev)); }

int set_anon_super(vfs_superblock* sb, void*) { return get_anon_bdev(&sb->dev); }
int set_anon_super_fc(vfs_superblock* sb, fs_context*) { return get_anon_bdev(&sb->dev); }
int super_key_test(vfs_superblock* sb, fs_context* fc) { return sb->fs_private == fc->sb_private; }
int super_single_test(vfs_superblock*, fs_context*) { return 1; }

// ---- Building trees ----

namespace {

int get_tree_with_test(fs_context* fc, int (*test)(vfs_superblock*, fs_context*),
		       int (*fill_super)(vfs_superblock*, fs_context*))
{
	vfs_superblock* sb = sget_fc(fc, test, set_anon_super_fc);
	if (IS_ERR(sb))
		return int(PTR_ERR(sb));
	if (!sb->root) {
		int err = fill_super(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		super_set_flag(sb, SB_ACTIVE);
	}
	fc->root = dentry_get(sb->root);
	return 0;
}

} // namespace

int get_tree_nodev(fs_context* fc, int (*fill_super)(vfs_superblock*, fs_context*))
{
	return get_tree_with_test(fc, nullptr, fill_super);
}

int get_tree_single(fs_context* fc, int (*fill_super)(vfs_superblock*, fs_context*))
{
	return get_tree_with_test(fc, super_single_test, fill_super);
}

int get_tree_keyed(fs_context* fc, int (*fill_super)(vfs_superblock*, fs_context*), void* key)
{
	fc->sb_private = key;
	return get_tree_with_test(fc, super_key_test, fill_super);
}

int vfs_get_tree(fs_context* fc)
{
	if (fc->root)
		return -EBUSY;
	int err = fc->ops->get_tree(fc);
	if (err < 0)
		return err;
	if (!fc->root) {
		// A builder that claims success without a root is broken: the
		// mount fails instead of the machine.
		pr_err("Filesystem %s get_tree() didn't set fc->root, returned %i\n", fc->type->name, err);
		WARN_ON(1);
		return -EINVAL;
	}
	vfs_superblock* sb = fc->root->d_super;
	super_set_flag(sb, SB_BORN);
	WARN(sb->max_bytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", fc->type->name,
	     static_cast<long long>(sb->max_bytes));
	return 0;
}

dentry* mount_nodev(file_system_type* type, int flags, void* data, int (*fill_super)(vfs_superblock*, void*, int))
{
	vfs_superblock* sb = sget(type, nullptr, set_anon_super, flags, nullptr);
	if (IS_ERR(sb))
		return reinterpret_cast<dentry*>(sb);
	int err = fill_super(sb, data, (flags & SB_SILENT) ? 1 : 0);
	if (err) {
		deactivate_locked_super(sb);
		return static_cast<dentry*>(ERR_PTR(err));
	}
	super_set_flag(sb, SB_ACTIVE);
	return dentry_get(sb->root);
}

dentry* mount_single(file_system_type* type, int flags, void* data, int (*fill_super)(vfs_superblock*, void*, int))
{
	vfs_superblock* sb = sget(
		type, [](vfs_superblock*, void*) { return 1; }, set_anon_super, flags, nullptr);
	if (IS_ERR(sb))
		return reinterpret_cast<dentry*>(sb);
	if (!sb->root) {
		int err = fill_super(sb, data, (flags & SB_SILENT) ? 1 : 0);
		if (err) {
			deactivate_locked_super(sb);
			return static_cast<dentry*>(ERR_PTR(err));
		}
		super_set_flag(sb, SB_ACTIVE);
	}
	return dentry_get(sb->root);
}

// ---- Tearing down ----

void generic_shutdown_super(vfs_superblock* sb)
{
	if (sb->root) {
		dcache_umount_teardown(sb);
		__atomic_fetch_and(&sb->flags, ~SB_ACTIVE, __ATOMIC_SEQ_CST);
		evict_inodes(sb);
		if (sb->ops->put_super)
			sb->ops->put_super(sb);
		spin_lock(&sb->inodes_lock);
		bool busy = !list_empty(&sb->inodes);
		spin_unlock(&sb->inodes_lock);
		// Inodes still referenced after the teardown point at this
		// record: report them and keep the record's memory for good
		// rather than poisoning pointers that their holders will follow.
		if (busy) {
			pr_err("VFS: Busy inodes after unmount of %s (%s)\n", sb->id, sb->fs_type->name);
			SpinGuard guard(sb_lock);
			sb->passive_count++; // never dropped: the record outlives its holders
		}
	}
	super_set_flag(sb, SB_DYING);
	up_write(&sb->s_umount);
}

void kill_anon_super(vfs_superblock* sb)
{
	u32 dev = sb->dev;
	generic_shutdown_super(sb);
	super_mark_dead(sb);
	free_anon_bdev(dev);
}

void kill_litter_super(vfs_superblock* sb)
{
	if (sb->root)
		dentry_tree_kill(sb->root);
	kill_anon_super(sb);
}

void deactivate_locked_super(vfs_superblock* sb)
{
	if (atomic_dec_and_test(&sb->active_count)) {
		sb->fs_type->kill_instance(sb);
		super_mark_dead(sb);
		super_put_passive(sb);
	} else {
		up_write(&sb->s_umount);
	}
}

void deactivate_super(vfs_superblock* sb)
{
	int active = atomic_read(&sb->active_count);
	while (active > 1)
		if (atomic_try_cmpxchg(&sb->active_count, &active, active - 1))
			return;
	down_write(&sb->s_umount);
	deactivate_locked_super(sb);
}

void drop_super(vfs_superblock* sb)
{
	up_read(&sb->s_umount);
	super_put_passive(sb);
}

void drop_super_exclusive(vfs_superblock* sb)
{
	up_write(&sb->s_umount);
	super_put_passive(sb);
}

// ---- Iteration ----

namespace {

void supers_walk(list_links* head, file_system_type* type, void (*f)(vfs_superblock*, void*), void* arg)
{
	vfs_superblock* prev = nullptr;
	spin_lock(&sb_lock);
	for (list_links* pos = head->next; pos != head; pos = pos->next) {
		vfs_superblock* sb = container_of(pos, vfs_superblock, all_link);
		if ((type && sb->fs_type != type) || super_flag(sb, SB_DYING))
			continue;
		sb->passive_count++;
		spin_unlock(&sb_lock);
		if (superblock_lock(sb, false)) {
			f(sb, arg);
			superblock_unlock(sb, false);
		}
		spin_lock(&sb_lock);
		if (prev)
			super_put_passive_locked(prev);
		prev = sb;
	}
	if (prev)
		super_put_passive_locked(prev);
	spin_unlock(&sb_lock);
}

} // namespace

void for_each_super(void (*f)(vfs_superblock*, void*), void* arg) { supers_walk(&super_blocks, nullptr, f, arg); }

void iterate_supers_type(file_system_type* type, void (*f)(vfs_superblock*, void*), void* arg)
{
	supers_walk(&super_blocks, type, f, arg);
}

vfs_superblock* super_by_dev(u32 dev, bool exclusive)
{
	spin_lock(&sb_lock);
	for (list_links* pos = super_blocks.next; pos != &super_blocks; pos = pos->next) {
		vfs_superblock* sb = container_of(pos, vfs_superblock, all_link);
		if (sb->dev != dev)
			continue;
		sb->passive_count++;
		spin_unlock(&sb_lock);
		if (superblock_lock(sb, exclusive))
			return sb;
		super_put_passive(sb);
		return nullptr; // the first one found is dying: no further search
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

// ---- Shrinker halves ----

long super_cache_count(vfs_superblock* sb)
{
	if (!super_flag(sb, SB_BORN))
		return 0;
	long total = READ_ONCE(sb->dentry_lru.count) + READ_ONCE(sb->inode_lru.count);
	if (sb->ops->nr_cached_objects)
		total += sb->ops->nr_cached_objects(sb, nullptr);
	return total;
}

long super_cache_scan(vfs_superblock* sb, unsigned long nr_to_scan)
{
	if (!superblock_trylock_shared(sb))
		return -1;
	unsigned long fs_objects = sb->ops->nr_cached_objects ? sb->ops->nr_cached_objects(sb, nullptr) : 0;
	unsigned long inodes = READ_ONCE(sb->inode_lru.count);
	unsigned long dentries = READ_ONCE(sb->dentry_lru.count);
	unsigned long total = dentries + inodes + fs_objects + 1;
	auto share = [&](unsigned long part) {
		return (nr_to_scan / total) * part + (nr_to_scan % total) * part / total;
	};
	unsigned long d_share = share(dentries), i_share = share(inodes), f_share = share(fs_objects);
	long freed = long(dentry_prune_sb(sb, d_share + 1));
	freed += long(inode_prune_sb(sb, i_share + 1));
	if (f_share && sb->ops->free_cached_objects)
		freed += sb->ops->free_cached_objects(sb, nullptr);
	up_read(&sb->s_umount);
	return freed;
}

} // namespace tarvo
