// Root and working directory records.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/fs_struct.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>

namespace tarvo {

fs_struct init_fs = {
	.fs_users = 1,
	.fs_lock = __SPIN_LOCK_UNLOCKED(init_fs.fs_lock),
	.fs_seq = {},
	.fs_umask = 0022,
	.fs_in_exec = 0,
	.fs_root = {},
	.fs_pwd = {},
};

namespace {

kmem_cache* fs_cachep;

[[nodiscard]] fs_struct* alloc_fs_struct()
{
	if (!fs_cachep)
		fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), alignof(fs_struct),
					      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	return static_cast<fs_struct*>(kmem_cache_alloc_noprof(fs_cachep, GFP_KERNEL | __GFP_ZERO));
}

// Swaps *slot for a counted copy of p; the old path is returned for the
// caller to release after unlocking.
[[nodiscard]] path replace_path(fs_struct* fs, path* slot, const path* p)
{
	path_get(p);
	spin_lock(&fs->fs_lock);
	write_seqcount_begin(&fs->fs_seq);
	path old = *slot;
	*slot = *p;
	write_seqcount_end(&fs->fs_seq);
	spin_unlock(&fs->fs_lock);
	return old;
}

void put_if_set(const path* p)
{
	if (p->p_mount)
		path_put(p);
}

} // namespace

fs_struct* current_fs()
{
	fs_struct* fs = get_current()->fs;
	return fs ? fs : &init_fs;
}

int current_umask() { return READ_ONCE(current_fs()->fs_umask); }

void fs_set_root(fs_struct* fs, const path* p)
{
	path old = replace_path(fs, &fs->fs_root, p);
	put_if_set(&old);
}

void fs_set_pwd(fs_struct* fs, const path* p)
{
	path old = replace_path(fs, &fs->fs_pwd, p);
	put_if_set(&old);
}

void fs_get_root(fs_struct* fs, path* root)
{
	spin_lock(&fs->fs_lock);
	*root = fs->fs_root;
	path_get(root);
	spin_unlock(&fs->fs_lock);
}

void fs_get_pwd(fs_struct* fs, path* pwd)
{
	spin_lock(&fs->fs_lock);
	*pwd = fs->fs_pwd;
	path_get(pwd);
	spin_unlock(&fs->fs_lock);
}

void fs_get_root_and_pwd(fs_struct* fs, path* root, path* pwd)
{
	spin_lock(&fs->fs_lock);
	*root = fs->fs_root;
	path_get(root);
	*pwd = fs->fs_pwd;
	path_get(pwd);
	spin_unlock(&fs->fs_lock);
}

namespace {

struct replace_request {
	const path* old_root;
	const path* new_root;
	int replaced;
};

[[nodiscard]] bool replace_one(fs_struct* fs, path* slot, replace_request* req)
{
	if (!path_equal(slot, req->old_root))
		return false;
	path_get(req->new_root);
	*slot = *req->new_root;
	req->replaced++;
	return true;
}

void replace_in_task(task_struct* p, void* arg)
{
	auto* req = static_cast<replace_request*>(arg);
	fs_struct* fs = p->fs ? p->fs : &init_fs;
	spin_lock(&fs->fs_lock);
	write_seqcount_begin(&fs->fs_seq);
	(void)replace_one(fs, &fs->fs_root, req);
	(void)replace_one(fs, &fs->fs_pwd, req);
	write_seqcount_end(&fs->fs_seq);
	spin_unlock(&fs->fs_lock);
}

} // namespace

void fs_replace_everywhere(const path* old_root, const path* new_root)
{
	replace_request req = {old_root, new_root, 0};
	task_list_walk(replace_in_task, &req);
	while (req.replaced-- > 0)
		path_put(old_root);
}

fs_struct* fs_struct_copy(fs_struct* old)
{
	fs_struct* fs = alloc_fs_struct();
	if (!fs)
		return nullptr;
	fs->fs_users = 1;
	fs->fs_in_exec = 0;
	spin_lock_init(&fs->fs_lock);
	fs->fs_seq = {};
	spin_lock(&old->fs_lock);
	fs->fs_umask = old->fs_umask;
	fs->fs_root = old->fs_root;
	fs->fs_pwd = old->fs_pwd;
	if (fs->fs_root.p_mount)
		path_get(&fs->fs_root);
	if (fs->fs_pwd.p_mount)
		path_get(&fs->fs_pwd);
	spin_unlock(&old->fs_lock);
	return fs;
}

void fs_struct_free(fs_struct* fs)
{
	put_if_set(&fs->fs_root);
	put_if_set(&fs->fs_pwd);
	kmem_cache_free(fs_cachep, fs);
}

void fs_struct_exit(task_struct* task)
{
	fs_struct* fs = task->fs;
	if (!fs)
		return;
	task_lock(task);
	spin_lock(&fs->fs_lock);
	task->fs = nullptr;
	bool last = --fs->fs_users == 0;
	spin_unlock(&fs->fs_lock);
	task_unlock(task);
	if (last && fs != &init_fs)
		fs_struct_free(fs);
}

int unshare_fs_struct()
{
	fs_struct* old = current_fs();
	fs_struct* fs = fs_struct_copy(old);
	if (!fs)
		return -ENOMEM;
	task_struct* self = get_current();
	task_lock(self);
	spin_lock(&old->fs_lock);
	bool last = --old->fs_users == 0;
	self->fs = fs;
	spin_unlock(&old->fs_lock);
	task_unlock(self);
	if (last && old != &init_fs)
		fs_struct_free(old);
	return 0;
}

int fs_struct_fork(task_struct* p, u64 clone_flags)
{
	fs_struct* fs = current_fs();
	if (clone_flags & CL_SHARE_FS) {
		spin_lock(&fs->fs_lock);
		fs->fs_users++;
		spin_unlock(&fs->fs_lock);
		p->fs = fs;
		return 0;
	}
	p->fs = fs_struct_copy(fs);
	return p->fs ? 0 : -ENOMEM;
}

void fsstack_copy_inode_size(inode* dst, const inode* src)
{
	spin_lock(&dst->lock);
	i_size_write(dst, i_size_read(src));
	dst->blocks = src->blocks;
	spin_unlock(&dst->lock);
}

void fsstack_copy_attr_all(inode* dst, const inode* src)
{
	dst->mode = src->mode;
	dst->uid = src->uid;
	dst->gid = src->gid;
	dst->rdev = src->rdev;
	dst->atime_sec = src->atime_sec;
	dst->atime_nsec = src->atime_nsec;
	dst->mtime_sec = src->mtime_sec;
	dst->mtime_nsec = src->mtime_nsec;
	dst->ctime_sec = src->ctime_sec;
	dst->ctime_nsec = src->ctime_nsec;
	dst->blkbits = src->blkbits;
	dst->flags = src->flags;
	set_nlink(dst, src->nlink);
}

} // namespace tarvo
