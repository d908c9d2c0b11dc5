// The pipe ring and the pipe file operations: reads and writes with
// merging and packet buffers, poll, FIONREAD, asynchronous notification,
// FIFO opens and ring resizing. Wake-ups of the other side happen after the
// mutex is dropped.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <asm/uaccess.h>
#include <tarvo/pagemap.h>
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/fcntl.h>
#include <tarvo/file.h>
#include <tarvo/gfp.h>
#include <tarvo/minmax.h>
#include <tarvo/open.h>
#include <tarvo/page.h>
#include <tarvo/pipe_fs_i.h>
#include <tarvo/poll.h>
#include <tarvo/sched.h>
#include <tarvo/signal.h>
#include <tarvo/seams/vfs.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/uio.h>

namespace tarvo {

constexpr unsigned int FIONREAD = 0x541b;
constexpr unsigned int F_SETPIPE_SZ = 1031;
constexpr unsigned int F_GETPIPE_SZ = 1032;

namespace {

bool pipe_privileged() { return capable(CAP_SYS_RESOURCE) || capable(CAP_SYS_ADMIN); }

void page_release(page* p) { folio_put(page_folio(p)); }

// --- Buffers written by write(2) ---

void anon_buf_release(pipe_info* pipe, pipe_buf* buf)
{
	page* p = buf->pg;
	if (page_ref_count(p) == 1 && !pipe->spare_page)
		pipe->spare_page = p;
	else
		page_release(p);
}

bool anon_buf_try_steal(pipe_info*, pipe_buf* buf)
{
	if (page_ref_count(buf->pg) != 1)
		return false;
	folio_set_flag(page_folio(buf->pg), PG_locked);
	return true;
}

const pipe_buf_ops anon_buf_ops = {
	.confirm = nullptr,
	.release = anon_buf_release,
	.try_steal = anon_buf_try_steal,
	.get = generic_pipe_buf_get,
};

int pipe_buf_confirm(pipe_info* pipe, pipe_buf* buf) { return buf->ops->confirm ? buf->ops->confirm(pipe, buf) : 0; }

void pipe_buf_release(pipe_info* pipe, pipe_buf* buf)
{
	const pipe_buf_ops* ops = buf->ops;
	buf->ops = nullptr;
	ops->release(pipe, buf);
}

u32 pipe_file_mode(const file* f) { return f->f_open_mode & (FM_READ | FM_WRITE); }

bool file_nonblocking(const file* f, const kiocb* kio)
{
	return (f->f_open_flags & O_NONBLOCK) || (kio->ki_io_flags & IO_NOWAIT);
}

// Sleeps exclusively until `cond` holds; 0 or -ERESTARTSYS.
template <typename Cond>
int pipe_wait_exclusive(waitqueue_head* queue, Cond cond)
{
	wait_entry entry;
	init_wait_entry(&entry, WQ_FLAG_EXCLUSIVE);
	int ret = 0;
	for (;;) {
		long interrupted = prepare_to_wait_event(queue, &entry, TASK_INTERRUPTIBLE);
		if (cond())
			break;
		if (interrupted)
			return static_cast<int>(interrupted);
		schedule();
	}
	finish_wait(queue, &entry);
	return ret;
}

void wake_readers(pipe_info* pipe)
{
	__wake_up_sync_key(&pipe->rd_wait, TASK_INTERRUPTIBLE, reinterpret_cast<void*>(static_cast<unsigned long>(POLLIN | POLLRDNORM)));
}

void wake_writers(pipe_info* pipe)
{
	__wake_up_sync_key(&pipe->wr_wait, TASK_INTERRUPTIBLE, reinterpret_cast<void*>(static_cast<unsigned long>(POLLOUT | POLLWRNORM)));
}

bool pipe_readable(const pipe_info* pipe)
{
	return !pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)) || !READ_ONCE(pipe->writers);
}

bool pipe_writable(const pipe_info* pipe)
{
	return !pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->usable_slots)) ||
	       !READ_ONCE(pipe->readers);
}

void send_sigpipe()
{
	send_sig_current(SIGPIPE);
}

void pipe_update_time(file* f, bool write)
{
	if (write) {
		(void)file_update_time(f);
	} else if (!(f->f_open_flags & OPEN_NOATIME)) {
		touch_atime(&f->f_location);
	}
}

