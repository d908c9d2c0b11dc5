// The architecture's per-CPU interrupt counters (the system vectors that do
// not go through interrupt descriptors), their rows in the interrupts
// listing, and the per-CPU hard-interrupt stack.
#pragma once

#include <asm/percpu.h>
#include <tarvo/types.h>

namespace tarvo {

struct seq_buf;

struct irq_cpu_stats {
	u32 nmi_count;
	u32 apic_timer_irqs;
	u32 irq_spurious_count;
	u32 icr_read_retry_count;
	u32 x86_platform_ipis;
	u32 apic_perf_irqs;
	u32 apic_irq_work_irqs;
	u32 irq_resched_count;
	u32 irq_call_count;
	u32 irq_tlb_count;
	u32 irq_thermal_count;
	u32 irq_threshold_count;
	u32 irq_deferred_error_count;
	u32 irq_hv_callback_count;
	u32 irq_hv_reenlightenment_count;
	u32 hyperv_stimer0_count;
};
DECLARE_PER_CPU(irq_cpu_stats, irq_stat);

inline void inc_irq_stat(u32 irq_cpu_stats::*counter) { this_cpu_var(irq_stat).*counter += 1; }

extern int irq_err_count; // atomic: spurious 8259 interrupts and the like
extern int irq_mis_count; // atomic: level interrupts that arrived as edge

// The architecture rows of the interrupts listing, written into buf with
// labels right-aligned to prec; the machine-check counters are read
// through the hooks below.
void arch_show_interrupts(seq_buf* buf, int prec);
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat();

// A platform IPI callback installed by a hypervisor's support.
extern void (*x86_platform_ipi_callback)();

// The per-CPU interrupt stack: 16 KiB in the vmalloc area with guard space
// around it; the pointer holds the top word (where a handler switching to
// the stack stores the interrupted stack pointer).
constexpr unsigned long IRQ_STACK_SIZE = 16384;
DECLARE_PER_CPU(unsigned long, hardirq_stack_ptr);
DECLARE_PER_CPU(u8, hardirq_stack_inuse);
int irq_stack_map(unsigned int cpu);

} // namespace tarvo
