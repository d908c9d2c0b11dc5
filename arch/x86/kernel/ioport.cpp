// I/O port permissions. The privilege level is emulated: the flags
// register's I/O privilege field never changes; level 3 selects a map in
// the task-state segment that allows every port. Each CPU's segment keeps
// a copy of the last bitmap installed and its version, so a thread that
// returns to user mode repeatedly on one CPU copies its bitmap once.
#include <asm/cpu_setup.h>
#include <asm/io_bitmap.h>
#include <asm/percpu.h>
#include <asm/ptrace.h>
#include <asm/thread_state.h>
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/errno.h>
#include <tarvo/gfp_types.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>

namespace tarvo {

static_assert(__builtin_offsetof(tss_struct, io_bitmap.bitmap) == IO_BITMAP_OFFSET_VALID_MAP);
static_assert(__builtin_offsetof(tss_struct, io_bitmap.mapall) == IO_BITMAP_OFFSET_VALID_ALL);

static u64 io_bitmap_sequence;

static io_bitmap* io_bitmap_of(task_struct* t) { return static_cast<io_bitmap*>(t->thread.io_bitmap); }

static void io_bitmap_put(io_bitmap* iobm)
{
	if (refcount_dec_and_test(&iobm->refcnt))
		kfree(iobm);
}

static void io_permissions_refresh()
{
	task_struct* t = cpu_current_task();
	if (t->thread.iopl_level == 3 || t->thread.io_bitmap) {
		task_set_thread_flag(t, TI_IO_BITMAP);
		return;
	}
	task_clear_thread_flag(t, TI_IO_BITMAP);
	io_permissions_install();
}

void io_permissions_share(task_struct* child)
{
	io_bitmap* iobm = io_bitmap_of(cpu_current_task());
	if (iobm)
		refcount_inc(&iobm->refcnt);
	child->thread.io_bitmap = iobm;
	task_set_thread_flag(child, TI_IO_BITMAP);
}

void io_permissions_drop(task_struct* task)
{
	io_bitmap* iobm = io_bitmap_of(task);
	task->thread.io_bitmap = nullptr;
	if (task == cpu_current_task())
		io_permissions_refresh();
	if (iobm)
		io_bitmap_put(iobm);
}

// The thread's own record: a new one allowing nothing, or a private copy
// of a shared one. Null when it cannot be allocated.
static io_bitmap* io_bitmap_private(task_struct* t)
{
	io_bitmap* old = io_bitmap_of(t);
	if (old && refcount_read(&old->refcnt) == 1)
		return old;
	auto* iobm = static_cast<io_bitmap*>(kmalloc(sizeof(io_bitmap), GFP_KERNEL));
	if (!iobm)
		return nullptr;
	if (old) {
		memcpy(iobm, old, sizeof(*iobm));
		io_permissions_drop(t);
	} else {
		memset(iobm, 0xff, sizeof(*iobm));
		iobm->max = 0;
	}
	refcount_set(&iobm->refcnt, 1);
	return iobm;
}

static int io_permissions_set(unsigned long from, unsigned long count, bool on)
{
	task_struct* t = cpu_current_task();
	if (!io_bitmap_of(t) && !on)
		return 0;
	io_bitmap* iobm = io_bitmap_private(t);
	if (!iobm)
		return -ENOMEM;
	t->thread.io_bitmap = iobm;
	task_set_thread_flag(t, TI_IO_BITMAP);
	for (unsigned long port = from; port < from + count; port++) {
		unsigned long bit = 1UL << (port % 64);
		if (on)
			iobm->bitmap[port / 64] &= ~bit;
		else
			iobm->bitmap[port / 64] |= bit;
	}
	int last = -1;
	for (unsigned int i = 0; i < IO_BITMAP_WORDS; i++)
		if (iobm->bitmap[i] != ~0UL)
			last = static_cast<int>(i);
	if (last < 0) {
		io_permissions_drop(t);
		return 0;
	}
	iobm->max = static_cast<unsigned int>(last + 1) * 8;
	iobm->sequence = __atomic_add_fetch(&io_bitmap_sequence, 1, __ATOMIC_RELAXED);
	return 0;
}

int ioperm_change(unsigned long from, unsigned long count, int on)
{
	if (from + count > IO_PORTS || from + count <= from)
		return -EINVAL;
	if (on && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	return io_permissions_set(from, count, on != 0);
}

int iopl_change(unsigned int level)
{
	task_struct* t = cpu_current_task();
	if (level > 3)
		return -EINVAL;
	if (level == t->thread.iopl_level)
		return 0;
	if (level > t->thread.iopl_level && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	t->thread.iopl_level = level;
	io_permissions_refresh();
	return 0;
}

void io_permissions_install()
{
	task_struct* t = cpu_current_task();
	tss_struct* tss = this_cpu_addr(&cpu_tss_rw);
	if (!task_thread_flag(t, TI_IO_BITMAP)) {
		tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
		return;
	}
	if (t->thread.iopl_level == 3) {
		tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_VALID_ALL;
		return;
	}
	io_bitmap* iobm = io_bitmap_of(t);
	if (WARN_ON_ONCE(!iobm)) {
		task_clear_thread_flag(t, TI_IO_BITMAP);
		tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
		return;
	}
	if (tss->io_bitmap.prev_sequence != iobm->sequence) {
		unsigned int bytes = iobm->max > tss->io_bitmap.prev_max ? iobm->max : tss->io_bitmap.prev_max;
		memcpy(tss->io_bitmap.bitmap, iobm->bitmap, bytes);
		tss->io_bitmap.prev_max = iobm->max;
		tss->io_bitmap.prev_sequence = iobm->sequence;
	}
	tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_VALID_MAP;
}

long sys_ioperm(pt_regs* regs) { return ioperm_change(regs->di, regs->si, static_cast<int>(regs->dx)); }

long sys_iopl(pt_regs* regs) { return iopl_change(static_cast<unsigned int>(regs->di)); }

} // namespace tarvo
