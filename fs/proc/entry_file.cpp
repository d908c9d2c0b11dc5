// Files of registered entries: every call into the publisher's routines
// goes through a wrapper that counts the caller inside the entry, so that
// removal can refuse new calls and wait for running ones. Permanent
// entries are called directly. Ready-made operations for sequential,
// single-show and write-handler entries, and the links of proc_symlink().
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/namei.h>
#include <tarvo/poll.h>
#include <tarvo/slab.h>
#include <asm/page_types.h>
#include <asm/uaccess.h>
#include <tarvo/uio.h>

#include "internal.h"

namespace tarvo {

namespace {

proc_dir_entry* entry_of_file(const file* f) { return PDE(file_inode(f)); }

// Runs call(ops) inside the entry, or answers `removed` once removal began.
template <typename R, typename Call> R pde_call(proc_dir_entry* e, R removed, Call call)
{
	if (pde_is_permanent(e))
		return call(e->entry_ops);
	if (!proc_entry_use(e))
		return removed;
	R result = call(e->entry_ops);
	proc_entry_unuse(e);
	return result;
}

ssize_t proc_file_read(file* f, char* ubuf, size_t count, s64* pos)
{
	return pde_call<ssize_t>(entry_of_file(f), -EIO, [&](const proc_entry_ops* ops) -> ssize_t {
		return ops->read ? ops->read(f, ubuf, count, pos) : -EIO;
	});
}

ssize_t proc_file_read_iter(kiocb* iocb, iov_iter* to)
{
	return pde_call<ssize_t>(entry_of_file(iocb->ki_file), -EIO, [&](const proc_entry_ops* ops) -> ssize_t {
		return ops->read_iter ? ops->read_iter(iocb, to) : -EIO;
	});
}

ssize_t proc_file_write(file* f, const char* ubuf, size_t count, s64* pos)
{
	return pde_call<ssize_t>(entry_of_file(f), -EIO, [&](const proc_entry_ops* ops) -> ssize_t {
		return ops->write ? ops->write(f, ubuf, count, pos) : -EIO;
	});
}

s64 proc_file_llseek(file* f, s64 offset, int whence)
{
	return pde_call<s64>(entry_of_file(f), -EINVAL, [&](const proc_entry_ops* ops) -> s64 {
		return ops->llseek ? ops->llseek(f, offset, whence) : -EINVAL;
	});
}

unsigned int proc_file_poll(file* f, poll_wait_table* pt)
{
	return pde_call<unsigned int>(entry_of_file(f), DEFAULT_POLLMASK,
				      [&](const proc_entry_ops* ops) -> unsigned int {
					      return ops->poll ? ops->poll(f, pt) : DEFAULT_POLLMASK;
				      });
}

long proc_file_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
	return pde_call<long>(entry_of_file(f), -ENOTTY, [&](const proc_entry_ops* ops) -> long {
		return ops->ioctl ? ops->ioctl(f, cmd, arg) : -ENOTTY;
	});
}

int proc_file_mmap(file* f, vm_area_struct* vma)
{
	return pde_call<int>(entry_of_file(f), -EIO, [&](const proc_entry_ops* ops) -> int {
		return ops->mmap ? ops->mmap(f, vma) : -EIO;
	});
}

int proc_file_open(inode* i, file* f)
{
	proc_dir_entry* e = PDE(i);
	if (!(e->entry_flags & PDE_HAS_LLSEEK))
		f->f_open_mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
	const proc_entry_ops* ops = e->entry_ops;
	if (pde_is_permanent(e))
		return ops->open ? ops->open(i, f) : 0;
	if (!proc_entry_use(e))
		return -ENOENT;
	pde_opener* op = nullptr;
	int err = 0;
	if (ops->release) {
		op = proc_opener_alloc();
		if (!op)
			err = -ENOMEM;
	}
	if (!err && ops->open)
		err = ops->open(i, f);
	if (op && !err) {
		op->f = f;
		spin_lock(&e->unload_lock);
		list_add(&op->link, &e->openers);
		spin_unlock(&e->unload_lock);
	} else if (op) {
		proc_opener_free(op);
	}
	proc_entry_unuse(e);
	return err;
}

int proc_file_release(inode* i, file* f) __no_thread_safety_analysis
{
	proc_dir_entry* e = PDE(i);
	if (pde_is_permanent(e))
		return e->entry_ops->release ? e->entry_ops->release(i, f) : 0;
	spin_lock(&e->unload_lock);
	pde_opener* found = nullptr;
	list_links* pos;
	list_for_each(pos, &e->openers) {
		pde_opener* op = list_entry(pos, pde_opener, link);
		if (op->f == f) {
			found = op;
			break;
		}
	}
	if (!found) {
		spin_unlock(&e->unload_lock); // removal already released it
		return 0;
	}
	proc_opener_close(e, found);
	return 0;
}

} // namespace

const file_operations proc_iter_file_ops = {
	.llseek = proc_file_llseek,
	.write = proc_file_write,
	.read_iter = proc_file_read_iter,
	.poll = proc_file_poll,
	.unlocked_ioctl = proc_file_ioctl,
	.mmap = proc_file_mmap,
	.open = proc_file_open,
	.release = proc_file_release,
};

const file_operations proc_plain_file_ops = {
	.llseek = proc_file_llseek,
	.read = proc_file_read,
	.write = proc_file_write,
	.poll = proc_file_poll,
	.unlocked_ioctl = proc_file_ioctl,
	.mmap = proc_file_mmap,
	.open = proc_file_open,
	.release = proc_file_release,
};

// Whole writes to entries that have a write handler.
ssize_t proc_whole_write(file* f, const char* ubuf, size_t count, s64*)
{
	proc_dir_entry* e = entry_of_file(f);
	if (!e->write_handler)
		return -EACCES;
	if (count == 0 || count > PAGE_SIZE - 1)
		return -EINVAL;
	char* buf = static_cast<char*>(kmalloc(count + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, ubuf, count)) {
		kfree(buf);
		return -EFAULT;
	}
	buf[count] = '\0';
	int ret = e->write_handler(f, buf, count);
	kfree(buf);
	return ret == 0 ? ssize_t(count) : ret;
}

// ---- Links made by proc_symlink() ----

namespace {

void proc_link_put(void* arg) { proc_entry_unuse(static_cast<proc_dir_entry*>(arg)); }

const char* proc_link_get(dentry*, inode* i, link_release* done)
{
	proc_dir_entry* e = PDE(i);
	if (!proc_entry_use(e))
		return static_cast<const char*>(ERR_PTR(-EINVAL));
	done->fn = proc_link_put;
	done->arg = e;
	return static_cast<const char*>(e->data);
}

} // namespace

const inode_operations proc_link_inode_ops = {
	.get_link = proc_link_get,
};

} // namespace tarvo
