// pipefs, the internal file system of anonymous pipes, and pipe(2) and
// pipe2(2): a FIFO inode with a pipe record and two files on it, the read
// end a clone of the write end.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/cred.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/init.h>
#include <tarvo/open.h>
#include <tarvo/panic.h>
#include <tarvo/pipe_fs_i.h>
#include <tarvo/syscalls.h>

namespace tarvo {

namespace {

constexpr unsigned int O_NOTIFICATION_PIPE = 0x80;

mount_view* pipe_mnt;

// The name is built at the end of the buffer, as path names are.
char* pipefs_dname(dentry* d, char* buffer, int length)
{
	char name[32];
	int n = snprintf(name, sizeof(name), "pipe:[%lu]", static_cast<unsigned long>(d_inode(d)->ino));
	if (n >= length)
		return ERR_PTR<char>(-ENAMETOOLONG);
	char* start = buffer + length - n - 1;
	memcpy(start, name, static_cast<size_t>(n) + 1);
	return start;
}

const dentry_operations pipefs_dentry_ops = {
	.dname = pipefs_dname,
};

const superblock_ops pipefs_ops = {
	.destroy_inode = free_inode_nonrcu,
};

int pipefs_init_fs_context(fs_context* fc)
{
	pseudo_fs_ctx* ctx = init_pseudo(fc, PIPEFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->pf_super_ops = &pipefs_ops;
	ctx->pf_dentry_ops = &pipefs_dentry_ops;
	return 0;
}

file_system_type pipe_fs_type = {
	.name = "pipefs",
	.init_context = pipefs_init_fs_context,
	.kill_instance = kill_anon_super,
};

inode* pipe_inode_new()
{
	inode* node = new_unlisted_inode(pipe_mnt->mv_sb);
	if (!node)
		return nullptr;
	node->ino = get_next_ino();
	pipe_info* pipe = pipe_info_alloc();
	if (!pipe) {
		iput(node);
		return nullptr;
	}
	node->pipe = pipe;
	pipe->open_files = 2;
	pipe->readers = pipe->writers = 1;
	node->fops = &pipe_file_ops;
	// Marked dirty from the start: never queued for writeback.
	node->state = I_DIRTY_SYNC | I_DIRTY_DATASYNC;
	node->mode = S_IFIFO | 0600;
	const cred* c = current_cred();
	node->uid = c->fsuid;
	node->gid = c->fsgid;
	timespec64 now = current_time(node);
	inode_set_atime_to_ts(node, now);
	inode_set_mtime_to_ts(node, now);
	inode_set_ctime_to_ts(node, now);
	return node;
}

void pipe_file_setup(file* f, pipe_info* pipe)
{
	f->f_private = pipe;
	f->f_poll_mark = 0;
	(void)stream_open(nullptr, f);
	f->f_open_mode |= FM_NOWAIT;
}

} // namespace

int pipe_create_files(file** files, unsigned int flags)
{
	if (!pipe_mnt)
		return -ENFILE;
	inode* node = pipe_inode_new();
	if (!node)
		return -ENFILE;
	if (flags & O_NOTIFICATION_PIPE) {
		pipe_info_free(node->pipe);
		node->pipe = nullptr;
		iput(node);
		return -ENOPKG;
	}
	file* w = alloc_file_pseudo(node, pipe_mnt, "", O_WRONLY | (flags & (O_NONBLOCK | OPEN_DIRECT)),
				    &pipe_file_ops);
	if (IS_ERR(w)) {
		pipe_info_free(node->pipe);
		node->pipe = nullptr;
		iput(node);
		return static_cast<int>(PTR_ERR(w));
	}
	pipe_file_setup(w, node->pipe);
	file* r = file_alloc_clone(w, O_RDONLY | (flags & O_NONBLOCK), &pipe_file_ops);
	if (IS_ERR(r)) {
		// The write end's release drops one use; the read end never came.
		node->pipe->readers--;
		node->pipe->open_files--;
		fput(w);
		return static_cast<int>(PTR_ERR(r));
	}
	pipe_file_setup(r, node->pipe);
	files[0] = r;
	files[1] = w;
	return 0;
}

namespace {

int pipe_reserve_fds(file** files, int* fds, unsigned int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK | OPEN_DIRECT | O_NOTIFICATION_PIPE))
		return -EINVAL;
	int err = pipe_create_files(files, flags);
	if (err)
		return err;
	int fd0 = get_unused_fd_flags(flags);
	int fd1 = fd0 < 0 ? fd0 : get_unused_fd_flags(flags);
	if (fd1 < 0) {
		if (fd0 >= 0)
			put_unused_fd(static_cast<unsigned int>(fd0));
		fput(files[0]);
		fput(files[1]);
		return fd1;
	}
	fds[0] = fd0;
	fds[1] = fd1;
	return 0;
}

void pipe_install(file** files, const int* fds)
{
	fd_install(static_cast<unsigned int>(fds[0]), files[0]);
	fd_install(static_cast<unsigned int>(fds[1]), files[1]);
}

long do_pipe2(int* ufds, unsigned int flags)
{
	file* files[2];
	int fds[2];
	int err = pipe_reserve_fds(files, fds, flags);
	if (err)
		return err;
	if (copy_to_user(ufds, fds, sizeof(fds))) {
		put_unused_fd(static_cast<unsigned int>(fds[0]));
		put_unused_fd(static_cast<unsigned int>(fds[1]));
		fput(files[0]);
		fput(files[1]);
		return -EFAULT;
	}
	pipe_install(files, fds);
	return 0;
}

int __init pipefs_init()
{
	int err = register_filesystem(&pipe_fs_type);
	if (err)
		return err;
	mount_view* mnt = kern_mount(&pipe_fs_type);
	if (IS_ERR(mnt)) {
		(void)unregister_filesystem(&pipe_fs_type);
		return static_cast<int>(PTR_ERR(mnt));
	}
	pipe_mnt = mnt;
	return 0;
}
fs_initcall(pipefs_init);

} // namespace

int pipe_create_installed(int* fds, unsigned int flags)
{
	file* files[2];
	int err = pipe_reserve_fds(files, fds, flags);
	if (!err)
		pipe_install(files, fds);
	return err;
}

long sys_pipe(pt_regs* regs) { return do_pipe2(reinterpret_cast<int*>(regs->di), 0); }

long sys_pipe2(pt_regs* regs)
{
	return do_pipe2(reinterpret_cast<int*>(regs->di), static_cast<unsigned int>(regs->si));
}

} // namespace tarvo
