// The x86 side of the trace call for a stopped tracee: its general
// registers and user area, the register sets, the debug registers a
// debugger writes (each address slot an object of the breakpoint layer,
// the control register checked as a whole and rolled back when any slot is
// refused), and single- and branch-stepping.
#include <asm/fpu.h>
#include <asm/fpu_regset.h>
#include <asm/hw_breakpoint.h>
#include <asm/io_bitmap.h>
#include <asm/msr.h>
#include <asm/ptrace.h>
#include <asm/ptrace_arch.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/thread_state.h>
#include <asm/uaccess.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/mm.h>
#include <tarvo/mm_remote.h>
#include <tarvo/ptrace.h>
#include <tarvo/sched.h>
#include <tarvo/signal.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

constexpr long PTRACE_PEEKUSR = 3, PTRACE_POKEUSR = 6, PTRACE_GETREGS = 12, PTRACE_SETREGS = 13,
	       PTRACE_GETFPREGS = 14, PTRACE_SETFPREGS = 15, PTRACE_ARCH_PRCTL = 30, PTRACE_GETREGSET = 0x4204;
constexpr unsigned int NT_PRSTATUS = 1, NT_PRFPREG = 2, NT_386_IOPERM = 0x201, NT_X86_XSTATE = 0x202;
constexpr int TRAP_BRKPT = 1;
constexpr u32 MSR_DEBUGCTL = 0x1d9;
constexpr u64 DEBUGCTL_BTF = 0x2;
constexpr int ARCH_SET_GS = 0x1001, ARCH_SET_FS = 0x1002, ARCH_GET_FS = 0x1003, ARCH_GET_GS = 0x1004;

user_reg_view view_of(task_struct* t)
{
	x86_thread_state* th = &t->thread;
	return { task_pt_regs(t), &th->ds, &th->es, &th->fs_sel, &th->gs_sel, &th->fs_base, &th->gs_base,
		 &t->thread_flags, t == cpu_current_task() };
}

void* user_ptr(unsigned long addr) { return reinterpret_cast<void*>(addr); }

} // namespace

u64 user_reg_read(task_struct* task, unsigned int offset)
{
	user_reg_view v = view_of(task);
	return user_view_read(&v, offset);
}

int user_reg_write(task_struct* task, unsigned int offset, u64 value)
{
	user_reg_view v = view_of(task);
	WARN_ON_ONCE(v.is_current && offset >= UREG_DS);
	return user_view_write(&v, offset, value);
}

int gp_regset_get(task_struct* task, void* to, unsigned int size)
{
	auto* out = static_cast<u8*>(to);
	unsigned int done = 0;
	for (unsigned int off = 0; off < USER_REGS_SIZE && done < size; off += 8) {
		u64 word = user_reg_read(task, off);
		unsigned int n = size - done < 8 ? size - done : 8;
		memcpy(out + done, &word, n);
		done += n;
	}
	return static_cast<int>(done);
}

int gp_regset_set(task_struct* task, unsigned int pos, unsigned int count, const void* from)
{
	const auto* in = static_cast<const u8*>(from);
	for (unsigned int i = 0; i + 8 <= count && pos + i < USER_REGS_SIZE; i += 8) {
		u64 word;
		memcpy(&word, in + i, 8);
		int err = user_reg_write(task, pos + i, word);
		if (err)
			return err;
	}
	return 0;
}

// --- Debug registers ---------------------------------------------------------------------

