// Directory reading: iterate_dir runs a directory's iteration operation
// under its inode lock (shared), and getdents/getdents64 copy the entries
// out as 8-byte-aligned records, each record's offset field holding the
// position of the entry after it.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs/dir_iter.h>
#include <tarvo/open.h>
#include <tarvo/sched.h>
#include <tarvo/seams/vfs.h>
#include <tarvo/seams/vfs_io.h>
#include <tarvo/minmax.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>

#include "readdir_internal.h"

namespace tarvo {

int iterate_dir(file* f, dir_iter_ctx* ctx)
{
	if (!f->f_op || !f->f_op->iterate_shared)
		return -ENOTDIR;
	inode* node = file_inode(f);
	int err = down_read_killable(&node->i_rwsem);
	if (err)
		return err;
	err = -ENOENT;
	if (!(node->flags & S_DEAD)) {
		ctx->pos = f->f_position;
		err = f->f_op->iterate_shared(f, ctx);
		f->f_position = ctx->pos;
		if (notify_file_access)
			notify_file_access(f);
		if (!(f->f_open_flags & OPEN_NOATIME))
			touch_atime(&f->f_location);
	}
	inode_unlock_shared(node);
	return err;
}

int wrap_directory_iterator(file* f, dir_iter_ctx* ctx, int (*iter)(file* f, dir_iter_ctx* ctx))
{
	inode* node = file_inode(f);
	inode_unlock_shared(node);
	int err = down_write_killable(&node->i_rwsem);
	if (err) {
		inode_lock_shared(node); // the caller releases the shared lock
		return err;
	}
	err = -ENOENT;
	if (!(node->flags & S_DEAD))
		err = iter(f, ctx);
	downgrade_write(&node->i_rwsem);
	return err;
}

namespace {

struct getdents_ctx {
	dir_iter_ctx ctx;
	char* current; // user address of the next record
	char* previous;
	int count;     // bytes left
	int error;
	bool wide;     // getdents64
};

bool filldir(dir_iter_ctx* base, const char* name, int namelen, s64 offset, u64 ino, unsigned int type)
{
	auto* buf = entry_of(base, getdents_ctx, ctx);
	int err = dirent_name_check(name, namelen);
	if (err) {
		buf->error = err;
		return false;
	}
	int reclen = static_cast<int>(dirent_record_length(static_cast<unsigned int>(namelen)));
	buf->error = -EINVAL; // the record does not fit
	if (reclen > buf->count)
		return false;
	if (buf->previous && task_signal_pending(get_current()))
		return false;
	buf->error = -EFAULT;
	if (buf->previous && copy_to_user(buf->previous + 8, &offset, sizeof(offset)))
		return false;

	char record[24 + 256 + 8];
	char* big = nullptr;
	char* out = record;
	if (reclen > static_cast<int>(sizeof(record))) {
		big = static_cast<char*>(kmalloc(static_cast<size_t>(reclen), GFP_KERNEL));
		if (!big)
			return false;
		out = big;
	}
	memset(out, 0, static_cast<size_t>(reclen));
	memcpy(out, &ino, 8);
	u16 len16 = static_cast<u16>(reclen);
	memcpy(out + 16, &len16, 2);
	if (buf->wide) {
		out[18] = static_cast<char>(type);
		memcpy(out + 19, name, static_cast<size_t>(namelen));
	} else {
		memcpy(out + 18, name, static_cast<size_t>(namelen));
		out[reclen - 1] = static_cast<char>(type);
	}
	bool ok = !copy_to_user(buf->current, out, static_cast<size_t>(reclen));
	kfree(big);
	if (!ok)
		return false;
	buf->error = 0;
	buf->previous = buf->current;
	buf->current += reclen;
	buf->count -= reclen;
	return true;
}

long do_getdents(unsigned int fd, char* dirent, unsigned int count, bool wide)
{
	fd_ref ref = fd_get_pos(fd);
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	getdents_ctx buf{};
	buf.ctx.actor = filldir;
	buf.current = dirent;
	buf.count = static_cast<int>(min(count, 0x7fffffffu));
	buf.wide = wide;
	long error = iterate_dir(f, &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.previous) {
		s64 pos = buf.ctx.pos;
		if (copy_to_user(buf.previous + 8, &pos, sizeof(pos)))
			error = -EFAULT;
		else
			error = static_cast<long>(static_cast<int>(min(count, 0x7fffffffu)) - buf.count);
	}
	fd_put_pos(ref);
	return error;
}

} // namespace

long sys_getdents(pt_regs* regs)
{
	return do_getdents(static_cast<unsigned int>(regs->di), reinterpret_cast<char*>(regs->si),
			   static_cast<unsigned int>(regs->dx), false);
}

long sys_getdents64(pt_regs* regs)
{
	return do_getdents(static_cast<unsigned int>(regs->di), reinterpret_cast<char*>(regs->si),
			   static_cast<unsigned int>(regs->dx), true);
}

} // namespace tarvo
