#include <gtest/gtest.h>

#include "fs_fixture.h"

#include <tarvo/radix-tree.h>

#include <tarvo/cdev.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/pagemap.h>
#include <tarvo/string.h>
#include <tarvo/timekeeping.h>
#include <tarvo/workqueue.h>
#include <tarvo/slab.h>
#include <tarvo/util.h>

namespace tarvo {

namespace {
cred host_cred = { .usage = 1L << 40 };
} // namespace

const cred* current_cred() { return &host_cred; }
void __put_cred(cred*) {}
bool capable(int) { return true; }
void ktime_get_coarse_real_ts64(timespec64* ts)
{
	ts->tv_sec = 1700000000;
	ts->tv_nsec = 123456789;
}
// The final release of mounts is deferred to a work item in the image; the
// tests run it with flush_delayed_mntput().
bool queue_delayed_work_on(int, workqueue*, delayed_work*, unsigned long) { return true; }
void delayed_work_timer_fn(timer_list*) {}
void init_timer_key(timer_list*, void (*)(timer_list*), unsigned int, const char*, void*) {}
void synchronize_rcu_expedited() { synchronize_rcu(); }

// The string duplicates of the memory core, over the host's kmalloc.
void* kmemdup_noprof(const void* src, size_t len, gfp_t gfp)
{
	void* p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}
char* kmemdup_nul(const char* s, size_t len, gfp_t gfp)
{
	auto* p = static_cast<char*>(kmalloc(len + 1, gfp));
	if (p) {
		memcpy(p, s, len);
		p[len] = 0;
	}
	return p;
}
char* kstrdup(const char* s, gfp_t gfp) { return s ? kmemdup_nul(s, strlen(s), gfp) : nullptr; }

// The bad-inode placeholder of the attribute code (not linked here): enough
// for the new-inode protocol, which only needs it unhashed and inert.
void make_bad_inode(inode* i)
{
	remove_inode_hash(i);
	i->ops = &empty_iops;
	i->fops = &no_open_fops;
}

// Character-device inodes open through the device registry (not linked here).
const file_operations def_chr_fops = {};
void cdev_inode_detach(inode* i) { i->cdev = nullptr; }

// The test file system keeps no pages.
void truncate_inode_pages_final(address_space*) {}
unsigned long invalidate_mapping_pages(address_space*, unsigned long, unsigned long) { return 0; }

} // namespace tarvo

using namespace tarvo;

namespace fs_test {

counters calls;

namespace {

dentry* memfs_lookup(inode*, dentry* d, unsigned int)
{
	d_add(d, nullptr);
	return nullptr;
}

const inode_operations memfs_dir_ops = { .lookup = memfs_lookup };

void memfs_evict(inode* i)
{
	calls.evict++;
	clear_inode(i);
}

const superblock_ops memfs_super_ops = { .evict_inode = memfs_evict };

int memfs_fill(vfs_superblock* sb, fs_context*)
{
	calls.fill_super++;
	sb->ops = &memfs_super_ops;
	sb->magic = 0x6d656d66;
	inode* root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->ino = 1;
	root->mode = S_IFDIR | 0755;
	root->ops = &memfs_dir_ops;
	set_nlink(root, 2);
	sb->root = d_make_root(root);
	return sb->root ? 0 : -ENOMEM;
}

int memfs_get_tree(fs_context* fc) { return get_tree_nodev(fc, memfs_fill); }
int memfs_get_tree_single(fs_context* fc) { return get_tree_single(fc, memfs_fill); }
int memfs_get_tree_keyed(fs_context* fc) { return get_tree_keyed(fc, memfs_fill, memfs_key); }

const fs_context_operations memfs_ctx_ops = { .get_tree = memfs_get_tree };
const fs_context_operations memfs_single_ctx_ops = { .get_tree = memfs_get_tree_single };
const fs_context_operations memfs_keyed_ctx_ops = { .get_tree = memfs_get_tree_keyed };

int memfs_init(fs_context* fc)
{
	fc->ops = &memfs_ctx_ops;
	return 0;
}

int memfs_single_init(fs_context* fc)
{
	fc->ops = &memfs_single_ctx_ops;
	return 0;
}

int memfs_keyed_init(fs_context* fc)
{
	fc->ops = &memfs_keyed_ctx_ops;
	return 0;
}

void memfs_kill(vfs_superblock* sb)
{
	calls.kill++;
	kill_anon_super(sb);
}

} // namespace

file_system_type memfs_type = { .name = "memfs", .init_context = memfs_init, .kill_instance = memfs_kill };
void* memfs_key;
file_system_type memfs_keyed_type = { .name = "memfsk", .init_context = memfs_keyed_init, .kill_instance = memfs_kill };
file_system_type memfs_single_type = { .name = "memfs1", .init_context = memfs_single_init, .kill_instance = memfs_kill };

dentry* mount_memfs(file_system_type* type)
{
	fs_context* fc = fs_context_for_mount(type, 0);
	if (IS_ERR(fc))
		return nullptr;
	dentry* root = nullptr;
	if (vfs_get_tree(fc) == 0) {
		// The context's root holds an active reference that goes with
		// the context: take our own, as a mount does.
		root = dentry_get(fc->root);
		atomic_inc(&root->d_super->active_count);
		up_write(&root->d_super->s_umount);
	}
	put_fs_context(fc);
	return root;
}

void unmount_memfs(dentry* root)
{
	vfs_superblock* sb = root->d_super;
	dput(root);
	deactivate_super(sb);
}

hashed_name name_of(const dentry* parent, const char* name)
{
	hashed_name q;
	q.chars = name;
	q.hash_length = hashlen_string(parent, name);
	return q;
}

dentry* add_child(dentry* parent, const char* name, umode_t mode)
{
	hashed_name q = name_of(parent, name);
	dentry* d = d_alloc(parent, &q);
	if (!d)
		return nullptr;
	inode* i = nullptr;
	if (mode) {
		i = new_inode(parent->d_super);
		i->ino = get_next_ino();
		i->mode = mode;
		if (S_ISDIR(mode))
			i->ops = &memfs_dir_ops;
	}
	d_add(d, i);
	return d;
}

} // namespace fs_test

namespace tarvo {
void mount_globals_init();
}

namespace {

// What start-up does before the file layer runs: the xarray node cache
// (ID allocators) and the mount layer's globals.
struct CoreStartup : ::testing::Environment {
	void SetUp() override
	{
		tarvo::radix_tree_cache_init();
		tarvo::mount_globals_init();
	}
	// Objects freed after a grace period: let the callbacks run.
	void TearDown() override { tarvo::rcu_barrier(); }
};
const auto* core_startup = ::testing::AddGlobalTestEnvironment(new CoreStartup);

} // namespace