namespace {

// A hit of one of a tracee's breakpoints shows in its debug status.
void ptrace_bp_hit(user_breakpoint* bp, pt_regs*)
{
	x86_thread_state* th = &get_current()->thread;
	for (unsigned int i = 0; i < HBP_SLOTS; i++)
		if (th->hw_breakpoints[i] == bp)
			th->dr6_shadow |= 1UL << i;
}

user_breakpoint* slot_of(task_struct* t, unsigned int n) { return static_cast<user_breakpoint*>(t->thread.hw_breakpoints[n]); }

int ptrace_bp_create(task_struct* t, unsigned int n, u8 len, u8 type, u64 addr, bool disabled)
{
	hw_bp_attr attr{ addr, 0, 0, disabled };
	int err = hw_breakpoint_generic_fields(len, type, &attr.len, &attr.type);
	if (err)
		return err;
	user_breakpoint* bp = register_user_hw_breakpoint(&attr, ptrace_bp_hit, t);
	if (IS_ERR(bp))
		return static_cast<int>(PTR_ERR(bp));
	t->thread.hw_breakpoints[n] = bp;
	return 0;
}

int ptrace_bp_modify(user_breakpoint* bp, u8 len, u8 type, bool disabled)
{
	hw_bp_attr attr = bp->attr;
	// A disabled slot keeps its old length and type: its fields may hold anything.
	if (!disabled) {
		int err = hw_breakpoint_generic_fields(len, type, &attr.len, &attr.type);
		if (err)
			return err;
	}
	attr.disabled = disabled;
	return modify_user_hw_breakpoint(bp, &attr);
}

// The control register the task's objects stand for now.
u64 dr7_of_objects(task_struct* t)
{
	u64 dr7 = 0;
	for (unsigned int n = 0; n < HBP_SLOTS; n++) {
		user_breakpoint* bp = slot_of(t, n);
		if (bp && !bp->attr.disabled)
			dr7 |= hw_breakpoint_encode_dr7(n, bp->info.len, bp->info.type);
	}
	return dr7;
}

int dr7_pass(task_struct* t, u64 value)
{
	for (unsigned int n = 0; n < HBP_SLOTS; n++) {
		u8 len, type;
		const bool enabled = hw_breakpoint_decode_dr7(value, n, &len, &type) != 0;
		user_breakpoint* bp = slot_of(t, n);
		int err = 0;
		if (!bp) {
			if (enabled)
				err = ptrace_bp_create(t, n, len, type, 0, false);
		} else {
			err = ptrace_bp_modify(bp, len, type, !enabled);
		}
		if (err)
			return err;
	}
	return 0;
}

// All four slots change together: when one is refused, every slot goes
// back to what it was.
int ptrace_dr7_write(task_struct* t, u64 value)
{
	value &= 0xffff03ffUL;
	const u64 old = dr7_of_objects(t);
	int err = dr7_pass(t, value);
	if (err)
		WARN_ON(dr7_pass(t, old));
	return err;
}

} // namespace

u64 ptrace_debugreg_read(task_struct* t, unsigned int n)
{
	if (n < HBP_SLOTS) {
		user_breakpoint* bp = slot_of(t, n);
		return bp ? bp->attr.addr : 0;
	}
	if (n == 6)
		return t->thread.dr6_shadow ^ DR6_IDLE;
	if (n == 7)
		return t->thread.dr7_shadow;
	return 0;
}

int ptrace_debugreg_write(task_struct* t, unsigned int n, u64 value)
{
	if (n < HBP_SLOTS) {
		user_breakpoint* bp = slot_of(t, n);
		if (!bp)
			return ptrace_bp_create(t, n, X86_BP_LEN_1, X86_BP_WRITE, value, true);
		hw_bp_attr attr = bp->attr;
		attr.addr = value;
		return modify_user_hw_breakpoint(bp, &attr);
	}
	if (n == 6) {
		t->thread.dr6_shadow = value ^ DR6_IDLE;
		return 0;
	}
	if (n == 7) {
		int err = ptrace_dr7_write(t, value);
		if (!err)
			t->thread.dr7_shadow = value;
		return err;
	}
	return -EIO;
}

// --- Stepping ----------------------------------------------------------------------------

namespace {

int block_step_set(task_struct* t, bool on)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 debugctl;
	if (rdmsr_safe(MSR_DEBUGCTL, &debugctl)) {
		local_irq_restore(flags);
		return -EIO;
	}
	debugctl = on ? debugctl | DEBUGCTL_BTF : debugctl & ~DEBUGCTL_BTF;
	if (on)
		task_set_thread_flag(t, THREAD_BLOCK_STEP);
	else
		task_clear_thread_flag(t, THREAD_BLOCK_STEP);
	// Another task gets it at its next switch in.
	if (t == cpu_current_task())
		(void)wrmsr_safe(MSR_DEBUGCTL, debugctl);
	local_irq_restore(flags);
	return 0;
}

