// Register dumps, the "Code:" line, which stack an address is on, and the
// oops report with its serialisation.
#include <asm/cpu_entry_area.h>
#include <asm/cpu_setup.h>
#include <asm/dumpstack.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/page_types.h>
#include <asm/paravirt.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tarvo/errno.h>
#include <tarvo/notifier.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/seams/stack_dump.h>

extern "C" char init_stack[], _stext[], _etext[], _sinittext[], _einittext[];

namespace tarvo {

// --- Stacks -----------------------------------------------------------------

static const char* const stack_names[] = {
	nullptr, "TASK", "IRQ", "SOFTIRQ", "ENTRY_TRAMPOLINE", "#DF", "NMI", "#DB", "#MC", "#VC", "#VC2",
};

const char* stack_kind_name(stack_type type)
{
	if (type < 0 || static_cast<unsigned int>(type) >= ARRAY_SIZE(stack_names))
		return nullptr;
	return stack_names[type];
}

// One entry per page of the exception-stack area: guard pages have size 0.
struct estack_page {
	u32 offset;
	u16 size;
	u16 type;
};

static constexpr estack_page estack_page_at(unsigned int page)
{
	unsigned int stack = page / 3;
	if (page % 3 == 0)
		return { 0, 0, STACK_TYPE_UNKNOWN };
	return { stack * 0x3000 + 0x1000, static_cast<u16>(EXCEPTION_STACK_SIZE),
		 static_cast<u16>(STACK_TYPE_EXCEPTION + stack) };
}

static bool in_exception_stack(unsigned long* stack, stack_info* info)
{
	unsigned long base = this_cpu_var(entry_area_stacks);
	unsigned long addr = reinterpret_cast<unsigned long>(stack);
	if (!base || addr < base || addr >= base + EXCEPTION_STACKS_AREA_SIZE)
		return false;
	estack_page ep = estack_page_at(static_cast<unsigned int>((addr - base) / PAGE_SIZE));
	if (!ep.size)
		return false;
	unsigned long begin = base + ep.offset;
	info->type = static_cast<stack_type>(ep.type);
	info->begin = reinterpret_cast<unsigned long*>(begin);
	info->end = reinterpret_cast<unsigned long*>(begin + ep.size);
	// The hardware frame at the top: the interrupted stack pointer.
	info->next_sp = reinterpret_cast<unsigned long*>(info->end[-2]);
	return true;
}

// A null task means the running one.
static task_struct* task_or_current(task_struct* task) { return task ? task : get_current(); }

unsigned long* task_stack_page(task_struct* task)
{
	task_struct* t = task_or_current(task);
	return reinterpret_cast<unsigned long*>(t && t->stack ? t->stack : init_stack);
}

bool task_is_current(task_struct* task) { return !task || task == get_current(); }

// A switched-out task's frame chain starts at the frame pointer its switch
// saved.
unsigned long task_saved_frame_pointer(task_struct* task)
{
	return reinterpret_cast<const switch_frame*>(task_or_current(task)->thread.kernel_sp)->bp;
}

const char* task_comm(task_struct* task) { return task_or_current(task)->command_name; }
int task_pid_nr(task_struct* task) { return task_or_current(task)->pid; }

static bool in_task_stack(unsigned long* stack, task_struct* task, stack_info* info)
{
	unsigned long* begin = task_stack_page(task);
	unsigned long* end = begin + TASK_STACK_SIZE / sizeof(long);
	if (stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_TASK;
	info->begin = begin;
	info->end = end;
	info->next_sp = nullptr;
	return true;
}

int stack_info_get(unsigned long* stack, task_struct* task, stack_info* info, unsigned long* visit_mask)
{
	static bool recursion_warned;
	if (!stack)
		goto unknown;
	if (!in_task_stack(stack, task, info) && !(task_is_current(task) && in_exception_stack(stack, info)))
		goto unknown;
	if (visit_mask) {
		if (*visit_mask & (1UL << info->type)) {
			if (task_is_current(task) && !recursion_warned) {
				recursion_warned = true;
				pr_warn("WARNING: stack recursion on stack type %d\n", info->type);
			}
			goto unknown;
		}
		*visit_mask |= 1UL << info->type;
	}
	return 0;
unknown:
	info->type = STACK_TYPE_UNKNOWN;
	return -EINVAL;
}

bool kernel_text_address(unsigned long addr)
{
	auto in = [addr](const char* start, const char* end) {
		return addr >= reinterpret_cast<unsigned long>(start) && addr < reinterpret_cast<unsigned long>(end);
	};
	return in(_stext, _etext) || in(_sinittext, _einittext);
}

// --- Register dumps ---------------------------------------------------------

#define READ_SELECTOR(seg)                                       \
	({                                                       \
		u16 __v;                                         \
		asm volatile("mov %%" #seg ", %0" : "=r"(__v)); \
		__v;                                             \
	})

constexpr unsigned long X86_CR4_PKE = 1UL << 22;

void register_dump_lines(pt_regs* regs, show_regs_mode mode, const char* lvl)
{
	printk("%sRIP: %04x:%pS\n", lvl, static_cast<unsigned int>(regs->cs & 0xffff), reinterpret_cast<void*>(regs->ip));
	code_bytes_dump(regs, lvl);
	printk("%sRSP: %04x:%016lx EFLAGS: %08lx", lvl, static_cast<unsigned int>(regs->ss & 0xffff), regs->sp,
	       regs->flags);
	if (regs->orig_ax != ~0UL)
		pr_cont(" ORIG_RAX: %016lx\n", regs->orig_ax);
	else
		pr_cont("\n");
	printk("%sRAX: %016lx RBX: %016lx RCX: %016lx\n", lvl, regs->ax, regs->bx, regs->cx);
	printk("%sRDX: %016lx RSI: %016lx RDI: %016lx\n", lvl, regs->dx, regs->si, regs->di);
	printk("%sRBP: %016lx R08: %016lx R09: %016lx\n", lvl, regs->bp, regs->r8, regs->r9);
	printk("%sR10: %016lx R11: %016lx R12: %016lx\n", lvl, regs->r10, regs->r11, regs->r12);
	printk("%sR13: %016lx R14: %016lx R15: %016lx\n", lvl, regs->r13, regs->r14, regs->r15);

	if (mode == SHOW_REGS_SHORT)
		return;
	if (mode == SHOW_REGS_USER) {
		printk("%sFS:  %016lx GS:  %016lx\n", lvl, native_read_msr(MSR_FS_BASE),
		       native_read_msr(MSR_KERNEL_GS_BASE));
		return;
	}

	unsigned long cr4 = __read_cr4();
	printk("%sFS:  %016lx(%04x) GS:%016lx(%04x) knlGS:%016lx\n", lvl, native_read_msr(MSR_FS_BASE),
	       READ_SELECTOR(fs), native_read_msr(MSR_GS_BASE), READ_SELECTOR(gs),
	       native_read_msr(MSR_KERNEL_GS_BASE));
	printk("%sCS:  %04x DS: %04x ES: %04x CR0: %016lx\n", lvl, static_cast<unsigned int>(regs->cs & 0xffff),
	       READ_SELECTOR(ds), READ_SELECTOR(es), read_cr0());
	printk("%sCR2: %016lx CR3: %016lx CR4: %016lx\n", lvl, read_cr2(), __read_cr3(), cr4);

	unsigned long d0 = pv_ops.cpu.get_debugreg(0), d1 = pv_ops.cpu.get_debugreg(1);
	unsigned long d2 = pv_ops.cpu.get_debugreg(2), d3 = pv_ops.cpu.get_debugreg(3);
	unsigned long d6 = pv_ops.cpu.get_debugreg(6), d7 = pv_ops.cpu.get_debugreg(7);
	if (d0 || d1 || d2 || d3 || d6 != 0xffff0ff0UL || d7 != 0x400) {
		printk("%sDR0: %016lx DR1: %016lx DR2: %016lx\n", lvl, d0, d1, d2);
		printk("%sDR3: %016lx DR6: %016lx DR7: %016lx\n", lvl, d3, d6, d7);
	}
	if (cr4 & X86_CR4_PKE)
		printk("%sPKRU: %08x\n", lvl, 0u);
}

constexpr unsigned int CODE_PROLOGUE = 42;
constexpr unsigned int CODE_BYTES = 64;

void code_bytes_dump(pt_regs* regs, const char* lvl)
{
	u8 code[CODE_BYTES];
	unsigned long start = regs->ip - CODE_PROLOGUE;
	long err;
	if (user_mode(regs)) {
		// Only the current task's own frame may be read, and there is no
		// user task yet.
		return;
	}
	err = copy_from_kernel_nofault(code, reinterpret_cast<const void*>(start), sizeof(code));
	if (err) {
		printk("%sCode: Unable to access opcode bytes at 0x%lx.\n", lvl, start);
		return;
	}
	printk("%sCode: %*ph <%02x> %*ph\n", lvl, static_cast<int>(CODE_PROLOGUE), code, code[CODE_PROLOGUE],
	       static_cast<int>(CODE_BYTES - CODE_PROLOGUE - 1), code + CODE_PROLOGUE + 1);
}

void show_regs_if_on_stack(const stack_info* info, pt_regs* regs, const char* lvl)
{
	if (on_stack(info, regs, sizeof(*regs)))
		register_dump_lines(regs, SHOW_REGS_SHORT, lvl);
}

void show_regs(pt_regs* regs)
{
	if (stack_dump_header)
		stack_dump_header(KERN_DEFAULT);
	register_dump_lines(regs, user_mode(regs) ? SHOW_REGS_USER : SHOW_REGS_ALL, KERN_DEFAULT);
	if (!user_mode(regs))
		print_call_trace(nullptr, regs, nullptr, KERN_DEFAULT);
}

void dump_stack_lvl(const char* log_lvl)
{
	if (stack_dump_header)
		stack_dump_header(log_lvl);
	print_call_trace(nullptr, nullptr, nullptr, log_lvl);
}

void dump_stack() { dump_stack_lvl(KERN_DEFAULT); }

unsigned long profile_pc(pt_regs* regs) { return regs->ip; }

// --- Oops -------------------------------------------------------------------

static int die_lock;        // 0 free, 1 taken
static int die_owner = -1;  // the CPU holding die_lock
static unsigned int die_nest_count;
static int die_counter;
static bool die_frame_saved;
static pt_regs die_first_frame;

unsigned long oops_lock_enter()
{
	oops_begin_common();
	unsigned long flags = arch_local_irq_save();
	int cpu = static_cast<int>(this_cpu_var(cpu_number));
	while (__atomic_exchange_n(&die_lock, 1, __ATOMIC_ACQUIRE)) {
		if (__atomic_load_n(&die_owner, __ATOMIC_RELAXED) == cpu)
			break; // a nested oops on the owning CPU
		asm volatile("pause");
	}
	die_owner = cpu;
	die_nest_count++;
	// The whole report reaches the console even under "quiet", and the
	// console code stops waiting on locks a dying context may hold.
	console_verbose();
	atomic_inc(&oops_in_progress);
	return flags;
}

void oops_lock_leave(unsigned long flags, pt_regs* regs, int signr)
{
	atomic_dec(&oops_in_progress);
	die_owner = -1;
	add_taint(TAINT_DIE, true);
	if (--die_nest_count == 0)
		__atomic_store_n(&die_lock, 0, __ATOMIC_RELEASE);
	arch_local_irq_restore(flags);
	oops_end_common();
	if (die_frame_saved)
		register_dump_lines(&die_first_frame, SHOW_REGS_ALL, KERN_DEFAULT);
	if (!signr)
		return;
	if (preempt_count() & 0x1f0000)
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	// There are no tasks to end yet: the start-up thread cannot die
	// alone, so an oops stops the machine.
	panic("Fatal exception");
}

void oops_header_print(const char* str, pt_regs* regs, long err)
{
	++die_counter;
	pr_emerg("Oops: %s: %04lx [#%d]%s%s%s%s%s\n", str, static_cast<unsigned long>(err) & 0xffff, die_counter,
		 " SMP", " NOPTI", "", "", "");
	if (!die_frame_saved) {
		die_first_frame = *regs;
		die_frame_saved = true;
	}
}

int die_report_body(const char* str, pt_regs* regs, long err)
{
	show_regs(regs);
	// The module list comes with the module loader.
	return notify_die_chain(DIE_OOPS, str, regs, err, static_cast<int>(boot_thread_fault.trap_nr), 11) ==
	       NOTIFY_STOP;
}

// The address argument is not used in this configuration.
void die_report_at(const char* str, pt_regs* regs, long err, unsigned long gp_addr)
{
	unsigned long flags = oops_lock_enter();
	int sig = 11; // SIGSEGV
	oops_header_print(str, regs, err);
	if (die_report_body(str, regs, err))
		sig = 0;
	oops_lock_leave(flags, regs, sig);
}

void die_report(const char* str, pt_regs* regs, long err) { die_report_at(str, regs, err, 0); }

} // namespace tarvo
