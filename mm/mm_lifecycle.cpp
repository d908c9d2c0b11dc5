// Creation, loading and release of user address spaces. The kernel's half
// of every top-level table is a copy of the kernel's own (made with the
// table): its entries are all allocated at start-up, so the copies never
// go stale.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <tarvo/file.h>
#include <tarvo/errno.h>
#include <tarvo/fs.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/open.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>

namespace tarvo {

mm_struct* mm_alloc_fresh()
{
	auto* mm = static_cast<mm_struct*>(kzalloc(sizeof(mm_struct), GFP_KERNEL));
	if (!mm)
		return nullptr;
	mm_record_init(mm);
	if (mm_pgd_alloc(mm)) {
		kfree(mm);
		return nullptr;
	}
	return mm;
}

void mm_teardown(mm_struct* mm)
{
	if (!mm)
		return;
	// No task names the space any more, but kernel threads on other CPUs
	// may still translate through it.
	tlb_leave_space_everywhere(&mm->context);
	mm_exit_areas(mm);
	(void)exe_file_set(mm, nullptr);
	kfree(mm);
}

int exe_file_set(mm_struct* mm, file* f)
{
	if (f) {
		if (inode_deny_write_access(file_inode(f)))
			return -EACCES;
		file_take_ref(f);
	}
	file* old = mm->exe_file;
	mm->exe_file = f;
	if (old) {
		inode_allow_write_access(file_inode(old));
		fput(old);
	}
	return 0;
}

void exe_file_dup(mm_struct* mm, const mm_struct* old)
{
	file* f = old->exe_file;
	mm->exe_file = f ? file_take_ref(f) : nullptr;
	// The old space holds a denial already, so writers are kept out; the
	// link stays even if this were ever refused.
	if (f && inode_deny_write_access(file_inode(f)))
		pr_warn_once("exe_file_deny_write_access() failed in %s\n", "dup_mm_exe_file");
}

void mmget(mm_struct* mm) { __atomic_add_fetch(&mm->space_users, 1, __ATOMIC_RELAXED); }

void mmput(mm_struct* mm)
{
	if (mm && __atomic_sub_fetch(&mm->space_users, 1, __ATOMIC_ACQ_REL) == 0)
		mm_teardown(mm);
}

// The task holds a user of its space for as long as its mm names it, and
// clears or replaces the pointer only under the task lock.
mm_struct* get_task_mm(task_struct* task)
{
	if (task->flags & TF_KTHREAD)
		return nullptr;
	task_lock(task);
	mm_struct* mm = task->mm;
	if (mm)
		mmget(mm);
	task_unlock(task);
	return mm;
}

// Once this CPU translates through the kernel's tables and the task no
// longer names the space, nothing loads it again (other CPUs that borrow
// it are moved off when the last user drops it).
void task_mm_exit(task_struct* task)
{
	mm_struct* mm = task->mm;
	if (!mm)
		return;
	unsigned long flags;
	local_irq_save(flags);
	mm_load_irqs_off(task->mm_in_use, nullptr, task);
	task_lock(task);
	task->mm = nullptr;
	task_unlock(task);
	task->mm_in_use = nullptr;
	local_irq_restore(flags);
	mmput(mm);
}

void mm_load_irqs_off(mm_struct* prev, mm_struct* next, task_struct* task)
{
	space_switch_irqs_off(prev ? &prev->context : &init_mm_context, next ? &next->context : &init_mm_context,
			      task);
}

} // namespace tarvo