// Whether the kernel owns the trap flag now (block stepping may be used).
bool step_enable(task_struct* child, pt_regs* regs)
{
	if (task_thread_flag(child, THREAD_SINGLE_STEP))
		regs->flags |= X86_EFLAGS_TF; // a system-call instruction cleared it
	task_set_thread_flag(child, THREAD_SINGLE_STEP);
	syscall_work_set(child, SW_EXIT_TRAP, true);
	const unsigned long old = regs->flags;
	regs->flags |= X86_EFLAGS_TF;
	u8 insn[15];
	int n = access_task_vm(child, regs->ip, insn, sizeof(insn), REMOTE_FORCE);
	if (insn_sets_trap_flag(insn, static_cast<unsigned int>(n), (regs->cs & 0xffff) == __USER_CS)) {
		// The program sets TF itself: leave it to the program afterwards.
		task_clear_thread_flag(child, THREAD_FORCED_TF);
		return false;
	}
	if (old & X86_EFLAGS_TF)
		return task_thread_flag(child, THREAD_FORCED_TF);
	task_set_thread_flag(child, THREAD_FORCED_TF);
	return true;
}

} // namespace

void single_step_on(task_struct* child)
{
	(void)step_enable(child, task_pt_regs(child));
	if (task_thread_flag(child, THREAD_BLOCK_STEP))
		(void)block_step_set(child, false);
}

int block_step_on(task_struct* child)
{
	if (step_enable(child, task_pt_regs(child)))
		return block_step_set(child, true);
	if (task_thread_flag(child, THREAD_BLOCK_STEP))
		return block_step_set(child, false);
	return 0;
}

void single_step_off(task_struct* child)
{
	if (task_thread_flag(child, THREAD_BLOCK_STEP))
		(void)block_step_set(child, false);
	task_clear_thread_flag(child, THREAD_SINGLE_STEP);
	syscall_work_set(child, SW_EXIT_TRAP, false);
	if (task_thread_flag(child, THREAD_FORCED_TF)) {
		task_clear_thread_flag(child, THREAD_FORCED_TF);
		task_pt_regs(child)->flags &= ~X86_EFLAGS_TF;
	}
}

void ptrace_arch_detach(task_struct* child) { single_step_off(child); }

void debug_trap_signal(pt_regs* regs, long error_code, int code)
{
	task_struct* t = get_current();
	t->thread.trap_number = 1;
	t->thread.error_code = static_cast<unsigned long>(error_code);
	force_sig_fault_current(SIGTRAP, code, user_mode(regs) ? regs->ip : 0);
}

void single_step_report(pt_regs* regs) { debug_trap_signal(regs, 0, TRAP_BRKPT); }

// --- Requests ----------------------------------------------------------------------------

