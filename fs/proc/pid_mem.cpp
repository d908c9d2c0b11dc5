// "mem": another process's address space as a file, for callers that may
// attach to it. Whether reads and writes go through page protections is
// the boot parameter "proc_mem.force_override": "always", "ptrace" (only
// for the process's tracer) or "never".
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/init.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/page.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>
#include <asm/uaccess.h>

#include "proc_pid.h"

namespace tarvo {

namespace {

enum class force_override { always, ptrace, never };

// By default the file reads and writes through page protections, as a
// debugger does (breakpoints in read-only text); "ptrace" or "never" at
// boot narrow that.
force_override mem_force_override = force_override::always;

int set_force_override(char* value)
{
	if (!value)
		return 0;
	if (strcmp(value, "always") == 0)
		mem_force_override = force_override::always;
	else if (strcmp(value, "ptrace") == 0)
		mem_force_override = force_override::ptrace;
	else if (strcmp(value, "never") == 0)
		mem_force_override = force_override::never;
	return 1;
}
__setup("proc_mem.force_override=", set_force_override);

int mem_open(inode* i, file* f)
{
	task_struct* task = proc_task_of(i);
	if (!task)
		return -ESRCH;
	mm_struct* mm;
	int err = proc_task_mm_checked(task, PROC_ACCESS_ATTACH | PROC_ACCESS_FSCREDS, &mm);
	put_task_struct(task);
	if (err)
		return err;
	f->f_private = mm; // a use of the space for the file's lifetime
	return 0;
}

int mem_release(inode*, file* f)
{
	mmput(static_cast<mm_struct*>(f->f_private));
	return 0;
}

bool may_force(file* f, mm_struct* mm)
{
	switch (mem_force_override) {
	case force_override::always:
		return true;
	case force_override::never:
		return false;
	case force_override::ptrace:
		break;
	}
	task_struct* task = proc_task_of(file_inode(f));
	if (!task)
		return false;
	bool tracer = task->sig.ptrace && READ_ONCE(task->parent) == get_current() && READ_ONCE(task->mm) == mm;
	put_task_struct(task);
	return tracer;
}

// Copies between the caller and the space one page at a time; stops at
// the first page that cannot be had.
ssize_t mem_rw(file* f, char* ubuf, size_t count, s64* ppos, bool write)
{
	mm_struct* mm = static_cast<mm_struct*>(f->f_private);
	u32 flags = (write ? GRAB_WRITE : 0) | (may_force(f, mm) ? GRAB_FORCE : 0);
	char* bounce = static_cast<char*>(kmalloc(PAGE_BYTES, GFP_KERNEL));
	if (!bounce)
		return -ENOMEM;
	unsigned long addr = (unsigned long)*ppos;
	size_t done = 0;
	ssize_t err = 0;
	while (done < count) {
		size_t offset = addr & (PAGE_BYTES - 1);
		size_t n = PAGE_BYTES - offset < count - done ? PAGE_BYTES - offset : count - done;
		if (write && copy_from_user(bounce, ubuf + done, n)) {
			err = -EFAULT;
			break;
		}
		page* pg = nullptr;
		mmap_read_lock(mm);
		long got = pin_user_pages_remote(mm, addr, 1, flags, &pg);
		if (got == 1) {
			char* kaddr = static_cast<char*>(page_address(pg)) + offset;
			if (write)
				memcpy(kaddr, bounce, n);
			else
				memcpy(bounce, kaddr, n);
			unpin_user_page(pg);
		}
		mmap_read_unlock(mm);
		if (got != 1)
			break;
		if (!write && copy_to_user(ubuf + done, bounce, n)) {
			err = -EFAULT;
			break;
		}
		done += n;
		addr += n;
	}
	kfree(bounce);
	*ppos += s64(done);
	if (err)
		return err;
	return done ? ssize_t(done) : -EIO;
}

ssize_t mem_read(file* f, char* ubuf, size_t count, s64* ppos) { return mem_rw(f, ubuf, count, ppos, false); }

ssize_t mem_write(file* f, const char* ubuf, size_t count, s64* ppos)
{
	return mem_rw(f, const_cast<char*>(ubuf), count, ppos, true);
}

// Offsets are addresses: set and relative seeks only, no end.
s64 mem_lseek(file* f, s64 offset, int whence)
{
	switch (whence) {
	case 0:
		f->f_position = offset;
		break;
	case 1:
		f->f_position += offset;
		break;
	default:
		return -EINVAL;
	}
	return f->f_position;
}

} // namespace

const file_operations proc_mem_fops = {
	.llseek = mem_lseek,
	.read = mem_read,
	.write = mem_write,
	.open = mem_open,
	.release = mem_release,
};

} // namespace tarvo
