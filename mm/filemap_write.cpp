// The generic buffered write of regular files: a page at a time through the
// file system's write_begin and write_end.
//
// The user buffer is faulted in before the folio is locked, and the copy
// under the lock never takes a fault: a source that is a mapping of the
// same folio therefore cannot deadlock on its lock; a page that vanished
// meanwhile gives a short copy, which the loop retries with the length it
// got.
#include <tarvo/attr.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs/file.h>
#include <tarvo/fs/inode.h>
#include <tarvo/fs/super.h>
#include <tarvo/minmax.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/sync.h>
#include <tarvo/uio.h>

#include "filemap_internal.h"

namespace tarvo {

ssize_t generic_perform_write(kiocb* iocb, iov_iter* iter)
{
	file* filp = iocb->ki_file;
	address_space* mapping = filp->f_data_mapping;
	const address_space_ops* a_ops = mapping->ops;
	loff_t pos = iocb->ki_offset;
	ssize_t written = 0;
	long status = 0;
	size_t chunk_limit = PAGECACHE_PAGE;
	do {
		const size_t offset = static_cast<size_t>(pos) & (PAGECACHE_PAGE - 1);
		size_t bytes = min(min<size_t>(iov_iter_count(iter), PAGECACHE_PAGE - offset), chunk_limit);
		// Dirty throttling comes with writeback.
		if (fault_in_iov_iter_readable(iter, bytes) == bytes) {
			status = -EFAULT;
			break;
		}
		if (task_sigkill_pending(get_current())) {
			status = -EINTR;
			break;
		}
		folio* f;
		void* fsdata = nullptr;
		status = a_ops->write_begin(filp, mapping, pos, static_cast<unsigned int>(bytes), &f, &fsdata);
		if (status < 0)
			break;
		const size_t foffset = static_cast<size_t>(pos - folio_pos(f));
		bytes = min(bytes, folio_size(f) - foffset);
		const size_t copied = copy_page_from_iter_atomic(&f->head, foffset, bytes, iter);
		status = a_ops->write_end(filp, mapping, pos, static_cast<unsigned int>(bytes),
					  static_cast<unsigned int>(copied), f, fsdata);
		if (static_cast<size_t>(status) != copied)
			iov_iter_revert(iter, copied - static_cast<size_t>(max<long>(status, 0)));
		if (status < 0)
			break;
		cond_resched();
		if (status == 0) {
			// A short copy was refused: try again with what the copy got,
			// or, when it got nothing, let the fault-in decide.
			chunk_limit = copied ? copied : PAGECACHE_PAGE;
			continue;
		}
		chunk_limit = PAGECACHE_PAGE;
		pos += status;
		written += status;
	} while (iov_iter_count(iter));
	if (!written)
		return status;
	iocb->ki_offset += written;
	return written;
}

ssize_t __generic_file_write_iter(kiocb* iocb, iov_iter* iter)
{
	// A write drops set-user-id, set-group-id and capabilities as the
	// file system requires, and moves the modification and change times.
	int err = file_remove_privs(iocb->ki_file);
	if (err)
		return err;
	err = file_update_time(iocb->ki_file);
	if (err)
		return err;
	// Direct writes need a file system that offers them.
	if (iocb->ki_io_flags & IO_DIRECT) {
		address_space* mapping = iocb->ki_file->f_data_mapping;
		if (!mapping->ops || !mapping->ops->direct_IO)
			return -EINVAL;
		return generic_file_direct_then_buffered(iocb, iter);
	}
	return generic_perform_write(iocb, iter);
}

ssize_t generic_file_write_iter(kiocb* iocb, iov_iter* iter)
{
	inode* ino = iocb->ki_file->f_data_mapping->owner_inode;
	inode_lock(ino);
	ssize_t ret = generic_write_checks(iocb, iter);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, iter);
	inode_unlock(ino);
	return ret > 0 ? generic_write_sync(iocb, ret) : ret;
}

ssize_t generic_write_sync(kiocb* iocb, ssize_t count)
{
	file* f = iocb->ki_file;
	inode* ino = file_inode(f);
	const bool sync = iocb_is_dsync(iocb) || (ino->sb && (ino->sb->flags & SB_SYNCHRONOUS)) ||
			  (ino->flags & S_SYNC);
	if (!sync)
		return count;
	// Data only, unless the request asked for full synchronous writes.
	const int datasync = (iocb->ki_io_flags & IO_SYNC) ? 0 : 1;
	int err = vfs_fsync_range(f, iocb->ki_offset - count, iocb->ki_offset - 1, datasync);
	return err ? err : count;
}

// Reports a writeback error recorded since this open file last looked,
// once per file; then clears the legacy error bits of the mapping.
int file_check_and_advance_wb_err(file* f)
{
	address_space* mapping = f->f_data_mapping;
	int err = 0;
	if (errseq_check(&mapping->write_error_seq, READ_ONCE(f->f_data_err_cursor))) {
		spin_lock(&f->f_state_lock);
		err = errseq_check_and_advance(&mapping->write_error_seq, &f->f_data_err_cursor);
		spin_unlock(&f->f_state_lock);
	}
	mapping_clear_flag(mapping, as_flag::eio);
	mapping_clear_flag(mapping, as_flag::enospc);
	return err;
}

} // namespace tarvo