// Appends to the newest buffer when it may merge and has room; the bytes
// taken, or -EFAULT.
ssize_t pipe_try_merge(pipe_info* pipe, iov_iter* from, size_t chars)
{
	pipe_buf* buf = pipe_slot(pipe, pipe->head - 1);
	if (!(buf->flags & PIPE_BUF_FLAG_CAN_MERGE) || buf->offset + buf->len + chars > PAGE_SIZE)
		return 0;
	int err = pipe_buf_confirm(pipe, buf);
	if (err)
		return err;
	size_t copied = copy_page_from_iter(buf->pg, buf->offset + buf->len, chars, from);
	if (copied < chars)
		return -EFAULT;
	buf->len += static_cast<u32>(copied);
	return static_cast<ssize_t>(copied);
}

ssize_t pipe_file_write(kiocb* kio, iov_iter* from)
{
	file* f = kio->ki_file;
	pipe_info* pipe = static_cast<pipe_info*>(f->f_private);
	size_t total_len = iov_iter_count(from);
	if (!total_len)
		return 0;

	mutex_lock(&pipe->pipe_mutex);
	if (!pipe->readers) {
		send_sigpipe();
		mutex_unlock(&pipe->pipe_mutex);
		return -EPIPE;
	}

	ssize_t ret = 0;
	bool was_empty = pipe_empty(pipe->head, pipe->tail);
	bool wake_next_writer = false;
	size_t chars = total_len & (PAGE_SIZE - 1);
	if (chars && !was_empty) {
		ssize_t merged = pipe_try_merge(pipe, from, chars);
		if (merged < 0) {
			ret = merged;
			goto out;
		}
		ret = merged;
		if (!iov_iter_count(from))
			goto out;
	}

	for (;;) {
		if (!pipe->readers) {
			send_sigpipe();
			if (!ret)
				ret = -EPIPE;
			break;
		}
		u32 head = pipe->head;
		if (!pipe_full(head, pipe->tail, pipe->usable_slots)) {
			page* p = pipe->spare_page;
			if (!p) {
				p = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
				if (!p) {
					if (!ret)
						ret = -ENOMEM;
					break;
				}
			}
			pipe->head = head + 1;
			pipe_buf* buf = pipe_slot(pipe, head);
			buf->pg = p;
			buf->ops = &anon_buf_ops;
			buf->offset = 0;
			buf->len = 0;
			buf->flags = (f->f_open_flags & OPEN_DIRECT) ? PIPE_BUF_FLAG_PACKET : PIPE_BUF_FLAG_CAN_MERGE;
			pipe->spare_page = nullptr;
			size_t want = min<size_t>(PAGE_SIZE, iov_iter_count(from));
			size_t copied = copy_page_from_iter(p, 0, want, from);
			if (copied < want && iov_iter_count(from)) {
				if (!ret)
					ret = -EFAULT;
				buf->len = static_cast<u32>(copied);
				if (!copied) {
					pipe->head = head; // nothing landed: take the slot back
					pipe_buf_release(pipe, buf);
				} else {
					ret = ret < 0 ? static_cast<ssize_t>(copied) : ret + static_cast<ssize_t>(copied);
				}
				break;
			}
			ret += static_cast<ssize_t>(copied);
			buf->len = static_cast<u32>(copied);
			if (!iov_iter_count(from))
				break;
		}
		if (!pipe_full(pipe->head, pipe->tail, pipe->usable_slots))
			continue;

		// Full: hand over to readers and wait for room.
		if (file_nonblocking(f, kio)) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (task_signal_pending(get_current())) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		mutex_unlock(&pipe->pipe_mutex);
		if (was_empty)
			wake_readers(pipe);
		kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
		int err = pipe_wait_exclusive(&pipe->wr_wait, [pipe] { return pipe_writable(pipe); });
		mutex_lock(&pipe->pipe_mutex);
		if (err && !ret) {
			ret = err;
			break;
		}
		was_empty = pipe_empty(pipe->head, pipe->tail);
		wake_next_writer = true;
	}
out:
	if (pipe_full(pipe->head, pipe->tail, pipe->usable_slots))
		wake_next_writer = false;
	mutex_unlock(&pipe->pipe_mutex);
	if (was_empty || pipe->polled)
		wake_readers(pipe);
	kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
	if (wake_next_writer)
		wake_writers(pipe);
	if (ret > 0)
		pipe_update_time(f, true);
	return ret;
}

