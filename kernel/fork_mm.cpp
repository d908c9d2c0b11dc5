// The address space at creation: shared with CL_SHARE_VM, otherwise
// duplicated area by area with copy-on-write page tables; a kernel thread
// (no address space) gives its child none.
//
// Left out: the address space's user and reference counts live in its
// record, which has none yet, so a shared space is not counted and exit
// does not tear down a space (nothing runs in one before exec exists).
#include <tarvo/file.h>
#include <tarvo/completion.h>
#include <asm/uaccess.h>
#include <tarvo/err.h>
#include <tarvo/mm_detach.h>
#include <tarvo/errno.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/mman.h>
#include <tarvo/rmap.h>
#include <tarvo/seams/mm.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/signal.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>

#include "fork_mm.h"

namespace tarvo {

// Copies one area into the new space; the child's copy of the tables
// shares the pages copy-on-write.
static int area_duplicate(mm_struct* child, vm_area_struct* a)
{
	if (a->vm_flags & vmf::dontcopy) {
		area_pages_account(child, a->vm_flags, -static_cast<long>(vma_pages(a)));
		return 0;
	}
	if (fatal_signal_pending(get_current()))
		return -EINTR;
	vm_area_struct* c = area_record_dup(a);
	if (!c)
		return -ENOMEM;
	c->mm = child;
	c->vm_flags &= ~vmf::lock_mask;
	if (!(a->vm_flags & vmf::wipeonfork) && anon_vma_clone(c, a)) {
		area_record_free(c);
		return -ENOMEM;
	}
	if (area_link_new(child, c)) {
		area_record_free(c);
		return -ENOMEM;
	}
	if (a->vm_flags & vmf::account)
		vm_acct_memory(static_cast<long>(vma_pages(c)));
	if (c->vm_ops && c->vm_ops->on_open)
		c->vm_ops->on_open(c);
	if (a->vm_flags & vmf::wipeonfork)
		return 0;
	return copy_area_tables(c, a);
}

void mm_fork_copy_free(mm_struct* mm) { mm_teardown(mm); }

mm_struct* mm_duplicate(mm_struct* old)
{
	mm_struct* mm = mm_alloc_fresh();
	if (!mm)
		return nullptr;
	mm->search_base = old->search_base;
	mm->bottom_up_base = old->bottom_up_base;
	mm->task_size = old->task_size;
	mm->flags = old->flags;
	mm->default_area_flags = old->default_area_flags;
	mm->data_start = old->data_start, mm->data_end = old->data_end;
	mm->heap_start = old->heap_start, mm->brk = old->brk;
	mm->stack_start = old->stack_start;
	mm->code_start = old->code_start, mm->code_end = old->code_end;
	mm->arg_start = old->arg_start, mm->arg_end = old->arg_end;
	mm->env_start = old->env_start, mm->env_end = old->env_end;
	memcpy(mm->saved_auxv, old->saved_auxv, sizeof(mm->saved_auxv));
	exe_file_dup(mm, old);
	mm->exec_format = old->exec_format;
	int err = mmap_write_lock_killable(old);
	if (err)
		goto fail;
	mmap_write_lock(mm);
	mm->total_vm = old->total_vm;
	mm->data_pages = old->data_pages;
	mm->exec_pages = old->exec_pages;
	mm->stack_pages = old->stack_pages;
	for (vm_area_struct* a = find_vma(old, 0); a && !err; a = find_vma(old, a->end))
		err = area_duplicate(mm, a);
	mmap_write_unlock(mm);
	mmap_write_unlock(old);
	if (!err)
		return mm;
fail:
	mm_fork_copy_free(mm);
	return nullptr;
}

void mm_detach_notify(task_struct* t)
{
	// Others in the group still run in this space: they may wait on the word.
	if (t->tid_clear_addr && t->sig.signal->nr_threads > 1) {
		u32 zero = 0;
		(void)copy_to_user(reinterpret_cast<void*>(t->tid_clear_addr), &zero, sizeof(zero));
	}
	t->tid_clear_addr = 0;
	unsigned long flags;
	spin_lock_irqsave(&t->wake_lock, flags);
	completion* done = t->vfork_completion;
	t->vfork_completion = nullptr;
	spin_unlock_irqrestore(&t->wake_lock, flags);
	if (done)
		complete(done);
}

int task_mm_fork(task_struct* p, u64 flags)
{
	task_struct* cur = get_current();
	p->mm = nullptr;
	p->mm_in_use = nullptr;
	if (!cur->mm || (p->flags & TF_KTHREAD))
		return 0;
	mm_struct* mm = (flags & CL_SHARE_VM) ? cur->mm : mm_duplicate(cur->mm);
	if (!mm)
		return -ENOMEM;
	if (flags & CL_SHARE_VM)
		mmget(mm);
	p->mm = mm;
	p->mm_in_use = mm;
	return 0;
}

void task_mm_fork_undo(task_struct* p, u64 flags)
{
	mm_struct* mm = p->mm;
	p->mm = nullptr;
	p->mm_in_use = nullptr;
	if (!mm)
		return;
	if (flags & CL_SHARE_VM)
		mmput(mm);
	else
		mm_fork_copy_free(mm);
}

} // namespace tarvo
