// Forcing data and metadata to stable storage: sync, syncfs, fsync,
// fdatasync, sync_file_range, the per-file helpers and the emergency sync.
//
// No flusher threads or block devices exist yet: a file system's data
// reaches its backing store through its own sync_fs and fsync operations
// and the page cache's range writeback, which is what these calls drive.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <asm/ptrace.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/errseq.h>
#include <tarvo/fdtable.h>
#include <tarvo/pagemap.h>
#include <tarvo/printk.h>
#include <tarvo/rwsem.h>
#include <tarvo/slab.h>
#include <tarvo/sync.h>
#include <tarvo/syscalls.h>
#include <tarvo/workqueue.h>

namespace tarvo {

constexpr s64 LLONG_MAX_OFFSET = 0x7fffffffffffffffLL;

int vfs_fsync_range(file* f, s64 start, s64 end, int datasync)
{
	if (!f->f_op->fsync)
		return -EINVAL;
	return f->f_op->fsync(f, start, end, datasync);
}

int vfs_fsync(file* f, int datasync) { return vfs_fsync_range(f, 0, LLONG_MAX_OFFSET, datasync); }

int sync_filesystem(vfs_superblock* sb)
{
	WARN_ON_ONCE(!rwsem_is_locked(&sb->s_umount));
	if (sb->flags & SB_RDONLY)
		return 0;
	if (sb->ops->sync_fs) {
		int err = sb->ops->sync_fs(sb, 0);
		if (err)
			return err;
		return sb->ops->sync_fs(sb, 1);
	}
	return 0;
}

namespace {

// The writeback error of the file's data not yet reported to this file.
[[nodiscard]] int data_error_since_last_look(file* f)
{
	return errseq_check_and_advance(&f->f_data_mapping->write_error_seq, &f->f_data_err_cursor);
}

void sync_fs_pass(vfs_superblock* sb, void* arg)
{
	int wait = *static_cast<int*>(arg);
	if ((sb->flags & SB_RDONLY) || (sb->internal_flags & SB_I_SKIP_SYNC) || !sb->ops->sync_fs)
		return;
	(void)sb->ops->sync_fs(sb, wait);
}

void sync_all()
{
	int wait = 0;
	for_each_super(sync_fs_pass, &wait);
	wait = 1;
	for_each_super(sync_fs_pass, &wait);
}

void emergency_sync_work(work_item* work)
{
	for (int pass = 0; pass < 2; pass++) {
		int wait = 0;
		for_each_super(sync_fs_pass, &wait);
	}
	printk("Emergency Sync complete\n");
	kfree(work);
}

[[nodiscard]] long fsync_call(unsigned long fd, int datasync)
{
	fd_ref ref = fdget(static_cast<unsigned int>(fd));
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	long err = vfs_fsync(f, datasync);
	fd_put(ref);
	return err;
}

} // namespace

void emergency_sync_start()
{
	auto* work = static_cast<work_item*>(kmalloc(sizeof(work_item), GFP_ATOMIC));
	if (!work)
		return;
	INIT_WORK(work, emergency_sync_work);
	queue_work(system_unbound_wq, work);
}

long sys_sync(pt_regs*)
{
	sync_all();
	return 0;
}

long sys_syncfs(pt_regs* regs)
{
	fd_ref ref = fdget(static_cast<unsigned int>(regs->di));
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	vfs_superblock* sb = f->f_location.p_dentry->d_super;
	down_read(&sb->s_umount);
	int err = sync_filesystem(sb);
	up_read(&sb->s_umount);
	int wb_err = errseq_check_and_advance(&sb->wb_err, &f->f_fs_err_cursor);
	fd_put(ref);
	return err ? err : wb_err;
}

long sys_fsync(pt_regs* regs) { return fsync_call(regs->di, 0); }

long sys_fdatasync(pt_regs* regs) { return fsync_call(regs->di, 1); }

int file_sync_range(file* f, s64 offset, s64 count, unsigned int flags)
{
	constexpr unsigned int WAIT_BEFORE = 0x1, WRITE = 0x2, WAIT_AFTER = 0x4;
	if (flags & ~(WAIT_BEFORE | WRITE | WAIT_AFTER))
		return -EINVAL;
	s64 end;
	if (offset < 0 || __builtin_add_overflow(offset, count, &end) || end < offset)
		return -EINVAL;
	end = count ? end - 1 : LLONG_MAX_OFFSET;
	umode_t mode = file_inode(f)->mode;
	if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode) && !S_ISBLK(mode))
		return -ESPIPE;
	address_space* mapping = f->f_data_mapping;
	int ret = 0;
	if (flags & WAIT_BEFORE) {
		filemap_wait_range(mapping, offset, end);
		ret = data_error_since_last_look(f);
		if (ret < 0)
			return ret;
	}
	if (flags & WRITE) {
		// Writing a range here also waits for it: the page cache
		// offers no start-only range writeback yet.
		ret = filemap_write_and_wait_range(mapping, offset, end);
		if (ret < 0)
			return ret;
	}
	if (flags & WAIT_AFTER) {
		filemap_wait_range(mapping, offset, end);
		ret = data_error_since_last_look(f);
	}
	return ret;
}

long sys_sync_file_range(pt_regs* regs)
{
	fd_ref ref = fdget(static_cast<unsigned int>(regs->di));
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	long err = file_sync_range(f, static_cast<s64>(regs->si), static_cast<s64>(regs->dx),
				   static_cast<unsigned int>(regs->r10));
	fd_put(ref);
	return err;
}

} // namespace tarvo
