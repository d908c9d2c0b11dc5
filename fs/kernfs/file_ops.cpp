// Open kernfs files: one instance per open, the owner's routines called only
// while the node is active, and change notification for pollers.
//
// Lock order: prealloc_lock before the instance's lock before the node's
// active reference; a node's open-file mutex is never held across read,
// write or show, only across release.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/minmax.h>
#include <tarvo/poll.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/uio.h>
#include <tarvo/workqueue.h>

#include "kernfs_internal.h"

namespace tarvo {


namespace {

constexpr size_t KERNFS_IO_PAGE = 4096;
constexpr unsigned int POLL_QUIET = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;	     // 0x145
constexpr unsigned int POLL_CHANGED = POLL_QUIET | POLLERR | POLLPRI;		     // 0x14F

kernfs_open_instance* instance_of(const file* f)
{
	return static_cast<kernfs_open_instance*>(static_cast<seq_file*>(f->f_private)->sf_private);
}

const kernfs_file_ops* ops_of(const kernfs_node* kn) { return kn->file.ops; }

bool kernfs_instance_enter(kernfs_open_instance* of)
{
	return !of->released && kernfs_active_enter(of->node);
}
void kernfs_instance_exit(kernfs_open_instance* of) { kernfs_active_exit(of->node); }

u32 event_seq_of(kernfs_open_set* on) { return __atomic_load_n(&on->event_seq, __ATOMIC_ACQUIRE); }

void record_seen_event(kernfs_open_instance* of)
{
	if (kernfs_open_set* on = of->node->file.open_set)
		of->seen_event = event_seq_of(on);
}

// ---- Sequential-file iterators (show files) ----

void kernfs_iter_finish(seq_file* sf, void* token)
{
	auto* of = static_cast<kernfs_open_instance*>(sf->sf_private);
	if (ops_of(of->node)->iter_stop)
		ops_of(of->node)->iter_stop(sf, token);
	kernfs_instance_exit(of);
}

void* kernfs_iter_start(seq_file* sf, s64* pos)
{
	auto* of = static_cast<kernfs_open_instance*>(sf->sf_private);
	mutex_lock(&of->lock); // held until kernfs_iter_stop
	if (!kernfs_instance_enter(of))
		return ERR_PTR(-ENODEV);
	const kernfs_file_ops* ops = ops_of(of->node);
	if (ops->iter_start) {
		void* token = ops->iter_start(sf, pos);
		if (token == ERR_PTR(-ENODEV))
			kernfs_iter_finish(sf, token);
		return token;
	}
	return *pos == 0 ? reinterpret_cast<void*>(1) : nullptr; // one record
}

void* kernfs_iter_next(seq_file* sf, void* token, s64* pos)
{
	auto* of = static_cast<kernfs_open_instance*>(sf->sf_private);
	const kernfs_file_ops* ops = ops_of(of->node);
	if (ops->iter_next) {
		void* next = ops->iter_next(sf, token, pos);
		if (next == ERR_PTR(-ENODEV))
			kernfs_iter_finish(sf, next);
		return next;
	}
	++*pos;
	return nullptr;
}

void kernfs_iter_stop(seq_file* sf, void* token)
{
	auto* of = static_cast<kernfs_open_instance*>(sf->sf_private);
	if (token != ERR_PTR(-ENODEV))
		kernfs_iter_finish(sf, token);
	mutex_unlock(&of->lock);
}

int kernfs_iter_show(seq_file* sf, void* token)
{
	auto* of = static_cast<kernfs_open_instance*>(sf->sf_private);
	record_seen_event(of);
	return ops_of(of->node)->show(sf, token);
}

const seq_operations kernfs_seq_ops = {
	.start = kernfs_iter_start,
	.stop = kernfs_iter_stop,
	.next = kernfs_iter_next,
	.show = kernfs_iter_show,
};

// Files without show: their sequential file is only the instance's holder.
const seq_operations kernfs_plain_seq_ops = {};

void free_instance(kernfs_open_instance* of)
{
	kfree(of->spare_buf);
	kfree(of);
}

// ---- File operations ----

// The open checks of hierarchies that ask for them: the mode bits must
// allow the access and the owner must have a routine for it.
int check_open_mode(const file* f, const kernfs_node* kn)
{
	const kernfs_file_ops* ops = ops_of(kn);
	const bool has_read = ops->show || ops->read || ops->mmap;
	const bool has_write = ops->write || ops->mmap;
	const umode_t mode = file_inode(f)->mode;
	if ((f->f_open_mode & FM_WRITE) && (!(mode & 0222) || !has_write))
		return -EACCES;
	if ((f->f_open_mode & FM_READ) && (!(mode & 0444) || !has_read))
		return -EACCES;
	return 0;
}

int kernfs_open_instance_setup(file* f, kernfs_node* kn, kernfs_open_instance** out)
{
	const kernfs_file_ops* ops = ops_of(kn);
	if (ops->preallocate && ops->show)
		return -EINVAL;
	auto* of = static_cast<kernfs_open_instance*>(kzalloc(sizeof(kernfs_open_instance), GFP_KERNEL));
	if (!of)
		return -ENOMEM;
	__mutex_init(&of->lock, "&of->mutex", nullptr);
	of->node = kn;
	of->file = f;
	of->max_write = ops->max_write;
	INIT_LIST_HEAD(&of->link);
	if (ops->preallocate) {
		of->spare_buf = static_cast<char*>(kmalloc((of->max_write ?: KERNFS_IO_PAGE) + 1, GFP_KERNEL));
		if (!of->spare_buf) {
			kfree(of);
			return -ENOMEM;
		}
		__mutex_init(&of->prealloc_lock, "&of->prealloc_mutex", nullptr);
	}
	*out = of;
	return 0;
}

int kernfs_file_open_active(inode* i, file* f, kernfs_node* kn)
{
	if (kernfs_hierarchy_of(kn)->flags & KERNFS_HIER_EXTRA_OPEN_PERM_CHECK)
		if (int err = check_open_mode(f, kn))
			return err;
	kernfs_open_instance* of;
	if (int err = kernfs_open_instance_setup(f, kn, &of))
		return err;
	int err = seq_open(f, ops_of(kn)->show ? &kernfs_seq_ops : &kernfs_plain_seq_ops);
	if (err) {
		free_instance(of);
		return err;
	}
	of->seq = static_cast<seq_file*>(f->f_private);
	of->seq->sf_private = of;
	if (f->f_open_mode & FM_WRITE)
		f->f_open_mode |= FM_PWRITE; // the sequential-file open took it away
	err = kernfs_join_open_set(kn, of);
	if (!err && ops_of(kn)->open) {
		err = ops_of(kn)->open(of);
		if (err)
			kernfs_forget_instance(kn, of, true);
	}
	if (err) {
		seq_release(i, f);
		f->f_private = nullptr;
		free_instance(of);
	}
	return err;
}

int kernfs_file_open(inode* i, file* f)
{
	auto* kn = static_cast<kernfs_node*>(i->private_data);
	if (!kernfs_active_enter(kn))
		return -ENODEV;
	int err = kernfs_file_open_active(i, f, kn);
	kernfs_active_exit(kn);
	return err;
}

int kernfs_file_release(inode* i, file* f)
{
	auto* kn = static_cast<kernfs_node*>(i->private_data);
	kernfs_open_instance* of = instance_of(f);
	if (kn->flags & KERNFS_HAS_RELEASE) {
		MutexGuard guard(*open_file_mutex(kn));
		kernfs_call_release(kn, of);
	}
	kernfs_forget_instance(kn, of, false);
	seq_release(i, f);
	free_instance(of);
	return 0;
}

// A buffer for one read or write: the preallocated one (its lock taken) or
// a fresh allocation.
char* take_io_buffer(kernfs_open_instance* of, size_t bytes)
{
	if (of->spare_buf) {
		mutex_lock(&of->prealloc_lock);
		return of->spare_buf;
	}
	return static_cast<char*>(kmalloc(bytes, GFP_KERNEL));
}

void give_io_buffer(kernfs_open_instance* of, char* buf)
{
	if (buf == of->spare_buf)
		mutex_unlock(&of->prealloc_lock);
	else
		kfree(buf);
}

ssize_t call_owner_read(kernfs_open_instance* of, char* buf, size_t len, s64 pos)
{
	MutexGuard guard(of->lock);
	if (!kernfs_instance_enter(of))
		return -ENODEV;
	record_seen_event(of);
	const kernfs_file_ops* ops = ops_of(of->node);
	ssize_t ret = ops->read ? ops->read(of, buf, len, pos) : -EINVAL;
	kernfs_instance_exit(of);
	return ret;
}

ssize_t kernfs_file_read(kiocb* iocb, iov_iter* to)
{
	kernfs_open_instance* of = instance_of(iocb->ki_file);
	if (of->node->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read_iter(iocb, to);
	const size_t len = min(iov_iter_count(to), KERNFS_IO_PAGE);
	char* buf = take_io_buffer(of, len);
	if (!buf)
		return -ENOMEM;
	ssize_t ret = call_owner_read(of, buf, len, iocb->ki_offset);
	if (ret > 0) {
		if (copy_to_iter(buf, size_t(ret), to) != size_t(ret))
			ret = -EFAULT;
		else
			iocb->ki_offset += ret;
	}
	give_io_buffer(of, buf);
	return ret;
}

ssize_t call_owner_write(kernfs_open_instance* of, char* buf, size_t len, s64 pos)
{
	MutexGuard guard(of->lock);
	if (!kernfs_instance_enter(of))
		return -ENODEV;
	const kernfs_file_ops* ops = ops_of(of->node);
	ssize_t ret = ops->write ? ops->write(of, buf, len, pos) : -EINVAL;
	kernfs_instance_exit(of);
	return ret;
}

ssize_t kernfs_file_write(kiocb* iocb, iov_iter* from)
{
	kernfs_open_instance* of = instance_of(iocb->ki_file);
	size_t len = iov_iter_count(from);
	if (of->max_write && len > of->max_write)
		return -E2BIG;
	if (!of->max_write)
		len = min(len, KERNFS_IO_PAGE);
	char* buf = take_io_buffer(of, len + 1);
	if (!buf)
		return -ENOMEM;
	ssize_t ret;
	if (copy_from_iter(buf, len, from) != len) {
		ret = -EFAULT;
	} else {
		buf[len] = '\0';
		ret = call_owner_write(of, buf, len, iocb->ki_offset);
		if (ret > 0)
			iocb->ki_offset += ret;
	}
	give_io_buffer(of, buf);
	return ret;
}

s64 kernfs_file_seek(file* f, s64 offset, int whence)
{
	kernfs_open_instance* of = instance_of(f);
	MutexGuard guard(of->lock);
	if (!kernfs_instance_enter(of))
		return -ENODEV;
	const kernfs_file_ops* ops = ops_of(of->node);
	s64 ret = ops->llseek ? ops->llseek(of, offset, whence) : generic_file_llseek(f, offset, whence);
	kernfs_instance_exit(of);
	return ret;
}

unsigned int kernfs_file_poll(file* f, poll_wait_table* pt)
{
	kernfs_open_instance* of = instance_of(f);
	if (!kernfs_instance_enter(of))
		return POLL_CHANGED;
	const kernfs_file_ops* ops = ops_of(of->node);
	unsigned int ret = ops->poll ? ops->poll(of, pt) : kernfs_default_poll(of, pt);
	kernfs_instance_exit(of);
	return ret;
}

int kernfs_file_mmap(file* f, vm_area_struct*)
{
	// Mapping binary attributes is not offered: no owner routine is
	// interposed, so every map of a kernfs file is refused.
	(void)f;
	return -ENODEV;
}

// ---- Notification ----

// Nodes waiting for the worker, linked through notify_link; the sentinel
// ends the list so that a queued node never has a null link.
kernfs_node kernfs_notify_sentinel;
kernfs_node* kernfs_notify_queue = &kernfs_notify_sentinel;
DEFINE_SPINLOCK(kernfs_notify_queue_lock);

void kernfs_notify_worker(work_item*)
{
	for (;;) {
		kernfs_node* kn;
		{
			SpinIrqSaveGuard guard(kernfs_notify_queue_lock);
			kn = kernfs_notify_queue;
			if (kn == &kernfs_notify_sentinel)
				return;
			kernfs_notify_queue = kn->file.notify_link;
			kn->file.notify_link = nullptr;
		}
		// File-change watchers would be told here; there are none yet,
		// so the queue only carries the node's reference to this point.
		kernfs_put(kn);
	}
}

DECLARE_WORK(kernfs_notify_work, kernfs_notify_worker);

} // namespace

unsigned int kernfs_default_poll(kernfs_open_instance* of, poll_wait_table* pt)
{
	kernfs_open_set* on = of->node->file.open_set;
	poll_wait(of->file, &on->poll, pt);
	return of->seen_event == event_seq_of(on) ? POLL_QUIET : POLL_CHANGED;
}

void kernfs_notify(kernfs_node* kn)
{
	if (WARN_ON(kernfs_kind_of(kn) != KERNFS_FILE))
		return;
	rcu_read_lock();
	if (kernfs_open_set* on = rcu_dereference(kn->file.open_set)) {
		__atomic_fetch_add(&on->event_seq, 1, __ATOMIC_ACQ_REL);
		wake_up_interruptible(&on->poll);
	}
	rcu_read_unlock();
	SpinIrqSaveGuard guard(kernfs_notify_queue_lock);
	if (!kn->file.notify_link) {
		kernfs_get(kn);
		kn->file.notify_link = kernfs_notify_queue;
		kernfs_notify_queue = kn;
		schedule_work(&kernfs_notify_work);
	}
}

const file_operations kernfs_file_fops = {
	.llseek = kernfs_file_seek,
	.read_iter = kernfs_file_read,
	.write_iter = kernfs_file_write,
	.poll = kernfs_file_poll,
	.mmap = kernfs_file_mmap,
	.open = kernfs_file_open,
	.release = kernfs_file_release,
	.fsync = noop_fsync,
};

} // namespace tarvo
