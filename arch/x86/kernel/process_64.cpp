// Thread state: the register half of a context switch, a new thread's
// first stack, and the running task of each CPU.
//
// Every task runs in the kernel for now (there is no user mode yet), so the
// segment state switched here is what kernel threads hold: null selectors
// and zero bases, kept exactly as the switch rules say so that user tasks
// find them right when they come. The FPU registers are handed over
// lazily: saved here, restored on the way back to user mode.
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/fpu.h>
#include <asm/hw_breakpoint.h>
#include <asm/io_bitmap.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/percpu.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/stacktrace.h>
#include <asm/syscall.h>
#include <asm/thread_state.h>
#include <tarvo/exit.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/string.h>

extern "C" tarvo::task_struct* switch_stack_entry(tarvo::task_struct* prev, tarvo::task_struct* next,
						  unsigned long* prev_sp, unsigned long next_sp);
extern "C" char fork_return_stub[];

namespace tarvo {

// The running task and the top of its stack (where interrupts from user
// mode will enter), per CPU.
DEFINE_PER_CPU(task_struct*, current_task_slot) = &init_task;
DEFINE_PER_CPU(unsigned long, current_top_of_stack);

task_struct* cpu_current_task() { return this_cpu_var(current_task_slot); }

void cpu_current_task_set(task_struct* task)
{
	this_cpu_var(current_task_slot) = task;
	this_cpu_var(current_top_of_stack) = reinterpret_cast<unsigned long>(task->stack) + THREAD_STACK_SIZE;
}

pt_regs* task_pt_regs(const task_struct* task)
{
	return reinterpret_cast<pt_regs*>(static_cast<char*>(task->stack) + THREAD_STACK_SIZE - PT_REGS_SIZE);
}

static u16 read_segment(int which)
{
	u16 v;
	switch (which) {
	case 0: asm volatile("mov %%es, %0" : "=r"(v)); break;
	case 1: asm volatile("mov %%ds, %0" : "=r"(v)); break;
	case 2: asm volatile("mov %%fs, %0" : "=r"(v)); break;
	default: asm volatile("mov %%gs, %0" : "=r"(v)); break;
	}
	return v;
}

static void load_es(u16 sel) { asm volatile("mov %0, %%es" : : "r"(static_cast<unsigned int>(sel)) : "memory"); }
static void load_ds(u16 sel) { asm volatile("mov %0, %%ds" : : "r"(static_cast<unsigned int>(sel)) : "memory"); }
static void load_fs(u16 sel) { asm volatile("mov %0, %%fs" : : "r"(static_cast<unsigned int>(sel)) : "memory"); }

static bool has_fsgsbase() { return boot_cpu_has(X86_FEATURE_FSGSBASE); }

static void save_fs_gs(x86_thread_state* t)
{
	t->fs_sel = read_segment(2);
	t->gs_sel = read_segment(3);
	if (has_fsgsbase()) {
		asm volatile("rdfsbase %0" : "=r"(t->fs_base));
		// The user GS base lives in the kernel GS base register while in
		// the kernel.
		t->gs_base = native_read_msr(MSR_KERNEL_GS_BASE);
		return;
	}
	// A non-null selector's base comes from its descriptor.
	if (t->fs_sel)
		t->fs_base = 0;
	if (t->gs_sel)
		t->gs_base = 0;
}

// One segment without FSGSBASE: a null selector with a base is restored
// by its MSR; a real selector brings its base from the descriptor.
static void load_segment_and_base(u16 prev_sel, u16 next_sel, unsigned long prev_base, unsigned long next_base,
				  bool is_fs)
{
	auto load = [is_fs](u16 sel) {
		if (is_fs)
			load_fs(sel);
		else
			pv_ops.cpu.load_gs_index(sel);
	};
	if (next_sel > 3) {
		load(next_sel);
		return;
	}
	if (next_base == 0) {
		if (boot_cpu_has_bug(X86_BUG_NULL_SEG)) {
			// Loading a null selector does not clear the base there.
			load(__USER_DS);
			load(next_sel);
		} else if (prev_sel | next_sel | prev_base) {
			load(next_sel);
		}
		return;
	}
	if (next_sel != prev_sel)
		load(next_sel);
	native_write_msr(is_fs ? MSR_FS_BASE : MSR_KERNEL_GS_BASE, next_base);
}

static void load_fs_gs(const x86_thread_state* prev, const x86_thread_state* next)
{
	if (has_fsgsbase()) {
		if (prev->fs_sel | next->fs_sel)
			load_fs(next->fs_sel);
		if (prev->gs_sel | next->gs_sel)
			pv_ops.cpu.load_gs_index(next->gs_sel);
		asm volatile("wrfsbase %0" : : "r"(next->fs_base) : "memory");
		native_write_msr(MSR_KERNEL_GS_BASE, next->gs_base);
		return;
	}
	load_segment_and_base(prev->fs_sel, next->fs_sel, prev->fs_base, next->fs_base, true);
	load_segment_and_base(prev->gs_sel, next->gs_sel, prev->gs_base, next->gs_base, false);
}

extern "C" task_struct* switch_thread_context(task_struct* prev, task_struct* next)
{
	x86_thread_state* p = &prev->thread;
	x86_thread_state* n = &next->thread;
	unsigned int cpu = raw_smp_processor_id();

	fpu_switch_out(prev, cpu);
	if (task_thread_flag(prev, TI_IO_BITMAP))
		pv_ops.cpu.invalidate_io_bitmap();
	save_fs_gs(p);
	pv_ops.cpu.load_tls(n->tls_slots, cpu);
	pv_ops.cpu.end_context_switch(next);

	p->es = read_segment(0);
	if (p->es | n->es)
		load_es(n->es);
	p->ds = read_segment(1);
	if (p->ds | n->ds)
		load_ds(n->ds);
	load_fs_gs(p, n);
	switch_thread_extra(prev, next);

	cpu_current_task_set(next);
	// Its FPU registers come back on its way to user mode.
	task_set_thread_flag(next, TI_NEED_FPU_LOAD);
	return prev;
}

task_struct* switch_task_context(task_struct* prev, task_struct* next)
{
	return switch_stack_entry(prev, next, &prev->thread.kernel_sp, next->thread.kernel_sp);
}

// The stack of a task that never ran: its register frame at the top and,
// below it, the registers a switch pops, returning into fork_return_stub
// with the entry function and its argument in rbx and r12.
int thread_setup_child(task_struct* child, const clone_request* request)
{
	pt_regs* regs = task_pt_regs(child);
	switch_frame* frame = reinterpret_cast<switch_frame*>(regs) - 1;
	*frame = switch_frame{};
	frame->bp = reinterpret_cast<unsigned long>(regs) + 1;
	frame->ret_addr = reinterpret_cast<unsigned long>(fork_return_stub);
	child->thread.kernel_sp = reinterpret_cast<unsigned long>(frame);

	child->thread.io_bitmap = nullptr;
	task_clear_thread_flag(child, TI_IO_BITMAP);
	if (task_thread_flag(cpu_current_task(), TI_IO_BITMAP))
		io_permissions_share(child);
	child->thread.iopl_warned = 0;
	for (void*& bp : child->thread.hw_breakpoints)
		bp = nullptr;
	child->thread.dr6_shadow = child->thread.dr7_shadow = 0;
	child->thread.fs_sel = read_segment(2);
	child->thread.gs_sel = read_segment(3);
	child->thread.es = read_segment(0);
	child->thread.ds = read_segment(1);
	child->thread.pkru = 0;

	// A user process's child returns to user mode with the caller's
	// registers and FPU state, 0 in rax, on the given stack if any.
	if (!request->entry) {
		int err = fpu_state_clone(child, request->flags, false);
		if (err)
			return err;
		*regs = *task_pt_regs(cpu_current_task());
		regs->ax = 0;
		if (request->stack)
			regs->sp = request->stack;
		if (request->flags & CL_SETTLS)
			child->thread.fs_base = request->tls;
		return 0;
	}
	// A kernel thread: a zeroed frame, the entry in the switch frame, the
	// initial FPU registers.
	int err = fpu_state_clone(child, request->flags, true);
	if (err)
		return err;
	memset(regs, 0, sizeof(*regs));
	frame->bx = reinterpret_cast<unsigned long>(request->entry);
	frame->r12 = reinterpret_cast<unsigned long>(request->entry_arg);
	return 0;
}

void thread_state_release(task_struct* task)
{
	if (task_thread_flag(cpu_current_task(), TI_IO_BITMAP))
		io_permissions_drop(task);
	hw_breakpoint_flush_task(task);
	fpu_state_drop(&task->thread.fpu);
}

// Where fork_return_stub goes: finish the switch, run the entry function.
// A kernel thread whose function returns has no user program to enter, so
// it exits with the function's value as its exit code.
extern "C" [[noreturn]] void fork_return_tail(task_struct* prev, pt_regs* regs, int (*fn)(void*), void* arg)
{
	new_task_finish_switch(prev);
	if (!fn) {
		task_first_return_user();
		irqentry_exit_to_user(regs);
		user_mode_enter(regs);
	}
	int code = fn(arg);
	regs->ax = 0;
	task_exit((code & 0xff) << 8);
}

} // namespace tarvo
