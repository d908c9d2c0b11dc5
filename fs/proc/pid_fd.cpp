// The "fd" and "fdinfo" directories: one link per open descriptor naming
// the open file's path, and one small text file per descriptor.
#include <tarvo/errno.h>
#include <tarvo/fcntl.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/open.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/namei.h>
#include <tarvo/sched.h>
#include <tarvo/seq_file.h>
#include <tarvo/sprintf.h>
#include <tarvo/stat.h>

#include "proc_pid.h"

namespace tarvo {

namespace {

struct fd_found {
	unsigned int wanted; // the first descriptor at or above this
	unsigned int fd;
	file* f;	     // with a reference
	bool cloexec;
};

int take_first(const void* arg, file* f, unsigned int fd)
{
	auto* found = const_cast<fd_found*>(static_cast<const fd_found*>(arg));
	atomic_inc(&f->f_count);
	found->f = f;
	found->fd = fd;
	return 1;
}

// The task's first open descriptor at or above `from`, its file referenced.
bool task_next_fd(task_struct* task, unsigned int from, fd_found* out)
{
	task_files* files = proc_task_files(task);
	if (!files)
		return false;
	*out = {from, 0, nullptr, false};
	bool found = iterate_fd(files, from, take_first, out);
	if (found) {
		rcu_read_lock();
		fd_table* t = rcu_dereference(files->tf_table);
		if (out->fd < t->fdt_capacity)
			out->cloexec = (t->fdt_cloexec[out->fd / BITS_PER_FD_WORD] >> (out->fd % BITS_PER_FD_WORD)) & 1;
		rcu_read_unlock();
	}
	files_put(files);
	return found;
}

bool task_fd(task_struct* task, unsigned int fd, fd_found* out)
{
	if (!task_next_fd(task, fd, out))
		return false;
	if (out->fd == fd)
		return true;
	fput(out->f);
	return false;
}

void fd_link_refresh(task_struct* task, inode* i, u32 open_mode)
{
	proc_task_owner(task, i->mode, &i->uid, &i->gid);
	if (S_ISLNK(i->mode)) {
		umode_t mode = S_IFLNK;
		if (open_mode & FM_READ)
			mode |= 0500;
		if (open_mode & FM_WRITE)
			mode |= 0300;
		i->mode = mode;
	}
}

int fd_link_target(dentry* d, path* out)
{
	inode* i = d_inode(d);
	task_struct* task = proc_task_of(i);
	if (!task)
		return -ENOENT;
	fd_found found;
	bool open = task_fd(task, PROC_I(i)->fd, &found);
	put_task_struct(task);
	if (!open)
		return -ENOENT;
	*out = found.f->f_location;
	path_get(out);
	fput(found.f);
	return 0;
}

// Valid while the descriptor stays open.
bool fd_refresh(dentry*, inode* i, task_struct* task)
{
	fd_found found;
	bool open = task_fd(task, PROC_I(i)->fd, &found);
	if (open) {
		fd_link_refresh(task, i, found.f->f_open_mode);
		fput(found.f);
	}
	return open;
}

int proc_fd_revalidate(dentry* d, unsigned int flags) { return proc_task_revalidate(d, flags, fd_refresh); }

const dentry_operations proc_fd_dentry_ops = {
	.revalidate = proc_fd_revalidate,
	.d_delete = [](const dentry* d) -> int { return proc_pid_dentry_ops.d_delete(d); },
};

int fdinfo_show(seq_file* m, void*)
{
	inode* i = static_cast<inode*>(m->sf_private);
	task_struct* task = proc_task_of(i);
	if (!task)
		return -ENOENT;
	fd_found found;
	bool open = task_fd(task, PROC_I(i)->fd, &found);
	put_task_struct(task);
	if (!open)
		return -ENOENT;
	file* f = found.f;
	u32 flags = f->f_open_flags | (found.cloexec ? O_CLOEXEC : 0);
	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\nino:\t%lu\n", (long long)f->f_position, flags,
		   real_mount(f->f_location.p_mount)->me_id, (unsigned long)file_inode(f)->ino);
	if (!seq_has_overflowed(m) && f->f_op && f->f_op->show_fdinfo)
		f->f_op->show_fdinfo(m, f);
	fput(f);
	return 0;
}

int fdinfo_open(inode* i, file* f) { return single_open(f, fdinfo_show, i); }

int proc_fdinfo_access(mount_idmap* idmap, inode* i, int mask)
{
	if (mask & MAY_NOT_BLOCK)
		return -ECHILD;
	task_struct* task = proc_task_of(i);
	if (!task)
		return -ESRCH;
	bool allowed = proc_may_access(task, PROC_ACCESS_READ | PROC_ACCESS_FSCREDS);
	put_task_struct(task);
	if (!allowed)
		return -EACCES;
	return generic_permission(idmap, i, mask);
}

const inode_operations fdinfo_file_iops = {
	.permission = proc_fdinfo_access,
	.setattr = proc_pid_setattr,
};

const file_operations fdinfo_file_fops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = fdinfo_open,
	.release = single_release,
};

