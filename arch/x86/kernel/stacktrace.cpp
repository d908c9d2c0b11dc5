// Stack walks for other services: every return address of a task's kernel
// stack, the same with a verdict on whether it can be trusted, and the
// frame-pointer chain of user code.
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tarvo/errno.h>

namespace tarvo {

// Where a walk without a register set starts: the running task's current
// frame, or where a switched-out task stopped.
static noinline unsigned long* walk_start(task_struct* task)
{
	if (task_is_current(task))
		return static_cast<unsigned long*>(__builtin_frame_address(0));
	return reinterpret_cast<unsigned long*>(task_saved_frame_pointer(task));
}

void stack_walk(stack_consumer consume, void* cookie, task_struct* task, pt_regs* regs)
{
	if (regs && !consume(cookie, regs->ip))
		return;
	fp_unwind_state state;
	unsigned long* first = regs ? reinterpret_cast<unsigned long*>(regs->sp) : walk_start(task);
	for (__unwind_start(&state, task, regs, first); !unwind_finished(&state); unwind_next_frame(&state)) {
		unsigned long addr = unwind_get_return_address(&state);
		if (!addr || !consume(cookie, addr))
			break;
	}
}

int stack_walk_reliable(stack_consumer consume, void* cookie, task_struct* task)
{
	fp_unwind_state state;
	for (__unwind_start(&state, task, nullptr, walk_start(task)); !unwind_finished(&state);
	     unwind_next_frame(&state)) {
		if (state.regs) {
			// The system-call frame of a user task ends the walk well;
			// an interrupt of kernel code makes the trace unreliable.
			if (!user_mode(state.regs))
				return -EINVAL;
			break;
		}
		unsigned long addr = unwind_get_return_address(&state);
		if (!addr || !consume(cookie, addr))
			return -EINVAL;
	}
	return state.error ? -EINVAL : 0;
}

void stack_walk_user(stack_consumer consume, void* cookie, const pt_regs* regs)
{
	if (!consume(cookie, regs->ip))
		return;
	unsigned long fp = regs->bp;
	while (fp <= TASK_SIZE_MAX - 16) {
		u64 frame[2];
		if (copy_from_user(frame, reinterpret_cast<const void*>(fp), sizeof(frame)))
			break;
		if (fp < regs->sp || !frame[1] || !consume(cookie, frame[1]))
			break;
		fp = frame[0];
	}
}

} // namespace tarvo
