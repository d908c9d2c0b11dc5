// Opening files: a dentry opened into an allocated file, the descriptor
// reserved before the walk and installed after it, and the open, openat,
// openat2 and creat system calls.
//
// Two stages are visible to others: a reserved descriptor without a file
// and an allocated file that is not yet opened. A failure in either gives
// back what was taken, in reverse order, and leaves the descriptor free.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/bug.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/errseq.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/namei.h>
#include <tarvo/open.h>
#include <tarvo/syscalls.h>

#include "namei_internal.h"

namespace tarvo {

// The table of path-only files: nothing can be done through them but
// naming the path.
static const file_operations path_only_fops = {};

int inode_get_write_access(inode* ino)
{
	int v = atomic_read(&ino->write_count);
	do {
		if (v < 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&ino->write_count, &v, v + 1));
	return 0;
}

void inode_put_write_access(inode* ino) { atomic_dec(&ino->write_count); }

int inode_deny_write_access(inode* ino)
{
	int v = atomic_read(&ino->write_count);
	do {
		if (v > 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&ino->write_count, &v, v - 1));
	return 0;
}

void inode_allow_write_access(inode* ino) { atomic_inc(&ino->write_count); }

namespace {

[[nodiscard]] bool special_inode(umode_t mode)
{
	return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

[[nodiscard]] bool read_only_mode(const file* f) { return (f->f_open_mode & (FM_READ | FM_WRITE)) == FM_READ; }

// Write access for a file opened for writing: the inode's (refused while
// it is being executed) and the mount's.
[[nodiscard]] int take_write_access(file* f, inode* ino)
{
	int err = inode_get_write_access(ino);
	if (err)
		return err;
	err = mnt_get_write_access(f->f_location.p_mount);
	if (err) {
		inode_put_write_access(ino);
		return err;
	}
	f->f_open_mode |= FM_WRITER;
	return 0;
}

void give_back_access(file* f, inode* ino)
{
	if (read_only_mode(f)) {
		atomic_dec(&ino->read_count);
	} else if (f->f_open_mode & FM_WRITER) {
		inode_put_write_access(ino);
		mnt_put_write_access(f->f_location.p_mount);
		f->f_open_mode &= ~FM_WRITER;
	}
}

} // namespace

int dentry_open_into(file* f, int (*open)(inode*, file*))
{
	path_get(&f->f_location);
	inode* ino = d_inode(f->f_location.p_dentry);
	f->f_node = ino;
	f->f_data_mapping = ino->mapping;
	f->f_fs_err_cursor = errseq_sample(&ino->sb->wb_err);
	if (f->f_open_flags & OPEN_PATH) {
		f->f_open_mode = FM_PATH_ONLY | FM_OPENED | FM_NONOTIFY;
		f->f_op = &path_only_fops;
		return 0;
	}
	int err = 0;
	if (read_only_mode(f))
		atomic_inc(&ino->read_count);
	else if ((f->f_open_mode & FM_WRITE) && !special_inode(ino->mode))
		err = take_write_access(f, ino);
	if (err) {
		path_put(&f->f_location);
		f->f_location = {};
		f->f_node = nullptr;
		return err;
	}
	if (S_ISREG(ino->mode) || S_ISDIR(ino->mode))
		f->f_open_mode |= FM_ATOMIC_POS;
	f->f_op = ino->fops;
	if (WARN_ON_ONCE(!f->f_op)) {
		err = -ENODEV;
		goto cleanup;
	}
	f->f_open_mode |= FM_SEEK | FM_PREAD | FM_PWRITE;
	if (!open)
		open = f->f_op->open;
	if (open) {
		err = open(ino, f);
		if (WARN_ON_ONCE(err > 0))
			err = -EINVAL;
		if (err)
			goto cleanup;
	}
	f->f_open_mode |= FM_OPENED;
	if ((f->f_open_mode & FM_READ) && (f->f_op->read || f->f_op->read_iter))
		f->f_open_mode |= FM_CAN_READ;
	if ((f->f_open_mode & FM_WRITE) && (f->f_op->write || f->f_op->write_iter))
		f->f_open_mode |= FM_CAN_WRITE;
	if (!f->f_op->llseek)
		f->f_open_mode &= ~FM_SEEK;
	f->f_open_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	f->f_io_flags = static_cast<u32>(open_flags_to_io_flags(f->f_open_flags));
	// Direct I/O needs the mapping's direct-I/O operation, which no file
	// system here has yet.
	if ((f->f_open_flags & OPEN_DIRECT) && !(f->f_open_mode & FM_CAN_ODIRECT))
		return -EINVAL;
	return 0;

cleanup:
	give_back_access(f, ino);
	path_put(&f->f_location);
	f->f_location = {};
	f->f_node = nullptr;
	f->f_op = nullptr;
	return err;
}

int file_open_on_path(const path* p, file* f)
{
	f->f_location = *p;
	return dentry_open_into(f, nullptr);
}

namespace {

[[nodiscard]] file* open_path_into(file* f, const path* p)
{
	if (IS_ERR(f))
		return f;
	int err = file_open_on_path(p, f);
	if (err) {
		fput(f);
		return ERR_PTR<file>(err);
	}
	return f;
}

} // namespace

file* dentry_open(const path* p, u32 flags, const cred* c)
{
	BUG_ON(!p->p_mount);
	return open_path_into(file_alloc_empty(flags, c), p);
}

file* kernel_file_open(const path* p, u32 flags, const cred* c)
{
	return open_path_into(file_alloc_empty_unaccounted(flags, c), p);
}

int finish_open(file* f, dentry* d, int (*open)(inode*, file*))
{
	BUG_ON(f->f_open_mode & FM_OPENED);
	f->f_location.p_dentry = d;
	return dentry_open_into(f, open);
}

int finish_no_open(file* f, dentry* d)
{
	f->f_location.p_dentry = d;
	return 0;
}

// ---- By request ---------------------------------------------------------------

long open_by_request(int dfd, const char* upath, const open_request* req)
{
	open_plan plan;
	int err = open_plan_build(req, &plan);
	if (err)
		return err;
	path_name* name = name_from_user(upath);
	if (IS_ERR(name))
		return PTR_ERR(name);
	int fd = get_unused_fd_flags(static_cast<unsigned int>(req->flags));
	if (fd >= 0) {
		file* f = open_by_name(dfd, name, &plan);
		if (IS_ERR(f)) {
			put_unused_fd(static_cast<unsigned int>(fd));
			fd = static_cast<int>(PTR_ERR(f));
		} else {
			fd_install(static_cast<unsigned int>(fd), f);
		}
	}
	putname(name);
	return fd;
}

long open_by_flags(int dfd, const char* upath, u32 flags, u32 mode)
{
	open_request req = open_request_from_flags(flags, mode);
	return open_by_request(dfd, upath, &req);
}

file* file_open_by_name(path_name* name, u32 flags, u32 mode)
{
	open_request req = open_request_from_flags(flags, mode);
	open_plan plan;
	int err = open_plan_build(&req, &plan);
	if (err)
		return ERR_PTR<file>(err);
	return open_by_name(AT_FDCWD, name, &plan);
}

file* filp_open(const char* kpath, u32 flags, u32 mode)
{
	path_name* name = getname_kernel(kpath);
	if (IS_ERR(name))
		return ERR_CAST<file>(name);
	file* f = file_open_by_name(name, flags, mode);
	putname(name);
	return f;
}

file* file_open_root(const path* root, const char* kpath, u32 flags, u32 mode)
{
	open_request req = open_request_from_flags(flags, mode);
	open_plan plan;
	int err = open_plan_build(&req, &plan);
	if (err)
		return ERR_PTR<file>(err);
	return open_by_name_from_root(root, kpath, &plan);
}

// ---- System calls -------------------------------------------------------------

long sys_open(pt_regs* regs)
{
	return open_by_flags(AT_FDCWD, reinterpret_cast<const char*>(regs->di),
			     static_cast<u32>(regs->si) | OPEN_LARGEFILE, static_cast<u32>(regs->dx));
}

long sys_openat(pt_regs* regs)
{
	return open_by_flags(static_cast<int>(regs->di), reinterpret_cast<const char*>(regs->si),
			     static_cast<u32>(regs->dx) | OPEN_LARGEFILE, static_cast<u32>(regs->r10));
}

long sys_creat(pt_regs* regs)
{
	return open_by_flags(AT_FDCWD, reinterpret_cast<const char*>(regs->di),
			     O_CREAT | O_WRONLY | O_TRUNC | OPEN_LARGEFILE, static_cast<u32>(regs->si));
}

// Copies an extensible user record: the first `known` bytes, and every
// byte past them must be zero.
static int copy_extensible_record(void* dst, unsigned long known, const char* usrc, unsigned long size)
{
	for (unsigned long at = known; at < size;) {
		char chunk[64];
		unsigned long n = size - at < sizeof(chunk) ? size - at : sizeof(chunk);
		if (copy_from_user(chunk, usrc + at, n))
			return -EFAULT;
		for (unsigned long i = 0; i < n; i++) {
			if (chunk[i])
				return -E2BIG;
		}
		at += n;
	}
	return copy_from_user(dst, usrc, known) ? -EFAULT : 0;
}

long sys_openat2(pt_regs* regs)
{
	unsigned long size = regs->r10;
	if (size < OPEN_REQUEST_SIZE_VER0)
		return -EINVAL;
	if (size > PAGE_SIZE_OPEN_REQUEST_MAX)
		return -E2BIG;
	open_request req;
	int err = copy_extensible_record(&req, sizeof(req), reinterpret_cast<const char*>(regs->dx), size);
	if (err)
		return err;
	if (!(req.flags & OPEN_PATH))
		req.flags |= OPEN_LARGEFILE;
	return open_by_request(static_cast<int>(regs->di), reinterpret_cast<const char*>(regs->si), &req);
}

} // namespace tarvo