struct fd_instance {
	unsigned int fd;
	u32 open_mode;
	bool info;
};

dentry* fd_instantiate(dentry* d, task_struct* task, const void* arg)
{
	auto* what = static_cast<const fd_instance*>(arg);
	inode* i = proc_task_make_inode(d->d_super, task, what->info ? S_IFREG | 0444 : S_IFLNK);
	if (!i)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	PROC_I(i)->fd = what->fd;
	if (what->info) {
		i->ops = &fdinfo_file_iops;
		i->fops = &fdinfo_file_fops;
	} else {
		i->ops = &proc_pid_link_iops;
		i->size = 64;
		PROC_I(i)->op.link_target = fd_link_target;
	}
	fd_link_refresh(task, i, what->open_mode);
	d_set_d_op(d, &proc_fd_dentry_ops);
	spin_lock(&d->d_ref.lock);
	d->d_state_flags |= DN_CANT_MOUNT;
	spin_unlock(&d->d_ref.lock);
	return d_splice_alias(i, d);
}

dentry* fd_lookup(inode* dir, dentry* d, bool info)
{
	task_struct* task = proc_task_of(dir);
	if (!task)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	unsigned int fd = proc_name_to_int(d->d_qname.chars, d->d_qname.length);
	dentry* result = static_cast<dentry*>(ERR_PTR(-ENOENT));
	fd_found found;
	if (fd != ~0u && task_fd(task, fd, &found)) {
		fd_instance what = {fd, found.f->f_open_mode, info};
		fput(found.f);
		result = fd_instantiate(d, task, &what);
	}
	put_task_struct(task);
	return result;
}

int fd_readdir(file* f, dir_iter_ctx* ctx, bool info)
{
	task_struct* task = proc_task_of(file_inode(f));
	if (!task)
		return -ENOENT;
	proc_emit_dots(f, ctx);
	fd_found found;
	while (ctx->pos >= 2 && task_next_fd(task, unsigned(ctx->pos - 2), &found)) {
		ctx->pos = found.fd + 2;
		fd_instance what = {found.fd, found.f->f_open_mode, info};
		fput(found.f);
		char name[12];
		int len = snprintf(name, sizeof(name), "%u", found.fd);
		if (!proc_fill_dir_cache(f, ctx, name, unsigned(len), fd_instantiate, task, &what))
			break;
		ctx->pos++;
		cond_resched();
	}
	put_task_struct(task);
	return 0;
}

// The owner check may fail for a process that is not dumpable; its own
// threads may still look at their descriptors.
int proc_fd_dir_permission(mount_idmap* idmap, inode* i, int mask)
{
	int err = generic_permission(idmap, i, mask);
	if (err == 0 || (mask & MAY_NOT_BLOCK))
		return err;
	task_struct* task = proc_task_of(i);
	if (!task)
		return err;
	if (proc_same_group(task, get_current()))
		err = 0;
	put_task_struct(task);
	return err;
}

int count_open(const void* arg, file*, unsigned int)
{
	++*const_cast<int*>(static_cast<const int*>(arg));
	return 0;
}

int proc_fd_dir_getattr(mount_idmap* idmap, const path* p, stat_record* sr, u32 request_mask, unsigned int)
{
	inode* i = d_inode(p->p_dentry);
	generic_fillattr(idmap, request_mask, i, sr);
	task_struct* task = proc_task_of(i);
	if (!task)
		return -ENOENT;
	int open = 0;
	if (task_files* files = proc_task_files(task)) {
		(void)iterate_fd(files, 0, count_open, &open);
		files_put(files);
	}
	sr->sr_size = open;
	put_task_struct(task);
	return 0;
}

} // namespace

const inode_operations proc_fd_dir_iops = {
	.lookup = [](inode* dir, dentry* d, unsigned int) { return fd_lookup(dir, d, false); },
	.permission = proc_fd_dir_permission,
	.setattr = proc_pid_setattr,
	.getattr = proc_fd_dir_getattr,
};

const file_operations proc_fd_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = [](file* f, dir_iter_ctx* ctx) { return fd_readdir(f, ctx, false); },
};

const inode_operations proc_fdinfo_dir_iops = {
	.lookup = [](inode* dir, dentry* d, unsigned int) { return fd_lookup(dir, d, true); },
	.permission = proc_fdinfo_access,
	.setattr = proc_pid_setattr,
};

const file_operations proc_fdinfo_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = [](file* f, dir_iter_ctx* ctx) { return fd_readdir(f, ctx, true); },
};

} // namespace tarvo
