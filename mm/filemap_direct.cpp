// The page cache around direct I/O: writing back and dropping the cached
// pages of a range before a direct transfer, dropping them again after a
// direct write, and the buffered fall-back when they cannot be dropped.
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs/file.h>
#include <tarvo/fs/inode.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/seams/vfs.h>
#include <tarvo/uio.h>

#include "filemap_internal.h"

namespace tarvo {

namespace {

address_space* iocb_mapping(const kiocb* iocb) { return iocb->ki_file->f_data_mapping; }

unsigned long index_of(loff_t pos) { return static_cast<unsigned long>(pos) >> PAGECACHE_SHIFT; }

} // namespace

int kiocb_write_and_wait(kiocb* iocb, size_t count)
{
	address_space* mapping = iocb_mapping(iocb);
	const loff_t pos = iocb->ki_offset, end = pos + static_cast<loff_t>(count) - 1;
	if (iocb->ki_io_flags & IO_NOWAIT) {
		if (mapping->nr_pages &&
		    (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY) || mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK)) &&
		    filemap_range_has_writeback(mapping, pos, end))
			return -EAGAIN;
		return 0;
	}
	return filemap_write_and_wait_range(mapping, pos, end);
}

int kiocb_invalidate_pages(kiocb* iocb, size_t count)
{
	address_space* mapping = iocb_mapping(iocb);
	const loff_t pos = iocb->ki_offset, end = pos + static_cast<loff_t>(count) - 1;
	if (iocb->ki_io_flags & IO_NOWAIT) {
		if (filemap_range_has_page(mapping, pos, end))
			return -EAGAIN;
	} else if (int err = filemap_write_and_wait_range(mapping, pos, end)) {
		return err;
	}
	return invalidate_inode_pages2_range(mapping, index_of(pos), index_of(end));
}

void dio_warn_stale_pagecache(file* f)
{
	static rate_limit_state limit = RATELIMIT_STATE_INIT(86400 * HZ, 10);
	__filemap_set_wb_err(f->f_data_mapping, -EIO);
	if (!__ratelimit(&limit))
		return;
	char buf[128];
	char* name = d_path ? d_path(&f->f_location, buf, sizeof(buf)) : ERR_PTR<char>(-ENAMETOOLONG);
	if (IS_ERR(name))
		name = const_cast<char*>("(unknown)");
	pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with buffered I/O!\n");
	pr_crit("File: %s PID: %d Comm: %.20s\n", name, task_pid_nr_current(), task_comm(get_current()));
}

void mapping_invalidate_range_wrap(kiocb* iocb, size_t count)
{
	address_space* mapping = iocb_mapping(iocb);
	if (!mapping->nr_pages)
		return;
	const loff_t pos = iocb->ki_offset;
	if (invalidate_inode_pages2_range(mapping, index_of(pos), index_of(pos + static_cast<loff_t>(count) - 1)))
		dio_warn_stale_pagecache(iocb->ki_file);
}

ssize_t generic_file_direct_write(kiocb* iocb, iov_iter* from)
{
	address_space* mapping = iocb_mapping(iocb);
	const size_t count = iov_iter_count(from);
	int err = kiocb_invalidate_pages(iocb, count);
	if (err)
		return err == -EBUSY ? 0 : err; // cached pages that stay: write buffered
	ssize_t written = mapping->ops->direct_IO(iocb, from);
	if (written > 0) {
		mapping_invalidate_range_wrap(iocb, static_cast<size_t>(written));
		iocb->ki_offset += written;
		inode* ino = mapping->owner_inode;
		if (iocb->ki_offset > i_size_read(ino) && (ino->mode & 0xf000) != 0x6000)
			i_size_write(ino, iocb->ki_offset);
	}
	if (written != -EIOCBQUEUED)
		iov_iter_revert(from, count - iov_iter_count(from) - static_cast<size_t>(written > 0 ? written : 0));
	return written;
}

// The buffered rest of a direct write: written back and dropped from the
// cache so that later direct reads see it; the bytes of both parts.
static ssize_t direct_write_fallback(kiocb* iocb, iov_iter* from, ssize_t direct_written)
{
	address_space* mapping = iocb_mapping(iocb);
	ssize_t buffered = generic_perform_write(iocb, from);
	if (buffered <= 0)
		return direct_written ? direct_written : buffered;
	const loff_t end = iocb->ki_offset - 1, start = iocb->ki_offset - buffered;
	if (int err = filemap_write_and_wait_range(mapping, start, end)) {
		iocb->ki_offset -= buffered;
		return direct_written ? direct_written : err;
	}
	(void)invalidate_mapping_pages(mapping, index_of(start), index_of(end));
	return direct_written + buffered;
}

ssize_t generic_file_direct_then_buffered(kiocb* iocb, iov_iter* from)
{
	ssize_t written = generic_file_direct_write(iocb, from);
	if (written < 0 || !iov_iter_count(from))
		return written;
	return direct_write_fallback(iocb, from, written);
}

} // namespace tarvo
