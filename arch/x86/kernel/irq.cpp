// Device and system interrupts on the C side: the per-CPU interrupt stack,
// the device-vector dispatch through the vector table, the handlers of the
// system vectors, and the architecture's interrupt counters and their rows
// in the interrupts listing.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hw_irq.h>
#include <asm/irq_regs.h>
#include <asm/irq_stats.h>
#include <asm/irqentry.h>
#include <asm/nmi.h>
#include <asm/percpu.h>
#include <asm/ptrace.h>
#include <asm/time.h>
#include <tarvo/clockchips.h>
#include <tarvo/hardirq.h>
#include <tarvo/interrupt.h>
#include <tarvo/irq_work.h>
#include <tarvo/irqdesc.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/seams/mce.h>
#include <tarvo/sched.h>
#include <tarvo/seq_buf.h>
#include <tarvo/smp.h>
#include <tarvo/vmalloc.h>

namespace tarvo {

DEFINE_PER_CPU(irq_cpu_stats, irq_stat);
DEFINE_PER_CPU(unsigned long, hardirq_stack_ptr);
DEFINE_PER_CPU(u8, hardirq_stack_inuse);
DEFINE_PER_CPU(pt_regs*, irq_regs);
int irq_err_count;
int irq_mis_count;
void (*x86_platform_ipi_callback)();

// --- The interrupt stack -------------------------------------------------------------

int irq_stack_map(unsigned int cpu)
{
	if (per_cpu(hardirq_stack_ptr, cpu))
		return 0;
	// The vmalloc area leaves an unmapped guard page after the stack.
	void* stack = vmalloc(IRQ_STACK_SIZE);
	if (!stack)
		return -12;
	per_cpu(hardirq_stack_ptr, cpu) = reinterpret_cast<unsigned long>(stack) + IRQ_STACK_SIZE - 8;
	return 0;
}

// Runs fn(regs, arg) with the stack pointer at `top` (assembly: the old
// stack pointer is stored in the top word first).
extern "C" void asm_call_on_stack(unsigned long top, void (*fn)(pt_regs*, unsigned long), pt_regs* regs,
				  unsigned long arg);

using irq_body = void (*)(pt_regs*, unsigned long);

// The body with hard-interrupt accounting, on the interrupt stack unless
// the interrupt came from user mode (the task stack is empty then) or the
// interrupt stack is already in use.
static void irq_run_on_stack(pt_regs* regs, irq_body body, unsigned long arg)
{
	irq_count_enter();
	if (user_mode(regs) || this_cpu_var(hardirq_stack_inuse)) {
		body(regs, arg);
	} else {
		this_cpu_var(hardirq_stack_inuse) = 1;
		asm_call_on_stack(this_cpu_var(hardirq_stack_ptr), body, regs, arg);
		this_cpu_var(hardirq_stack_inuse) = 0;
	}
	irq_count_exit();
}

static pt_regs* set_irq_regs(pt_regs* regs)
{
	pt_regs* old = this_cpu_var(irq_regs);
	this_cpu_var(irq_regs) = regs;
	return old;
}

pt_regs* get_irq_regs() { return this_cpu_var(irq_regs); }

// --- Device vectors ----------------------------------------------------------------------

static rate_limit_state no_handler_rs = RATELIMIT_STATE_INIT(500, 10);

static void device_interrupt_dispatch(pt_regs* regs, unsigned long vec)
{
	unsigned int vector = static_cast<unsigned int>(vec & 0xff);
	pt_regs* old = set_irq_regs(regs);
	irq_desc* desc = this_cpu_var(vector_irq)[vector];
	if (!vector_is_marker(desc) && desc) {
		irq_desc_handle(desc);
	} else {
		// Slow path: the vector may have been set up meanwhile.
		vector_lock_take();
		desc = this_cpu_var(vector_irq)[vector];
		if (desc && !vector_is_marker(desc)) {
			vector_lock_drop();
			irq_desc_handle(desc);
		} else {
			if (desc == VECTOR_UNUSED) {
				if (___ratelimit(&no_handler_rs, "reevaluate_vector"))
					pr_emerg("No irq handler for %d.%u\n", smp_processor_id(), vector);
			} else {
				this_cpu_var(vector_irq)[vector] = VECTOR_UNUSED;
			}
			vector_lock_drop();
			apic_eoi();
		}
	}
	set_irq_regs(old);
}

extern "C" void device_interrupt(pt_regs* regs, unsigned long vector)
{
	irqentry_state state = irqentry_enter_state(regs);
	irq_run_on_stack(regs, device_interrupt_dispatch, vector);
	irqentry_exit_state(regs, state);
}

static void spurious_body(pt_regs*, unsigned long vector) { lapic_spurious(static_cast<unsigned int>(vector & 0xff)); }

extern "C" void spurious_vector_interrupt(pt_regs* regs, unsigned long vector)
{
	irqentry_state state = irqentry_enter_state(regs);
	irq_run_on_stack(regs, spurious_body, vector);
	irqentry_exit_state(regs, state);
}

static rate_limit_state bad_irq_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

void ack_bad_irq(unsigned int irq)
{
	if (___ratelimit(&bad_irq_rs, "ack_bad_irq"))
		pr_err("unexpected IRQ trap at vector %02x\n", irq);
	apic_eoi();
}

// --- System vectors ---------------------------------------------------------------------------

#define SYSVEC(name, body)                                             \
	extern "C" void name(pt_regs* regs)                            \
	{                                                              \
		irqentry_state state = irqentry_enter_state(regs);     \
		irq_run_on_stack(regs, body, 0);                       \
		irqentry_exit_state(regs, state);                      \
	}

static void spurious_apic_body(pt_regs*, unsigned long) { lapic_spurious(SPURIOUS_APIC_VECTOR); }
static void error_apic_body(pt_regs* regs, unsigned long) { lapic_error_interrupt(regs); }

static void irq_work_body(pt_regs* regs, unsigned long)
{
	pt_regs* old = set_irq_regs(regs);
	apic_eoi();
	inc_irq_stat(&irq_cpu_stats::apic_irq_work_irqs);
	irq_work_run();
	set_irq_regs(old);
}

static void platform_ipi_body(pt_regs* regs, unsigned long)
{
	pt_regs* old = set_irq_regs(regs);
	apic_eoi();
	inc_irq_stat(&irq_cpu_stats::x86_platform_ipis);
	if (x86_platform_ipi_callback)
		x86_platform_ipi_callback();
	set_irq_regs(old);
}

// The thermal handler a power-management driver installs.
void (*thermal_vector_handler)();

static void thermal_body(pt_regs*, unsigned long)
{
	inc_irq_stat(&irq_cpu_stats::irq_thermal_count);
	if (thermal_vector_handler)
		thermal_vector_handler();
	else
		pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
	apic_eoi();
}

static void threshold_body(pt_regs*, unsigned long)
{
	inc_irq_stat(&irq_cpu_stats::irq_threshold_count);
	if (threshold_vector_handler)
		threshold_vector_handler();
	apic_eoi();
}

static void deferred_error_body(pt_regs*, unsigned long)
{
	inc_irq_stat(&irq_cpu_stats::irq_deferred_error_count);
	if (deferred_error_vector_handler)
		deferred_error_vector_handler();
	apic_eoi();
}

static void call_function_body(pt_regs*, unsigned long)
{
	apic_eoi();
	inc_irq_stat(&irq_cpu_stats::irq_call_count);
	smp_call_function_ipi_handler();
}

static void call_function_single_body(pt_regs*, unsigned long)
{
	apic_eoi();
	inc_irq_stat(&irq_cpu_stats::irq_call_count);
	smp_call_single_ipi_handler();
}

void local_apic_timer_interrupt(pt_regs* regs);

static void timer_body(pt_regs* regs, unsigned long) { local_apic_timer_interrupt(regs); }

SYSVEC(sysvec_spurious_apic_interrupt, spurious_apic_body)
SYSVEC(sysvec_error_interrupt, error_apic_body)
SYSVEC(sysvec_irq_work, irq_work_body)
SYSVEC(sysvec_x86_platform_ipi, platform_ipi_body)
SYSVEC(sysvec_thermal, thermal_body)
SYSVEC(sysvec_threshold, threshold_body)
SYSVEC(sysvec_deferred_error, deferred_error_body)
SYSVEC(sysvec_call_function, call_function_body)
SYSVEC(sysvec_call_function_single, call_function_single_body)
SYSVEC(sysvec_apic_timer_interrupt, timer_body)

// The reschedule IPI takes the shortest path: no stack switch, no softirqs.
extern "C" void sysvec_reschedule_ipi(pt_regs* regs)
{
	irqentry_state state = irqentry_enter_state(regs);
	preempt_count_add(static_cast<int>(HARDIRQ_UNIT));
	apic_eoi();
	inc_irq_stat(&irq_cpu_stats::irq_resched_count);
	// Another CPU set our task's flag: fold it into the preemption word.
	if (need_resched())
		set_preempt_need_resched();
	preempt_count_sub(static_cast<int>(HARDIRQ_UNIT));
	irqentry_exit_state(regs, state);
}

extern "C" void sysvec_reboot(pt_regs* regs)
{
	irqentry_enter_state(regs);
	irq_count_enter();
	apic_eoi();
	stop_this_cpu_halt();
}

bool arch_irq_work_has_interrupt() { return boot_cpu_has(X86_FEATURE_APIC) && !apic_is_disabled; }

void arch_irq_work_raise()
{
	if (!arch_irq_work_has_interrupt())
		return;
	apic_calls.send_IPI_self(IRQ_WORK_VECTOR);
	apic_icr_wait_idle();
}

// The legacy timer's handler: the global tick device's event.
irq_result_t legacy_timer_interrupt(unsigned int, void*)
{
	global_clock_event->handler(global_clock_event);
	return IRQ_HANDLED;
}

// --- Counters and the interrupts listing -----------------------------------------------------------

bool idt_system_vector_used(unsigned int vector);

struct arch_row {
	const char* label;
	const char* text;
	u32 irq_cpu_stats::*counter; // null: a machine-check counter
	unsigned int (*extra)(unsigned int cpu);
	bool in_sum;
};

static unsigned int row_value(const arch_row& r, unsigned int cpu)
{
	if (r.counter)
		return per_cpu(irq_stat, cpu).*r.counter;
	return r.extra ? r.extra(cpu) : 0;
}

static bool row_shown(const arch_row& r)
{
	if (r.counter == &irq_cpu_stats::x86_platform_ipis)
		return x86_platform_ipi_callback != nullptr;
	if (r.counter == &irq_cpu_stats::irq_hv_callback_count)
		return idt_system_vector_used(HYPERVISOR_CALLBACK_VECTOR);
	if (r.counter == &irq_cpu_stats::irq_hv_reenlightenment_count)
		return idt_system_vector_used(HYPERV_REENLIGHTENMENT_VECTOR);
	if (r.counter == &irq_cpu_stats::hyperv_stimer0_count)
		return idt_system_vector_used(HYPERV_STIMER0_VECTOR);
	return true;
}

static const arch_row arch_rows[] = {
	{ "NMI", "  Non-maskable interrupts\n", &irq_cpu_stats::nmi_count, nullptr, true },
	{ "LOC", "  Local timer interrupts\n", &irq_cpu_stats::apic_timer_irqs, nullptr, true },
	{ "SPU", "  Spurious interrupts\n", &irq_cpu_stats::irq_spurious_count, nullptr, true },
	{ "PMI", "  Performance monitoring interrupts\n", &irq_cpu_stats::apic_perf_irqs, nullptr, true },
	{ "IWI", "  IRQ work interrupts\n", &irq_cpu_stats::apic_irq_work_irqs, nullptr, true },
	{ "RTR", "  APIC ICR read retries\n", &irq_cpu_stats::icr_read_retry_count, nullptr, true },
	{ "PLT", "  Platform interrupts\n", &irq_cpu_stats::x86_platform_ipis, nullptr, true },
	{ "RES", "  Rescheduling interrupts\n", &irq_cpu_stats::irq_resched_count, nullptr, true },
	{ "CAL", "  Function call interrupts\n", &irq_cpu_stats::irq_call_count, nullptr, true },
	{ "TLB", "  TLB shootdowns\n", &irq_cpu_stats::irq_tlb_count, nullptr, false },
	{ "TRM", "  Thermal event interrupts\n", &irq_cpu_stats::irq_thermal_count, nullptr, true },
	{ "THR", "  Threshold APIC interrupts\n", &irq_cpu_stats::irq_threshold_count, nullptr, true },
	{ "DFR", "  Deferred Error APIC interrupts\n", &irq_cpu_stats::irq_deferred_error_count, nullptr, false },
	{ "MCE", "  Machine check exceptions\n", nullptr, mce_exception_count_of, true },
	{ "MCP", "  Machine check polls\n", nullptr, mce_poll_count_of, true },
	{ "HYP", "  Hypervisor callback interrupts\n", &irq_cpu_stats::irq_hv_callback_count, nullptr, true },
	{ "HRE", "  Hyper-V reenlightenment interrupts\n", &irq_cpu_stats::irq_hv_reenlightenment_count, nullptr, true },
	{ "HVS", "  Hyper-V stimer0 interrupts\n", &irq_cpu_stats::hyperv_stimer0_count, nullptr, true },
};

void arch_show_interrupts(seq_buf* p, int prec)
{
	for (const arch_row& r : arch_rows) {
		if (!row_shown(r))
			continue;
		seq_buf_printf(p, "%*s: ", prec, r.label);
		unsigned int cpu;
		for_each_cpu(cpu, cpu_online_mask)
			seq_buf_printf(p, "%10u ", row_value(r, cpu));
		seq_buf_printf(p, "%s", r.text);
	}
	seq_buf_printf(p, "%*s: %10u\n", prec, "ERR", static_cast<unsigned int>(__atomic_load_n(&irq_err_count, __ATOMIC_RELAXED)));
	seq_buf_printf(p, "%*s: %10u\n", prec, "MIS", static_cast<unsigned int>(__atomic_load_n(&irq_mis_count, __ATOMIC_RELAXED)));
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	u64 sum = 0;
	for (const arch_row& r : arch_rows)
		if (r.in_sum && row_shown(r))
			sum += row_value(r, cpu);
	return sum;
}

u64 arch_irq_stat() { return static_cast<u64>(static_cast<s64>(__atomic_load_n(&irq_err_count, __ATOMIC_RELAXED))); }

} // namespace tarvo
