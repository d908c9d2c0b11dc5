// The enter/exit pairs that bracket every exception handler: the ordinary
// one, and the NMI-style one for handlers that may interrupt any context.
#pragma once

#include <asm/ptrace.h>

namespace tarvo {

struct irqentry_state {
	bool exit_rcu;
};

irqentry_state irqentry_enter_state(pt_regs* regs);
void irqentry_exit_state(pt_regs* regs, irqentry_state state);
irqentry_state nmi_enter_count(pt_regs* regs);
void nmi_exit_count(pt_regs* regs, irqentry_state state);

} // namespace tarvo
