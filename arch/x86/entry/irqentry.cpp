// Entry and exit bookkeeping of exception handlers. Context tracking and
// the exit-to-user work arrive with their subsystems; what exists now is
// the NMI accounting in the preemption count.
#include <asm/irqentry.h>
#include <tarvo/bug.h>
#include <tarvo/preempt.h>

namespace tarvo {

constexpr int HARDIRQ_OFFSET = 0x10000;
constexpr int NMI_OFFSET = 0x100000;
constexpr int NMI_MASK = 0xf00000;

irqentry_state irqentry_enter_state(pt_regs* regs) { return { false }; }

void irqentry_exit_state(pt_regs* regs, irqentry_state state) {}

irqentry_state nmi_enter_count(pt_regs* regs)
{
	BUG_ON((preempt_count() & NMI_MASK) == NMI_MASK);
	preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
	return { false };
}

void nmi_exit_count(pt_regs* regs, irqentry_state state)
{
	BUG_ON(!(preempt_count() & NMI_MASK));
	preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}

} // namespace tarvo
