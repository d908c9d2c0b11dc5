// What the interrupt core uses of the tick, which is being built beside it:
// the hook called when an interrupt enters the idle task. A weak reference:
// absent, nothing is told.
#pragma once

namespace tarvo {

__attribute__((weak)) void tick_irq_enter_hook();

} // namespace tarvo
