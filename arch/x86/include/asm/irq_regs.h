// The register frame of the interrupt being handled on this CPU, which the
// interrupt entry records (null outside an interrupt).
#pragma once

namespace tarvo {

struct pt_regs;

pt_regs* get_irq_regs();

} // namespace tarvo