ssize_t pipe_file_read(kiocb* kio, iov_iter* to)
{
	file* f = kio->ki_file;
	pipe_info* pipe = static_cast<pipe_info*>(f->f_private);
	size_t total_len = iov_iter_count(to);
	if (!total_len)
		return 0;

	mutex_lock(&pipe->pipe_mutex);
	bool was_full = pipe_full(pipe->head, pipe->tail, pipe->usable_slots);
	bool wake_next_reader = false;
	ssize_t ret = 0;
	for (;;) {
		u32 head = smp_load_acquire(&pipe->head);
		u32 tail = pipe->tail;
		while (!pipe_empty(head, tail)) {
			pipe_buf* buf = pipe_slot(pipe, tail);
			size_t chars = buf->len;
			size_t want = iov_iter_count(to);
			if (chars > want) {
				if (buf->flags & PIPE_BUF_FLAG_WHOLE) {
					if (!ret)
						ret = -ENOBUFS;
					goto done;
				}
				chars = want;
			}
			int err = pipe_buf_confirm(pipe, buf);
			if (err) {
				if (!ret)
					ret = err;
				goto done;
			}
			size_t written = copy_page_to_iter(buf->pg, buf->offset, chars, to);
			if (written < chars) {
				if (!ret)
					ret = -EFAULT;
				goto done;
			}
			ret += static_cast<ssize_t>(chars);
			buf->offset += static_cast<u32>(chars);
			buf->len -= static_cast<u32>(chars);
			if (buf->flags & PIPE_BUF_FLAG_PACKET) {
				total_len = static_cast<size_t>(ret); // the read ends with this packet
				buf->len = 0;
			}
			if (!buf->len) {
				pipe_buf_release(pipe, buf);
				tail++;
				pipe->tail = tail;
			}
			if (!iov_iter_count(to) || static_cast<size_t>(ret) >= total_len)
				goto done;
		}
		if (!pipe->writers || ret)
			break;
		if (file_nonblocking(f, kio)) {
			ret = -EAGAIN;
			break;
		}
		mutex_unlock(&pipe->pipe_mutex);
		if (was_full)
			wake_writers(pipe);
		kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
		int err = pipe_wait_exclusive(&pipe->rd_wait, [pipe] { return pipe_readable(pipe); });
		if (err)
			return err;
		mutex_lock(&pipe->pipe_mutex);
		was_full = pipe_full(pipe->head, pipe->tail, pipe->usable_slots);
		wake_next_reader = true;
	}
done:
	if (pipe_empty(pipe->head, pipe->tail))
		wake_next_reader = false;
	mutex_unlock(&pipe->pipe_mutex);
	if (was_full)
		wake_writers(pipe);
	if (wake_next_reader)
		wake_readers(pipe);
	kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
	if (ret > 0)
		pipe_update_time(f, false);
	return ret;
}

unsigned int pipe_file_poll(file* f, poll_wait_table* wait)
{
	pipe_info* pipe = static_cast<pipe_info*>(f->f_private);
	WRITE_ONCE(pipe->polled, true);
	if (f->f_open_mode & FM_READ)
		poll_wait(f, &pipe->rd_wait, wait);
	if (f->f_open_mode & FM_WRITE)
		poll_wait(f, &pipe->wr_wait, wait);

	u32 head = READ_ONCE(pipe->head), tail = READ_ONCE(pipe->tail);
	__poll_t mask = 0;
	if (f->f_open_mode & FM_READ) {
		if (!pipe_empty(head, tail))
			mask |= POLLIN | POLLRDNORM;
		if (!pipe->writers && f->f_poll_mark != pipe->writer_opens)
			mask |= POLLHUP;
	}
	if (f->f_open_mode & FM_WRITE) {
		if (!pipe_full(head, tail, pipe->usable_slots))
			mask |= POLLOUT | POLLWRNORM;
		if (!pipe->readers)
			mask |= POLLERR;
	}
	return mask;
}