namespace {

struct regset_desc {
	unsigned int type;
	unsigned int elem;
	int (*get)(task_struct* t, void* to, unsigned int size);
	int (*set)(task_struct* t, unsigned int pos, unsigned int count, const void* from);
};

// The I/O permission bitmap (read only): -ENXIO for a thread without one.
int io_regset_get(task_struct* t, void* to, unsigned int size)
{
	const auto* iob = static_cast<const io_bitmap*>(t->thread.io_bitmap);
	if (!iob)
		return -ENXIO;
	const unsigned int n = size < sizeof(iob->bitmap) ? size : sizeof(iob->bitmap);
	memcpy(to, iob->bitmap, n);
	return static_cast<int>(n);
}

const regset_desc regsets[] = {
	{ NT_PRSTATUS, 8, gp_regset_get, gp_regset_set },
	{ NT_PRFPREG, 8, fx_regset_get, fx_regset_set },
	{ NT_X86_XSTATE, 8, xstate_regset_get, xstate_regset_set },
	{ NT_386_IOPERM, 8, io_regset_get, nullptr },
};

unsigned int regset_size(const regset_desc* r)
{
	switch (r->type) {
	case NT_PRSTATUS: return USER_REGS_SIZE;
	case NT_PRFPREG: return FXSAVE_SIZE;
	case NT_386_IOPERM: return IO_PORTS / 8;
	default: return fpu_user_config.max_size;
	}
}

const regset_desc* regset_find(unsigned int type)
{
	for (const regset_desc& r : regsets)
		if (r.type == type && (type != NT_X86_XSTATE || fpu_user_config.max_size > FXSAVE_SIZE))
			return &r;
	return nullptr;
}

// A register set to or from user memory: size bytes from the start.
long regset_copy(task_struct* child, const regset_desc* r, bool to_user, unsigned long uaddr, unsigned int size)
{
	if (!access_ok(user_ptr(uaddr), size))
		return -EFAULT;
	void* buf = kzalloc(regset_size(r), GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	long ret;
	if (to_user) {
		ret = r->get(child, buf, size);
		if (ret >= 0)
			ret = copy_to_user(user_ptr(uaddr), buf, static_cast<unsigned long>(ret)) ? -EFAULT : 0;
	} else if (!r->set) {
		ret = -EOPNOTSUPP;
	} else {
		ret = copy_from_user(buf, user_ptr(uaddr), size) ? -EFAULT : r->set(child, 0, size, buf);
	}
	kfree(buf);
	return ret;
}

long user_area_peek(task_struct* child, unsigned long addr, unsigned long data)
{
	if ((addr & 7) || addr >= USER_AREA_SIZE)
		return -EIO;
	u64 value = 0;
	if (addr < USER_REGS_SIZE)
		value = user_reg_read(child, static_cast<unsigned int>(addr));
	else if (addr >= USER_AREA_DEBUGREG)
		value = ptrace_debugreg_read(child, static_cast<unsigned int>(addr - USER_AREA_DEBUGREG) / 8);
	return put_user_u64(value, static_cast<u64*>(user_ptr(data))) ? -EFAULT : 0;
}

long user_area_poke(task_struct* child, unsigned long addr, unsigned long data)
{
	if ((addr & 7) || addr >= USER_AREA_SIZE)
		return -EIO;
	if (addr < USER_REGS_SIZE)
		return user_reg_write(child, static_cast<unsigned int>(addr), data);
	if (addr >= USER_AREA_DEBUGREG)
		return ptrace_debugreg_write(child, static_cast<unsigned int>(addr - USER_AREA_DEBUGREG) / 8, data);
	return -EIO;
}

// The FS and GS bases of a stopped tracee.
long tracee_arch_prctl(task_struct* child, int option, unsigned long arg)
{
	x86_thread_state* th = &child->thread;
	switch (option) {
	case ARCH_SET_FS:
	case ARCH_SET_GS:
		if (arg >= TASK_SIZE_64)
			return -EPERM;
		if (option == ARCH_SET_FS) {
			th->fs_sel = 0;
			th->fs_base = arg;
		} else {
			th->gs_sel = 0;
			th->gs_base = arg;
		}
		return 0;
	case ARCH_GET_FS:
		return put_user_u64(th->fs_base, static_cast<u64*>(user_ptr(arg))) ? -EFAULT : 0;
	case ARCH_GET_GS:
		return put_user_u64(th->gs_base, static_cast<u64*>(user_ptr(arg))) ? -EFAULT : 0;
	default:
		return -EINVAL;
	}
}

} // namespace

long ptrace_regset_request(task_struct* child, long request, unsigned int type, unsigned long data)
{
	struct {
		u64 base;
		u64 len;
	} iov;
	if (copy_from_user(&iov, user_ptr(data), sizeof(iov)))
		return -EFAULT;
	const regset_desc* r = regset_find(type);
	if (!r || iov.len % r->elem)
		return -EINVAL;
	const unsigned int full = regset_size(r);
	const unsigned int size = iov.len < full ? static_cast<unsigned int>(iov.len) : full;
	long ret = regset_copy(child, r, request == PTRACE_GETREGSET, iov.base, size);
	if (ret)
		return ret;
	iov.len = size;
	return copy_to_user(user_ptr(data), &iov, sizeof(iov)) ? -EFAULT : 0;
}

long arch_ptrace_request(task_struct* child, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKUSR: return user_area_peek(child, addr, data);
	case PTRACE_POKEUSR: return user_area_poke(child, addr, data);
	case PTRACE_GETREGS: return regset_copy(child, &regsets[0], true, data, USER_REGS_SIZE);
	case PTRACE_SETREGS: return regset_copy(child, &regsets[0], false, data, USER_REGS_SIZE);
	case PTRACE_GETFPREGS: return regset_copy(child, &regsets[1], true, data, FXSAVE_SIZE);
	case PTRACE_SETFPREGS: return regset_copy(child, &regsets[1], false, data, FXSAVE_SIZE);
	case PTRACE_ARCH_PRCTL: return tracee_arch_prctl(child, static_cast<int>(data), addr);
	default: return ptrace_request_generic(child, request, addr, data);
	}
}

} // namespace tarvo
