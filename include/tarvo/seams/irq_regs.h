// The register frame of the interrupt being handled on this CPU, which the
// x86 interrupt entry records. A weak reference: where there is no
// interrupt entry (host tests), there is no frame to ask.
#pragma once

namespace tarvo {

struct pt_regs;

__attribute__((weak)) pt_regs* get_irq_regs();

} // namespace tarvo