long pipe_file_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
	if (cmd != FIONREAD)
		return -ENOIOCTLCMD;
	pipe_info* pipe = static_cast<pipe_info*>(f->f_private);
	int count = 0;
	{
		MutexGuard guard(pipe->pipe_mutex);
		for (u32 i = pipe->tail; i != pipe->head; i++)
			count += static_cast<int>(pipe_slot(pipe, i)->len);
	}
	return copy_to_user(reinterpret_cast<int*>(arg), &count, sizeof(count)) ? -EFAULT : 0;
}

int pipe_file_fasync(int fd, file* f, int on)
{
	pipe_info* pipe = static_cast<pipe_info*>(f->f_private);
	MutexGuard guard(pipe->pipe_mutex);
	int ret = 0;
	if (f->f_open_mode & FM_READ)
		ret = fasync_helper(fd, f, on, &pipe->async_readers);
	if (ret >= 0 && (f->f_open_mode & FM_WRITE)) {
		ret = fasync_helper(fd, f, on, &pipe->async_writers);
		if (ret < 0 && (f->f_open_mode & FM_READ))
			(void)fasync_helper(-1, f, 0, &pipe->async_readers);
	}
	return ret;
}

int pipe_file_release(inode* node, file* f)
{
	pipe_info* pipe = static_cast<pipe_info*>(f->f_private);
	{
		MutexGuard guard(pipe->pipe_mutex);
		if (f->f_open_mode & FM_READ)
			pipe->readers--;
		if (f->f_open_mode & FM_WRITE)
			pipe->writers--;
		if (!pipe->readers != !pipe->writers) {
			wake_up_interruptible_all(&pipe->rd_wait);
			wake_up_interruptible_all(&pipe->wr_wait);
			kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
			kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
		}
	}
	pipe_info_put(node, pipe);
	return 0;
}

bool is_named_fifo(const inode* node) { return !node->sb || node->sb->magic != PIPEFS_MAGIC; }

// Waits on rd_wait until `counter` moves from `seen`; 0 or -ERESTARTSYS.
int fifo_wait_for_partner(pipe_info* pipe, u32* counter, u32 seen)
{
	mutex_unlock(&pipe->pipe_mutex);
	int err = wait_event_interruptible(pipe->rd_wait, [counter, seen] { return READ_ONCE(*counter) != seen; });
	mutex_lock(&pipe->pipe_mutex);
	return err ? -ERESTARTSYS : 0;
}

// Attaches the inode's pipe, making one if needed.
pipe_info* fifo_attach(inode* node)
{
	spin_lock(&node->lock);
	pipe_info* pipe = node->pipe;
	if (pipe) {
		pipe->open_files++;
		spin_unlock(&node->lock);
		return pipe;
	}
	spin_unlock(&node->lock);
	pipe_info* fresh = pipe_info_alloc();
	if (!fresh)
		return nullptr;
	fresh->readers = fresh->writers = 0;
	spin_lock(&node->lock);
	if (node->pipe) {
		// Another opener won.
		pipe = node->pipe;
		pipe->open_files++;
		spin_unlock(&node->lock);
		pipe_info_free(fresh);
		return pipe;
	}
	fresh->open_files = 1;
	node->pipe = fresh;
	spin_unlock(&node->lock);
	return fresh;
}

