// Kernel stacks and walking them: which stack an address is on, and the
// frame-pointer unwinder that follows the chain of saved %rbp values across
// stacks.
#pragma once

#include <asm/ptrace.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

enum stack_type : int {
	STACK_TYPE_UNKNOWN = 0,
	STACK_TYPE_TASK = 1,
	STACK_TYPE_IRQ = 2,
	STACK_TYPE_SOFTIRQ = 3,
	STACK_TYPE_ENTRY = 4,
	STACK_TYPE_EXCEPTION = 5, // #DF, then NMI, #DB, #MC, #VC, #VC2
	STACK_TYPE_EXCEPTION_LAST = 10,
};

struct stack_info {
	stack_type type;
	unsigned long* begin;
	unsigned long* end;
	// Where the walk continues when this stack is left (null: it ends).
	unsigned long* next_sp;
};

constexpr unsigned long TASK_STACK_SIZE = 16384;
constexpr unsigned long PT_REGS_SIZE = 168;

const char* stack_kind_name(stack_type type);
// 0, or -EINVAL when the address is on no known stack (or on one the walk
// has already left, recorded in *visit_mask).
int stack_info_get(unsigned long* stack, task_struct* task, stack_info* info, unsigned long* visit_mask);

inline bool on_stack(const stack_info* info, const void* addr, size_t len)
{
	auto* a = static_cast<const unsigned long*>(addr);
	return info->type != STACK_TYPE_UNKNOWN && a >= info->begin && a < info->end &&
	       reinterpret_cast<const char*>(a) + len <= reinterpret_cast<const char*>(info->end);
}

// The lowest address of a task's kernel stack (null task: the current one).
unsigned long* task_stack_page(task_struct* task);
bool task_is_current(task_struct* task);
// The frame pointer saved when a switched-out task last ran.
unsigned long task_saved_frame_pointer(task_struct* task);
bool kernel_text_address(unsigned long addr);

struct fp_unwind_state {
	stack_info stack;
	unsigned long stack_mask;
	task_struct* task;
	int graph_idx;
	bool error;
	bool got_irq;
	unsigned long* bp;
	unsigned long* orig_sp;
	unsigned long ip;
	unsigned long* next_bp;
	pt_regs* regs;
};

void __unwind_start(fp_unwind_state* state, task_struct* task, pt_regs* regs, unsigned long* first_frame);
bool unwind_next_frame(fp_unwind_state* state);
unsigned long unwind_get_return_address(fp_unwind_state* state);
unsigned long* unwind_return_address_slot(fp_unwind_state* state);
inline bool unwind_finished(const fp_unwind_state* state) { return state->stack.type == STACK_TYPE_UNKNOWN; }

// Prints "Call Trace:" and every kernel text address on the stacks from
// `stack` on, "? " before those the unwinder did not confirm.
void print_call_trace(task_struct* task, pt_regs* regs, unsigned long* stack, const char* log_lvl);
// Prints a register set met on the walk (dumpstack.cpp).
void show_regs_if_on_stack(const stack_info* info, pt_regs* regs, const char* log_lvl);

} // namespace tarvo

namespace tarvo {

// Identification of a task in messages.
const char* task_comm(task_struct* task);
int task_pid_nr(task_struct* task);

} // namespace tarvo

namespace tarvo {

// Hands each return address to `consume` until it answers false.
using stack_consumer = bool (*)(void* cookie, unsigned long addr);

void stack_walk(stack_consumer consume, void* cookie, task_struct* task, pt_regs* regs);
// 0, or -EINVAL when the trace cannot be trusted (a bad frame, a kernel
// register set on the way, a refused address).
int stack_walk_reliable(stack_consumer consume, void* cookie, task_struct* task);
// User frames through the frame-pointer chain of a user register set.
void stack_walk_user(stack_consumer consume, void* cookie, const pt_regs* regs);

} // namespace tarvo
