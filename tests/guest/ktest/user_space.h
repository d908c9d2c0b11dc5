// Ring 3 without a program loader, for in-kernel tests: a few instructions
// copied into a page mapped user-accessible by hand in an unused slot of the
// running top-level table, with a data page beside it, run by a thread that
// stops being a kernel thread and enters user mode.
#pragma once

#include <asm/cpu_setup.h>
#include <asm/pgtable.h>
#include <asm/special_insns.h>
#include <asm/syscall.h>
#include <asm/thread_state.h>
#include <asm/tlbflush.h>
#include <tarvo/exit.h>
#include <tarvo/gfp.h>
#include <tarvo/kthread.h>
#include <tarvo/page.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/string.h>

namespace tarvo::ktest_user {

struct user_space {
	unsigned long va; // the code page
	unsigned long data_va; // the data page, and the stack at its top
	u64* top_entry;
	unsigned long tables[3]; // upper, middle and page table
	unsigned long code;
	unsigned long data;
};

// Code (read, execute) and data (read, write, no execute) pages mapped for
// user mode in the running top-level table.
inline bool user_space_build(user_space* us, unsigned long va, const char* prog, const char* prog_end,
			     bool data_below = false)
{
	*us = user_space{};
	us->va = va;
	us->data_va = data_below ? va - PAGE_SIZE : va + PAGE_SIZE;
	u64* top = static_cast<u64*>(__va(__read_cr3() & PTE_PFN_MASK));
	us->top_entry = &top[pgd_index(va)];
	if (*us->top_entry)
		return false;
	for (unsigned long& t : us->tables)
		if (!(t = get_zeroed_page(GFP_KERNEL)))
			return false;
	us->code = get_zeroed_page(GFP_KERNEL);
	us->data = get_zeroed_page(GFP_KERNEL);
	if (!us->code || !us->data)
		return false;
	memcpy(reinterpret_cast<void*>(us->code), prog, prog_end - prog);

	u64* pud = reinterpret_cast<u64*>(us->tables[0]);
	u64* pmd = reinterpret_cast<u64*>(us->tables[1]);
	u64* pte = reinterpret_cast<u64*>(us->tables[2]);
	pmd[pmd_index(va)] = __pa(pte) | _PAGE_TABLE;
	pud[pud_index(va)] = __pa(pmd) | _PAGE_TABLE;
	pte[pte_index(va)] = __pa(us->code) | _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED;
	pte[pte_index(us->data_va)] = __pa(us->data) | _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED |
				       _PAGE_DIRTY | (__supported_pte_mask & _PAGE_NX);
	toplevel_entry_set(us->top_entry, __pa(pud) | _PAGE_TABLE);
	return true;
}

// Removes a top-level entry made by hand for the upper table, if it is
// still there, and the translations below it on every CPU: the program may
// have run on another CPU, whose cached translations would otherwise reach
// the freed pages when the slot is used again.
inline void user_top_entry_clear(u64* entry, unsigned long upper_table)
{
	if (entry && (*entry & PTE_PFN_MASK) == __pa(upper_table)) {
		toplevel_entry_set(entry, 0);
		tlb_flush_everywhere();
	}
}

inline void user_space_free(user_space* us)
{
	user_top_entry_clear(us->top_entry, us->tables[0]);
	for (unsigned long t : us->tables)
		if (t)
			free_page(t);
	if (us->code)
		free_page(us->code);
	if (us->data)
		free_page(us->data);
}

// The thread that becomes the user program: it stops being a kernel
// thread, as a program load would make it, and its frame says ring 3.
inline int user_program_thread(void* arg)
{
	const user_space* us = static_cast<const user_space*>(arg);
	task_struct* self = cpu_current_task();
	kthread_free_control(self);
	self->flags &= ~TF_KTHREAD;
	pt_regs* regs = task_pt_regs(self);
	memset(regs, 0, sizeof(*regs));
	regs->ip = us->va;
	regs->cs = __USER_CS;
	regs->flags = X86_EFLAGS_IF;
	regs->sp = us->data_va + PAGE_SIZE;
	regs->ss = __USER_DS;
	irqentry_exit_to_user(regs);
	user_mode_enter(regs);
}

// Starts the program's thread; its pid, or a negative error.
inline int user_program_start(user_space* us, const char* name) { return kernel_thread_create(user_program_thread, us, name, SIGCHLD); }

// Waits for the program to end: its wait status, or -1.
inline int user_program_wait(int pid)
{
	int status = -1;
	if (pid <= 0 || child_wait_by_number(pid, &status) != pid)
		return -1;
	return status;
}

} // namespace tarvo::ktest_user