int fifo_file_open(inode* node, file* f)
{
	pipe_info* pipe = fifo_attach(node);
	if (!pipe)
		return -ENOMEM;
	f->f_private = pipe;
	f->f_poll_mark = 0;
	bool named = is_named_fifo(node);
	int ret = 0;
	mutex_lock(&pipe->pipe_mutex);
	(void)stream_open(node, f);

	switch (pipe_file_mode(f)) {
	case FM_READ:
		pipe->reader_opens++;
		if (pipe->readers++ == 0)
			wake_up_interruptible_all(&pipe->rd_wait);
		if (named && !pipe->writers) {
			if (f->f_open_flags & O_NONBLOCK) {
				f->f_poll_mark = pipe->writer_opens;
			} else if (fifo_wait_for_partner(pipe, &pipe->writer_opens, pipe->writer_opens)) {
				if (--pipe->readers == 0)
					wake_up_interruptible_all(&pipe->wr_wait);
				ret = -ERESTARTSYS;
			}
		}
		break;
	case FM_WRITE:
		if (named && (f->f_open_flags & O_NONBLOCK) && !pipe->readers) {
			ret = -ENXIO;
			break;
		}
		pipe->writer_opens++;
		if (pipe->writers++ == 0)
			wake_up_interruptible_all(&pipe->rd_wait);
		if (named && !pipe->readers &&
		    fifo_wait_for_partner(pipe, &pipe->reader_opens, pipe->reader_opens)) {
			if (--pipe->writers == 0)
				wake_up_interruptible_all(&pipe->rd_wait);
			ret = -ERESTARTSYS;
		}
		break;
	case FM_READ | FM_WRITE:
		pipe->readers++;
		pipe->writers++;
		pipe->reader_opens++;
		pipe->writer_opens++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_interruptible_all(&pipe->rd_wait);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&pipe->pipe_mutex);
	if (ret)
		pipe_info_put(node, pipe);
	return ret;
}

} // namespace

const file_operations pipe_file_ops = {
	.read_iter = pipe_file_read,
	.write_iter = pipe_file_write,
	.poll = pipe_file_poll,
	.unlocked_ioctl = pipe_file_ioctl,
	.open = fifo_file_open,
	.release = pipe_file_release,
	.fasync = pipe_file_fasync,
};

bool generic_pipe_buf_get(pipe_info*, pipe_buf* buf)
{
	if (page_ref_count(buf->pg) <= 0) {
		WARN_ONCE(true, "pipe buffer page with no reference\n");
		return false;
	}
	get_page(buf->pg);
	return true;
}

void generic_pipe_buf_release(pipe_info*, pipe_buf* buf) { page_release(buf->pg); }

bool generic_pipe_buf_try_steal(pipe_info* pipe, pipe_buf* buf) { return anon_buf_try_steal(pipe, buf); }

pipe_info* pipe_info_alloc()
{
	auto* pipe = static_cast<pipe_info*>(kzalloc(sizeof(pipe_info), GFP_KERNEL_ACCOUNT));
	if (!pipe)
		return nullptr;
	u32 uid = current_cred()->uid;
	unsigned long slots = PIPE_DEF_BUFFERS;
	if (PIPE_DEF_BUFFERS * PAGE_SIZE > READ_ONCE(pipe_max_size) && !capable(CAP_SYS_RESOURCE))
		slots = READ_ONCE(pipe_max_size) / PAGE_SIZE;
	unsigned long total = pipe_user_charge(uid, 0, slots);
	if (pipe_user_too_many_soft(total) && !pipe_privileged()) {
		total = pipe_user_charge(uid, slots, 2);
		slots = 2;
	}
	if (pipe_user_too_many_hard(total) && !pipe_privileged()) {
		(void)pipe_user_charge(uid, slots, 0);
		kfree(pipe);
		return nullptr;
	}
	pipe->slots = static_cast<pipe_buf*>(kcalloc(slots, sizeof(pipe_buf), GFP_KERNEL_ACCOUNT));
	if (!pipe->slots) {
		(void)pipe_user_charge(uid, slots, 0);
		kfree(pipe);
		return nullptr;
	}
	pipe->owner_uid = uid;
	pipe->usable_slots = pipe->slot_count = pipe->charged_slots = static_cast<u32>(slots);
	pipe->readers = pipe->writers = 1;
	pipe->reader_opens = pipe->writer_opens = 1;
	__mutex_init(&pipe->pipe_mutex, "&pipe->mutex", nullptr);
	__init_waitqueue_head(&pipe->rd_wait, "&pipe->rd_wait", nullptr);
	__init_waitqueue_head(&pipe->wr_wait, "&pipe->wr_wait", nullptr);
	return pipe;
}

void pipe_info_free(pipe_info* pipe)
{
	(void)pipe_user_charge(pipe->owner_uid, pipe->charged_slots, 0);
	for (u32 i = 0; i < pipe->slot_count; i++) {
		pipe_buf* buf = &pipe->slots[i];
		if (buf->ops)
			pipe_buf_release(pipe, buf);
	}
	if (pipe->spare_page)
		page_release(pipe->spare_page);
	kfree(pipe->slots);
	kfree(pipe);
}

