// Running the softirq runner on the x86 interrupt stack, which does not
// exist yet (the stacks do; the switch for softirqs does not). A weak
// reference: absent, softirqs run on the current stack.
#pragma once

namespace tarvo {

// Runs runner on this CPU's interrupt stack, marking it in use.
__attribute__((weak)) void arch_softirq_on_irq_stack(void (*runner)());

} // namespace tarvo
