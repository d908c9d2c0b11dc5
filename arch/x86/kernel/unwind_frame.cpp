// The frame-pointer unwinder: kernel functions push %rbp and point %rbp at
// the slot, so the saved values chain through the stack with the return
// address one word above each. Entry code marks a saved register set on the
// chain by its address with bit 0 set. Frames must move strictly upwards
// within a stack; leaving a stack continues on the next one.
#include <asm/stacktrace.h>
#include <tarvo/printk.h>

namespace tarvo {

static pt_regs* task_top_regs(task_struct* task)
{
	return reinterpret_cast<pt_regs*>(reinterpret_cast<char*>(task_stack_page(task)) + TASK_STACK_SIZE -
					  PT_REGS_SIZE);
}

// L: the 16 bytes below the saved user register set at the stack top.
static unsigned long* last_frame(task_struct* task)
{
	return reinterpret_cast<unsigned long*>(task_top_regs(task)) - 2;
}

static bool is_last_task_frame(const fp_unwind_state* state)
{
	unsigned long* l = last_frame(state->task);
	unsigned long* a = l - 1;
	unsigned long* b = l - 3;
	unsigned long* bp = state->bp;
	if (!bp)
		return false;
	return bp == l || (bp == a && a[1] == l[1]) || (bp == b && b[0] == b[2] && b[1] == b[4]);
}

unsigned long* unwind_return_address_slot(fp_unwind_state* state)
{
	if (unwind_finished(state))
		return nullptr;
	return state->regs ? &state->regs->ip : state->bp + 1;
}

unsigned long unwind_get_return_address(fp_unwind_state* state)
{
	if (unwind_finished(state))
		return 0;
	return kernel_text_address(state->ip) ? state->ip : 0;
}

static bool update_stack_state(fp_unwind_state* state, unsigned long* next_bp)
{
	char* prev_frame_end = state->regs ? reinterpret_cast<char*>(state->regs) + PT_REGS_SIZE
					   : reinterpret_cast<char*>(state->bp + 2);
	stack_type prev_type = state->stack.type;

	void* frame;
	size_t len;
	pt_regs* regs = nullptr;
	unsigned long raw = reinterpret_cast<unsigned long>(next_bp);
	if (raw & 1) {
		regs = reinterpret_cast<pt_regs*>(raw & ~1UL);
		frame = regs;
		len = PT_REGS_SIZE;
		state->got_irq = true;
	} else {
		frame = next_bp;
		len = 2 * sizeof(long);
	}

	while (!on_stack(&state->stack, frame, len))
		if (stack_info_get(state->stack.next_sp, state->task, &state->stack, &state->stack_mask))
			return false;

	if (state->orig_sp && state->stack.type == prev_type && static_cast<char*>(frame) < prev_frame_end)
		return false;

	if (regs) {
		state->regs = regs;
		state->bp = nullptr;
	} else {
		state->bp = next_bp;
		state->regs = nullptr;
	}

	if (state->regs && user_mode(state->regs))
		state->ip = 0;
	else
		state->ip = *unwind_return_address_slot(state);

	if (!state->orig_sp)
		state->orig_sp = static_cast<unsigned long*>(frame);
	return true;
}

// Prints every word of the stacks walked so far, once per boot.
static void unwind_stack_dump(fp_unwind_state* state)
{
	static bool dumped;
	if (dumped)
		return;
	dumped = true;
	pr_warn("unwind stack type:%d next_sp:%p mask:0x%lx graph_idx:%d\n", state->stack.type,
		state->stack.next_sp, state->stack_mask, state->graph_idx);

	unsigned long* sp = reinterpret_cast<unsigned long*>((reinterpret_cast<unsigned long>(state->orig_sp) + 7) & ~7UL);
	unsigned long visit_mask = 0;
	stack_info info;
	while (sp && !stack_info_get(sp, state->task, &info, &visit_mask)) {
		bool zero_run = false;
		for (; sp < info.end; sp++) {
			if (*sp == 0) {
				if (!zero_run)
					pr_warn("%p: %0*x ...\n", sp, 16, 0);
				zero_run = true;
				continue;
			}
			zero_run = false;
			pr_warn("%p: %0*lx (%pB)\n", sp, 16, *sp, reinterpret_cast<void*>(*sp));
		}
		sp = info.next_sp;
	}
}

// The entry code's text (weak: host builds have none).
extern "C" __attribute__((weak)) char __entry_text_start[], __entry_text_end[];

static bool in_entry_code(unsigned long ip)
{
	auto start = reinterpret_cast<unsigned long>(__entry_text_start);
	auto end = reinterpret_cast<unsigned long>(__entry_text_end);
	return start && ip >= start && ip < end;
}

static bool regs_inside_last_frame(const fp_unwind_state* state)
{
	if (!state->regs)
		return false;
	auto* sp = reinterpret_cast<unsigned long*>(state->regs->sp);
	return sp >= last_frame(state->task) - 1 && sp < reinterpret_cast<unsigned long*>(task_top_regs(state->task));
}

bool unwind_next_frame(fp_unwind_state* state)
{
	if (unwind_finished(state))
		return false;
	if (state->regs && user_mode(state->regs))
		goto the_end;

	if (is_last_task_frame(state)) {
		pt_regs* regs = task_top_regs(state->task);
		if (!user_mode(regs))
			goto the_end;
		// The system-call frame.
		state->regs = regs;
		state->bp = nullptr;
		state->ip = 0;
		return true;
	}

	{
		unsigned long* next_bp;
		if (state->next_bp) {
			next_bp = state->next_bp;
			state->next_bp = nullptr;
		} else if (state->regs) {
			next_bp = reinterpret_cast<unsigned long*>(state->regs->bp);
		} else {
			next_bp = reinterpret_cast<unsigned long*>(*state->bp);
		}

		if (update_stack_state(state, next_bp))
			return true;

		state->error = true;
		// Another task's stack may change under us, and a bad frame right
		// at an entry or the last frame is expected: stop quietly.
		if (!task_is_current(state->task) || (state->got_irq && in_entry_code(state->ip)) ||
		    regs_inside_last_frame(state))
			goto the_end;

		static bool warned;
		if (!warned) {
			warned = true;
			if (state->regs)
				pr_warn("WARNING: kernel stack regs at %p in %s:%d has bad 'bp' value %p\n", state->regs,
					task_comm(state->task), task_pid_nr(state->task), next_bp);
			else
				pr_warn("WARNING: kernel stack frame pointer at %p in %s:%d has bad value %p\n",
					state->bp, task_comm(state->task), task_pid_nr(state->task), next_bp);
			unwind_stack_dump(state);
		}
	}
the_end:
	state->stack.type = STACK_TYPE_UNKNOWN;
	return false;
}

void __unwind_start(fp_unwind_state* state, task_struct* task, pt_regs* regs, unsigned long* first_frame)
{
	*state = fp_unwind_state{};
	state->task = task;
	state->got_irq = regs != nullptr;

	if (regs && user_mode(regs)) {
		state->stack.type = STACK_TYPE_UNKNOWN;
		return;
	}

	unsigned long* bp;
	if (regs)
		bp = reinterpret_cast<unsigned long*>(regs->bp);
	else if (task_is_current(task))
		bp = static_cast<unsigned long*>(__builtin_frame_address(0));
	else
		bp = reinterpret_cast<unsigned long*>(task_saved_frame_pointer(task));

	// A call through a null pointer: the callee never built its frame.
	if (regs && regs->ip == 0 && reinterpret_cast<unsigned long*>(regs->sp) >= first_frame) {
		state->next_bp = bp;
		bp = reinterpret_cast<unsigned long*>(regs->sp) - 1;
	}

	stack_info_get(bp, task, &state->stack, &state->stack_mask);
	update_stack_state(state, bp);

	while (!unwind_finished(state) &&
	       (!on_stack(&state->stack, first_frame, sizeof(long)) || (!state->next_bp && state->bp < first_frame)))
		unwind_next_frame(state);
}

void print_call_trace(task_struct* task, pt_regs* regs, unsigned long* stack, const char* log_lvl)
{
	fp_unwind_state state;
	printk("%sCall Trace:\n", log_lvl);

	if (!stack) {
		if (regs)
			stack = reinterpret_cast<unsigned long*>(regs->sp);
		else if (task_is_current(task))
			stack = static_cast<unsigned long*>(__builtin_frame_address(0));
		else
			stack = reinterpret_cast<unsigned long*>(task_saved_frame_pointer(task));
	}
	__unwind_start(&state, task, regs, stack);
	pt_regs* report_regs = unwind_finished(&state) ? nullptr : state.regs;

	stack = reinterpret_cast<unsigned long*>(reinterpret_cast<unsigned long>(stack) & ~7UL);
	unsigned long visit_mask = 0;
	while (stack) {
		stack_info info;
		if (stack_info_get(stack, task, &info, &visit_mask)) {
			// An overflow into the guard page: try the stack above it.
			stack = reinterpret_cast<unsigned long*>((reinterpret_cast<unsigned long>(stack) + 4095) & ~4095UL);
			if (stack_info_get(stack, task, &info, &visit_mask))
				break;
		}
		const char* name = stack_kind_name(info.type);
		if (name)
			printk("%s <%s>\n", log_lvl, name);
		if (report_regs)
			show_regs_if_on_stack(&info, report_regs, log_lvl);

		for (; stack < info.end; stack++) {
			unsigned long addr = *stack;
			if (!kernel_text_address(addr))
				continue;
			if (report_regs && stack == &report_regs->ip) {
				// The interrupted instruction: shown with the registers.
				unwind_next_frame(&state);
				continue;
			}
			bool reliable = stack == unwind_return_address_slot(&state);
			printk("%s %s%pBb\n", log_lvl, reliable ? "" : "? ", reinterpret_cast<void*>(addr));
			if (!reliable)
				continue;
			unwind_next_frame(&state);
			report_regs = unwind_finished(&state) ? nullptr : state.regs;
			if (report_regs)
				show_regs_if_on_stack(&info, report_regs, log_lvl);
		}
		if (name)
			printk("%s </%s>\n", log_lvl, name);
		stack = info.next_sp;
	}
}

} // namespace tarvo