void pipe_info_put(inode* node, pipe_info* pipe)
{
	spin_lock(&node->lock);
	bool last = --pipe->open_files == 0;
	if (last)
		node->pipe = nullptr;
	spin_unlock(&node->lock);
	if (last)
		pipe_info_free(pipe);
}

void pipe_lock(pipe_info* pipe)
{
	if (pipe->open_files)
		mutex_lock(&pipe->pipe_mutex);
}

void pipe_unlock(pipe_info* pipe)
{
	if (pipe->open_files)
		mutex_unlock(&pipe->pipe_mutex);
}

void pipe_lock_pair(pipe_info* a, pipe_info* b)
{
	BUG_ON(a == b);
	if (a > b) {
		pipe_info* t = a;
		a = b;
		b = t;
	}
	pipe_lock(a);
	pipe_lock(b);
}

int pipe_sleep_readable(pipe_info* pipe)
{
	pipe_unlock(pipe);
	int err = wait_event_interruptible(pipe->rd_wait, [pipe] { return pipe_readable(pipe); });
	pipe_lock(pipe);
	return err;
}

int pipe_sleep_writable(pipe_info* pipe)
{
	pipe_unlock(pipe);
	int err = wait_event_interruptible(pipe->wr_wait, [pipe] { return pipe_writable(pipe); });
	pipe_lock(pipe);
	return err;
}

pipe_info* pipe_of_file(const file* f)
{
	return f->f_op == &pipe_file_ops ? static_cast<pipe_info*>(f->f_private) : nullptr;
}

int pipe_ring_resize(pipe_info* pipe, unsigned int slots)
{
	auto* bufs = static_cast<pipe_buf*>(kcalloc(slots, sizeof(pipe_buf), GFP_KERNEL_ACCOUNT | __GFP_NOWARN));
	if (!bufs)
		return -ENOMEM;
	pipe_buf* old;
	{
		SpinIrqSaveGuard guard(pipe->rd_wait.lock);
		u32 head = pipe->head, tail = pipe->tail;
		u32 n = pipe_occupancy(head, tail);
		if (n > slots) {
			guard.unlock();
			kfree(bufs);
			return -EBUSY;
		}
		for (u32 i = 0; i < n; i++)
			bufs[i] = *pipe_slot(pipe, tail + i);
		old = pipe->slots;
		pipe->slots = bufs;
		pipe->tail = 0;
		pipe->head = n;
		pipe->slot_count = pipe->usable_slots = pipe->charged_slots = slots;
	}
	kfree(old);
	wake_up_interruptible(&pipe->wr_wait);
	return 0;
}

namespace {

long pipe_set_size(pipe_info* pipe, unsigned int arg)
{
	unsigned int size = pipe_size_round(arg);
	unsigned int slots = size / PAGE_SIZE;
	if (!slots)
		return -EINVAL;
	bool growing = slots > pipe->usable_slots;
	if (growing && size > READ_ONCE(pipe_max_size) && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	unsigned long total = pipe_user_charge(pipe->owner_uid, pipe->charged_slots, slots);
	if (growing && (pipe_user_too_many_hard(total) || pipe_user_too_many_soft(total)) && !pipe_privileged()) {
		(void)pipe_user_charge(pipe->owner_uid, slots, pipe->charged_slots);
		return -EPERM;
	}
	u32 old_charge = pipe->charged_slots;
	int err = pipe_ring_resize(pipe, slots);
	if (err) {
		(void)pipe_user_charge(pipe->owner_uid, slots, old_charge);
		return err;
	}
	return static_cast<long>(pipe->usable_slots) * PAGE_SIZE;
}

} // namespace

long pipe_size_fcntl(file* f, unsigned int cmd, unsigned int arg)
{
	pipe_info* pipe = pipe_of_file(f);
	if (!pipe)
		return -EBADF;
	MutexGuard guard(pipe->pipe_mutex);
	switch (cmd) {
	case F_GETPIPE_SZ:
		return static_cast<long>(pipe->usable_slots) * PAGE_SIZE;
	case F_SETPIPE_SZ:
		return pipe_set_size(pipe, arg);
	default:
		return -EINVAL;
	}
}

} // namespace tarvo
