// The buffered read path of regular files and seeking for data and holes.
//
// Folios are gathered in batches of up to 31; a miss creates the folio
// under the invalidate lock (shared) and reads it through the mapping's
// read_folio operation. The file size is read again once the folios are up
// to date, so a read racing with truncation returns only bytes below the
// size it saw afterwards.
#include <tarvo/errno.h>
#include <tarvo/fs/file.h>
#include <tarvo/fs/inode.h>
#include <tarvo/fs/super.h>
#include <tarvo/gfp.h>
#include <tarvo/minmax.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/uio.h>

#include "filemap_internal.h"

namespace tarvo {

namespace {

int read_fill(file* f, folio* fo)
{
	address_space* mapping = folio_cache_mapping(fo);
	return mapping->ops->read_folio(f, fo);
}

// Creates and reads the folio at index: 0 with it in the batch,
// AOP_TRUNCATED_RETRY, or an error.
int read_miss_new_folio(kiocb* iocb, address_space* mapping, unsigned long index, folio_batch* b)
{
	folio* f = folio_alloc(mapping_gfp_mask(mapping), 0);
	if (!f)
		return -ENOMEM;
	down_read(&mapping->invalidate_lock);
	int err = filemap_add_folio(mapping, f, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
	if (err == -EEXIST)
		err = AOP_TRUNCATED_RETRY;
	if (!err)
		err = filemap_fill_folio(iocb->ki_file, read_fill, f);
	up_read(&mapping->invalidate_lock);
	if (err) {
		folio_put(f);
		return err;
	}
	folio_batch_add(b, f);
	return 0;
}

// Brings a folio that is not up to date up to date: 0, AOP_TRUNCATED_RETRY
// or an error.
int read_refresh_folio(kiocb* iocb, address_space* mapping, folio* f)
{
	const bool nowait = iocb->ki_io_flags & (IO_NOWAIT | IO_NOIO);
	if (nowait) {
		if (!down_read_trylock(&mapping->invalidate_lock))
			return -EAGAIN;
	} else {
		down_read(&mapping->invalidate_lock);
	}
	int err = 0;
	if (!folio_lock_attempt(f)) {
		up_read(&mapping->invalidate_lock);
		if (nowait)
			return -EAGAIN;
		folio_get(f); // the wait drops one reference; the batch keeps its own
		if (folio_lock_wait_dropping(f, TASK_KILLABLE))
			return -EINTR;
		return AOP_TRUNCATED_RETRY;
	}
	if (!folio_still_in(f, mapping)) {
		err = AOP_TRUNCATED_RETRY;
		folio_unlock(f);
	} else if (folio_test_uptodate(f)) {
		folio_unlock(f);
	} else if (nowait) {
		err = -EAGAIN;
		folio_unlock(f);
	} else {
		err = filemap_fill_folio(iocb->ki_file, read_fill, f);
	}
	up_read(&mapping->invalidate_lock);
	return err;
}

// Batch lookup from index to last: stops at a hole, after a folio that is
// not up to date, or when the batch is full.
void read_batch_lookup(address_space* mapping, unsigned long index, unsigned long last, folio_batch* b)
{
	unsigned long start = index;
	while (start <= last && folio_batch_space(b)) {
		void* entry = filemap_lookup_entry(mapping, start);
		if (!entry || xa_is_value(entry))
			break;
		auto* f = static_cast<folio*>(entry);
		folio_batch_add(b, f);
		start++;
		if (!folio_test_uptodate(f))
			break;
	}
}

int read_gather_folios(kiocb* iocb, address_space* mapping, size_t count, folio_batch* b)
{
	const unsigned long index = static_cast<unsigned long>(iocb->ki_offset) >> PAGECACHE_SHIFT;
	const unsigned long last = (static_cast<unsigned long>(iocb->ki_offset) + count + PAGECACHE_PAGE - 1) >>
				   PAGECACHE_SHIFT;
	for (;;) {
		if (task_sigkill_pending(get_current()))
			return -EINTR;
		read_batch_lookup(mapping, index, last - 1, b);
		if (!folio_batch_count(b)) {
			if (iocb->ki_io_flags & (IO_NOWAIT | IO_WAITQ | IO_NOIO))
				return -EAGAIN;
			int err = read_miss_new_folio(iocb, mapping, index, b);
			if (err == AOP_TRUNCATED_RETRY)
				continue;
			return err;
		}
		folio* f = b->folios[folio_batch_count(b) - 1];
		if (folio_test_uptodate(f))
			return 0;
		int err = read_refresh_folio(iocb, mapping, f);
		if (!err)
			return 0;
		folio_put(f);
		b->nr--;
		if (folio_batch_count(b))
			return 0;
		if (err == AOP_TRUNCATED_RETRY)
			continue;
		return err;
	}
}

} // namespace

ssize_t filemap_read(kiocb* iocb, iov_iter* iter, ssize_t already_read)
{
	file* filp = iocb->ki_file;
	address_space* mapping = filp->f_data_mapping;
	inode* ino = mapping->owner_inode;
	const s64 max_bytes = ino->sb ? ino->sb->max_bytes : 0x7fffffffffffffffLL;
	if (iocb->ki_offset >= max_bytes || !iov_iter_count(iter))
		return 0;
	iov_iter_truncate(iter, static_cast<u64>(max_bytes - iocb->ki_offset));
	ssize_t read = already_read;
	int error = 0;
	s64 last_pos = iocb->ki_offset;
	s64 prev_pos = filp->f_readahead.prev_pos;
	folio_batch b;
	folio_batch_init(&b);
	do {
		cond_resched();
		if (iocb->ki_offset >= i_size_read(ino))
			break;
		error = read_gather_folios(iocb, mapping, iov_iter_count(iter), &b);
		if (error < 0)
			break;
		const s64 size = i_size_read(ino);
		if (iocb->ki_offset >= size) {
			folio_batch_release(&b);
			break;
		}
		const s64 end = min<s64>(size, iocb->ki_offset + static_cast<s64>(iov_iter_count(iter)));
		// A read that stays within the folio of the last one marks it once.
		folio* first = b.folios[0];
		if (prev_pos <= 0 || static_cast<unsigned long>((prev_pos - 1) >> PAGECACHE_SHIFT) != folio_index(first))
			folio_mark_accessed(first);
		for (unsigned int k = 0; k < folio_batch_count(&b); k++) {
			folio* f = b.folios[k];
			if (k)
				folio_mark_accessed(f);
			if (folio_pos(f) >= end)
				break;
			const size_t offset = static_cast<size_t>(iocb->ki_offset - folio_pos(f));
			const size_t bytes = min<size_t>(static_cast<size_t>(end - iocb->ki_offset), folio_size(f) - offset);
			const size_t copied = copy_page_to_iter(&f->head, offset, bytes, iter);
			iocb->ki_offset += static_cast<s64>(copied);
			read += static_cast<ssize_t>(copied);
			last_pos = iocb->ki_offset;
			prev_pos = last_pos;
			if (copied < bytes) {
				error = -EFAULT;
				break;
			}
		}
		folio_batch_release(&b);
		folio_batch_init(&b);
	} while (iov_iter_count(iter) && iocb->ki_offset < i_size_read(ino) && !error);
	filp->f_readahead.prev_pos = last_pos;
	return read ? read : error;
}

ssize_t generic_file_read_iter(kiocb* iocb, iov_iter* iter)
{
	if (!iov_iter_count(iter))
		return 0;
	ssize_t done = 0;
	if (iocb->ki_io_flags & IO_DIRECT) {
		address_space* mapping = iocb->ki_file->f_data_mapping;
		if (!mapping->ops || !mapping->ops->direct_IO)
			return -EINVAL;
		const size_t count = iov_iter_count(iter);
		if (int err = kiocb_write_and_wait(iocb, count))
			return err;
		done = mapping->ops->direct_IO(iocb, iter);
		if (done >= 0) {
			iocb->ki_offset += done;
		}
		if (done != -EIOCBQUEUED)
			iov_iter_revert(iter, count - iov_iter_count(iter) - (done > 0 ? done : 0));
		if (done < 0 || !iov_iter_count(iter) || iocb->ki_offset >= i_size_read(mapping->owner_inode))
			return done;
	}
	return filemap_read(iocb, iter, done);
}

loff_t cache_seek_data_or_hole(address_space* mapping, loff_t start, loff_t end, int whence)
{
	if (end <= start)
		return -ENXIO;
	const bool want_data = whence == 3;
	unsigned long index = static_cast<unsigned long>(start) >> PAGECACHE_SHIFT;
	const unsigned long last = static_cast<unsigned long>(end - 1) >> PAGECACHE_SHIFT;
	while (index <= last) {
		void* entry = filemap_lookup_entry(mapping, index);
		bool data = false;
		if (entry) {
			data = xa_is_value(entry) || folio_test_uptodate(static_cast<folio*>(entry));
			if (!xa_is_value(entry))
				folio_put(static_cast<folio*>(entry));
		}
		if (data == want_data)
			return min<loff_t>(max<loff_t>(start, static_cast<loff_t>(index) << PAGECACHE_SHIFT), end);
		index++;
	}
	return want_data ? -ENXIO : end;
}

} // namespace tarvo
