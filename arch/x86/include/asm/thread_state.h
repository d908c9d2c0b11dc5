// The x86 register context of a task, and the switch from one task to the
// next.
//
// A switched-out task's callee-saved registers and return address sit on
// its own kernel stack; `kernel_sp` points at them. A new task's stack is
// prepared to look the same, with a return address that starts it.
#pragma once

#include <asm/fpu.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct pt_regs;

struct x86_thread_state {
	u64 tls_slots[3]; // GDT entries 12-14 of the task
	unsigned long kernel_sp;
	u16 es;
	u16 ds;
	u16 fs_sel;
	u16 gs_sel;
	unsigned long fs_base;
	unsigned long gs_base; // the user GS base
	void* hw_breakpoints[4];
	unsigned long dr6_shadow;
	unsigned long dr7_shadow;
	unsigned long fault_address;
	unsigned long trap_number;
	unsigned long error_code;
	void* io_bitmap;
	unsigned long iopl_level;
	u8 iopl_warned;
	u32 pkru;
	task_fpu fpu; // last: its register area is the largest part of the task
};

// The saved registers a switch leaves on the outgoing stack, lowest first.
struct switch_frame {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bx;
	unsigned long bp;
	unsigned long ret_addr;
};
static_assert(sizeof(switch_frame) == 56);

// The running task and the top of its kernel stack, per CPU.
task_struct* cpu_current_task();
void cpu_current_task_set(task_struct* task);

// Switches registers, stack and segment state from prev to next, with
// interrupts off; returns, on next's stack, the task that ran before next.
task_struct* switch_task_context(task_struct* prev, task_struct* next);

// A new task's context: its stack starts it in fn(arg) through
// new_task_finish_switch. 0 or a negative error.
struct clone_request;
[[nodiscard]] int thread_setup_child(task_struct* child, const clone_request* request);

// The switch's debug and speculation state (interrupts off).
void switch_thread_extra(task_struct* prev, task_struct* next);

// At exit: gives up the I/O permissions, the debugger's breakpoints and
// the FPU registers.
void thread_state_release(task_struct* task);

// The register frame at the top of a task's kernel stack.
[[nodiscard]] pt_regs* task_pt_regs(const task_struct* task);

} // namespace tarvo
